// printf-like formatting of catalogue texts ("%s", "%d", "%u", "%x",
// "%2.2u", "%8.8x", "%%").  Hexadecimal digits are upper case.  Arguments
// beyond the placeholders are ignored, so a translation may drop one; a
// placeholder without an argument is kept as it stands.
#pragma once
#include <QString>
#include <cstdint>
#include <initializer_list>

namespace zt {

class FormatArg {
public:
    FormatArg(int v) : kind_(Int), i_(v) {}
    FormatArg(long v) : kind_(Int), i_(v) {}
    FormatArg(long long v) : kind_(Int), i_(v) {}
    FormatArg(unsigned v) : kind_(Int), i_(v) {}
    FormatArg(unsigned long v) : kind_(Int), i_(static_cast<long long>(v)) {}
    FormatArg(unsigned long long v) : kind_(Int), i_(static_cast<long long>(v)) {}
    FormatArg(const QString& v) : kind_(Str), s_(v) {}
    FormatArg(const char* v) : kind_(Str), s_(QString::fromUtf8(v)) {}

    bool isString() const { return kind_ == Str; }
    long long integer() const { return i_; }
    const QString& string() const { return s_; }

private:
    enum Kind { Int, Str } kind_;
    long long i_ = 0;
    QString s_;
};

QString Format(const QString& format, std::initializer_list<FormatArg> args);

} // namespace zt
