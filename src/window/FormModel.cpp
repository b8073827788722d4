#include "FormModel.h"

#include <QRegularExpression>

namespace zt {

QStringList DialogFilterList(const QString& filter)
{
    QStringList out;
    const QStringList parts = filter.split(u'|');
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        const QString patterns = parts[i + 1].trimmed();
        if (description.isEmpty() && patterns.isEmpty())
            break;
        // The description may already name its patterns: "Images (*.bin; *.img)".
        static const QRegularExpression trailingPatterns(QStringLiteral("\\s*\\([^()]*\\)\\s*$"));
        description.remove(trailingPatterns);
        QStringList list = patterns.split(QRegularExpression(QStringLiteral("[;\\s]+")), Qt::SkipEmptyParts);
        out.append(QStringLiteral("%1 (%2)").arg(description, list.join(u' ')));
    }
    return out;
}

} // namespace zt
