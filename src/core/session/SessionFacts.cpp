// The box as the records of the jobs name it.
#include "session/BoxSession.h"

#include "loader/BoxInfo.h"
#include "net/IPHelper.h"
#include "qxtest/QxContext.h"

namespace zt {

BoxFacts BoxSession::describeBox() const
{
    BoxFacts facts;
    facts.model = boxModel_;
    if (!connected_ || boxModel_.isEmpty())
        return facts;
    const qx_context& c = *qx_;
    switch (flashRoute()) {
    case FlashRoute::Qxtest:
        facts.transport = c.udp_on ? QStringLiteral("udp") : QStringLiteral("serial");
        break;
    case FlashRoute::HttpTcp:
        facts.transport = QStringLiteral("tcp");
        break;
    case FlashRoute::HttpSerial:
        facts.transport = QStringLiteral("serial");
        break;
    }
    if (facts.transport != QLatin1String("serial"))
        facts.boxIp = settings_.boxIp;
    if (c.mac_announced) {
        facts.mac = MacText(c.announced_mac, 6);
    } else if (facts.transport == QLatin1String("tcp")) {
        // The second stage announces nothing: the kernel's neighbour entry
        // for the address that answered the ping names it.
        const QString mac = GetMacForIp(settings_.boxIp);
        if (!mac.isEmpty() && mac != QLatin1String("00-00-00-00-00-00"))
            facts.mac = mac;
    }
    return facts;
}

} // namespace zt
