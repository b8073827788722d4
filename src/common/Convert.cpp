#include "Convert.h"

#include "Exceptions.h"

namespace zt {

int StrToInt(const QString& text)
{
    bool ok = false;
    int value = 0;
    int i = 0;
    const int n = text.size();
    if (n > 0 && (text[0] == u'+' || text[0] == u'-'))
        i = 1;
    if (i < n) {
        ok = true;
        for (int k = i; k < n; ++k) {
            if (text[k] < u'0' || text[k] > u'9') {
                ok = false;
                break;
            }
        }
    }
    if (ok)
        value = text.toInt(&ok, 10);
    if (!ok)
        RaiseConvertError(text);
    return value;
}

void RaiseConvertError(const QString& text)
{
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

} // namespace zt
