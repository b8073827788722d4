#include "Format.h"

#include <algorithm>
#include <vector>

namespace zt {

namespace {

// Field widths and precisions are held to this: a catalogue text with
// "%99999999999d" must neither overflow the count nor ask for gigabytes.
constexpr int MaxField = 255;

int ReadField(const QString& format, int& j)
{
    int value = 0;
    while (j < format.size() && format[j].isDigit()) {
        value = std::min(MaxField, value * 10 + format[j].digitValue());
        ++j;
    }
    return value;
}

} // namespace

QString Format(const QString& format, std::initializer_list<FormatArg> args)
{
    const std::vector<FormatArg> list(args);
    std::size_t next = 0;
    QString out;
    out.reserve(format.size() + 16);

    const int n = format.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = format[i];
        if (c != u'%') {
            out += c;
            continue;
        }
        // %[-][width][.precision]type
        int j = i + 1;
        if (j < n && format[j] == u'%') {
            out += u'%';
            i = j;
            continue;
        }
        bool left = false;
        if (j < n && format[j] == u'-') {
            left = true;
            ++j;
        }
        const int width = ReadField(format, j);
        int precision = -1;
        if (j < n && format[j] == u'.') {
            ++j;
            precision = ReadField(format, j);
        }
        if (j >= n) {
            out += format.mid(i);
            break;
        }
        const QChar type = format[j].toLower();
        if ((type != u'd' && type != u'u' && type != u'x' && type != u's') || next >= list.size()) {
            // Not a placeholder we fill: keep it as written.
            out += format.mid(i, j - i + 1);
            i = j;
            continue;
        }
        const FormatArg& arg = list[next++];
        QString text;
        if (type == u's') {
            text = arg.isString() ? arg.string() : QString::number(arg.integer());
            if (precision >= 0)
                text.truncate(precision);
        } else {
            long long v = arg.isString() ? arg.string().toLongLong() : arg.integer();
            bool negative = false;
            if (type == u'd') {
                negative = v < 0;
                // The magnitude as unsigned: the most negative value has no
                // positive counterpart.
                const unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(v)
                                                              : static_cast<unsigned long long>(v);
                text = QString::number(magnitude);
            } else {
                const unsigned long long u =
                    v < 0 ? static_cast<unsigned long long>(v) & 0xFFFFFFFFull : static_cast<unsigned long long>(v);
                text = type == u'x' ? QString::number(u, 16).toUpper() : QString::number(u);
            }
            if (precision > text.size())
                text = QString(precision - text.size(), u'0') + text;
            if (negative)
                text.prepend(u'-');
        }
        if (text.size() < width)
            text = left ? text + QString(width - text.size(), u' ') : QString(width - text.size(), u' ') + text;
        out += text;
        i = j;
    }
    return out;
}

} // namespace zt
