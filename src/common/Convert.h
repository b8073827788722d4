// Conversions of texts the user types or the settings hold.
#pragma once
#include <QString>

namespace zt {

// Decimal text to integer, as the conversions of address texts need it:
// optional sign, decimal digits, nothing else, within 32 bits.  Anything else
// raises EConvertError with "'<text>' is not a valid integer value".
int StrToInt(const QString& text);

// Raises that conversion error for text.
[[noreturn]] void RaiseConvertError(const QString& text);

// The value of one hexadecimal digit (either case), or -1.
inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace zt
