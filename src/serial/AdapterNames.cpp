// The adapters' names from the links under /dev/serial/by-id.
#include "serial/AdapterNames.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace zt {

QString AdapterNameFromLink(const QString& linkName)
{
    QString name = linkName;
    // The bus the adapter sits on: "usb-", "pci-", "platform-".
    static const QRegularExpression bus(QStringLiteral("^[a-z]+-"));
    name.remove(bus);
    // The interface and port of the adapter: "-if00", "-if01-port0".
    static const QRegularExpression port(QStringLiteral("-if[0-9A-Fa-f]+(-port[0-9]+)?$"));
    name.remove(port);
    // The system writes some characters as "\x20".
    static const QRegularExpression escaped(QStringLiteral("\\\\x([0-9A-Fa-f]{2})"));
    for (auto m = escaped.match(name); m.hasMatch(); m = escaped.match(name, m.capturedStart() + 1))
        name.replace(m.capturedStart(), m.capturedLength(), QChar(m.captured(1).toInt(nullptr, 16)));
    name.replace(u'_', u' ');
    return name.simplified();
}

QHash<QString, QString> SerialAdapterNames(const QString& folder)
{
    QHash<QString, QString> names;
    const QDir dir(folder);
    if (!dir.exists())
        return names;
    const QFileInfoList links = dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& link : links) {
        if (!link.isSymLink())
            continue;
        const QString node = link.canonicalFilePath();
        const QString name = AdapterNameFromLink(link.fileName());
        if (node.isEmpty() || name.isEmpty() || names.contains(node))
            continue;
        names.insert(node, name);
    }
    return names;
}

QString AdapterNameOf(const QString& port, const QHash<QString, QString>& names)
{
    if (names.isEmpty())
        return QString();
    const QString node = QFileInfo(port).canonicalFilePath();
    return node.isEmpty() ? QString() : names.value(node);
}

} // namespace zt
