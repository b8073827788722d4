#include "BoxIdentity.h"

#include "core/session/BoxSession.h"
#include "net/IPHelper.h"

#include <QStringList>

namespace zt::cli {

BoxIdentity ReadIdentity(BoxSession& s)
{
    // The box as the records name it; besides, the PC's ARP entry for its
    // address, for a device that is not the box.
    const BoxFacts facts = s.describeBox();
    BoxIdentity box;
    box.model = facts.model;
    box.mac = facts.mac;
    box.boxIp = facts.boxIp;
    box.transport = facts.transport;
    if (!box.boxIp.isEmpty() && LoadIpHlpApi()) {
        const QString mac = GetMacForIp(box.boxIp);
        if (!mac.isEmpty() && mac != QLatin1String("00-00-00-00-00-00"))
            box.neighbourMac = mac;
    }
    return box;
}

QString MacChange(const BoxIdentity& atStart, const BoxIdentity& atEnd, QString* otherMac)
{
    if (!atStart.mac.isEmpty() && !atEnd.mac.isEmpty() && atStart.mac != atEnd.mac) {
        *otherMac = atEnd.mac;
        return QStringLiteral("the box announced MAC %1 when it became ready and %2 during its job: another box "
                              "answers on this slot")
            .arg(atStart.mac, atEnd.mac);
    }
    // Over UDP the box's datagrams come from whatever holds its address.
    if (atEnd.transport == QLatin1String("udp") && !atEnd.mac.isEmpty() && !atEnd.neighbourMac.isEmpty()
        && atEnd.neighbourMac != atEnd.mac) {
        *otherMac = atEnd.neighbourMac;
        return QStringLiteral("the address %1 answers with MAC %2, not the box's %3 (as its loader announced it): "
                              "another device holds the slot's box address")
            .arg(atEnd.boxIp, atEnd.neighbourMac, atEnd.mac);
    }
    return QString();
}

QString Crc32Hex(quint32 value)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

void InsertIdentity(QJsonObject& event, const BoxIdentity& box)
{
    if (!box.model.isEmpty())
        event.insert(QStringLiteral("model"), box.model);
    if (!box.mac.isEmpty())
        event.insert(QStringLiteral("mac"), box.mac);
    if (!box.boxIp.isEmpty())
        event.insert(QStringLiteral("box_ip"), box.boxIp);
    if (!box.transport.isEmpty())
        event.insert(QStringLiteral("transport"), box.transport);
    if (box.imageSize >= 0)
        event.insert(QStringLiteral("image_size"), double(box.imageSize));
    if (box.imageCrc)
        event.insert(QStringLiteral("image_crc32"), Crc32Hex(*box.imageCrc));
    if (box.durationMs >= 0)
        event.insert(QStringLiteral("duration_ms"), double(box.durationMs));
    if (!box.otherMac.isEmpty())
        event.insert(QStringLiteral("other_mac"), box.otherMac);
}

QString IdentityText(const BoxIdentity& box)
{
    QStringList parts;
    if (!box.model.isEmpty())
        parts << box.model;
    if (!box.mac.isEmpty())
        parts << QStringLiteral("MAC ") + box.mac;
    if (!box.boxIp.isEmpty() || !box.transport.isEmpty())
        parts << (box.boxIp + u' ' + box.transport).trimmed();
    if (box.imageSize >= 0)
        parts << QStringLiteral("image %1 bytes").arg(box.imageSize)
                     + (box.imageCrc ? QStringLiteral(" CRC-32 ") + Crc32Hex(*box.imageCrc) : QString());
    if (box.durationMs >= 0)
        parts << QStringLiteral("%1 s").arg(double(box.durationMs) / 1000.0, 0, 'f', 1);
    if (!box.otherMac.isEmpty())
        parts << QStringLiteral("other MAC ") + box.otherMac;
    return parts.join(QStringLiteral(", "));
}

} // namespace zt::cli
