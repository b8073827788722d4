#include "FormModel.h"

#include "locale/Catalogue.h"

#include <QRegularExpression>

namespace zt {

namespace {

// The descriptions of the tool's own filters in the current language.
QString TranslatedDescription(const QString& description)
{
    if (description == QLatin1String("Sylvaran Flash Images") || description == QLatin1String("Sylvaran Images"))
        return Translate(127, QStringLiteral("Sylvaran Flash Images"));
    if (description == QLatin1String("Sylvaran NAND Flash Images") || description == QLatin1String("Sylvaran NAND-Images"))
        return Translate(128, QStringLiteral("Sylvaran NAND Flash Images"));
    if (description == QLatin1String("All files"))
        return Translate(129, QStringLiteral("All files"));
    if (description == QLatin1String("Text"))
        return Translate(193, QStringLiteral("Text files"));
    return description;
}

} // namespace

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
        description = TranslatedDescription(description);
        QStringList list = patterns.split(QRegularExpression(QStringLiteral("[;\\s]+")), Qt::SkipEmptyParts);
        out.append(QStringLiteral("%1 (%2)").arg(description, list.join(u' ')));
    }
    return out;
}

} // namespace zt
