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

} // namespace zt
