#include "SlotOrder.h"

#include "net/LocalIPs.h"
#include "session/StoredSettings.h"

namespace zt::cli {

SlotNet StationNet(const CliOptions& options, const StoredSettings& stored)
{
    SlotNet net;
    net.localAddresses = LocalAddressesFor(LocalIPv4Addresses());
    net.useNet = options.useNet ? *options.useNet : stored.useNet == QLatin1String("True");
    net.pcIp = stored.pcIp;
    net.firstBoxIp = stored.boxIp.isEmpty() ? QString::fromLatin1(DefaultBoxIpText) : stored.boxIp;
    if (net.pcIp.isEmpty() && !net.localAddresses.isEmpty()) {
        net.pcIp = net.localAddresses.first();
        if (!ProposedBoxAddress(net.pcIp).isEmpty())
            net.firstBoxIp = ProposedBoxAddress(net.pcIp);
    }
    if (options.pcIp) {
        net.pcIp = *options.pcIp;
        if (net.localAddresses.contains(net.pcIp) && !ProposedBoxAddress(net.pcIp).isEmpty())
            net.firstBoxIp = ProposedBoxAddress(net.pcIp);
    }
    return net;
}

BoxOrder SlotOrder(const CliOptions& options, const std::vector<PlannedBox>& all, const PlannedBox& box,
                   const SlotNet& net, const SlotImage& image, int timeoutS, int jobTimeoutS)
{
    BoxOrder order;
    order.settings.port = box.port;
    order.settings.useNet = net.useNet;
    order.settings.pcIp = net.pcIp;
    order.settings.boxIp = box.boxIp;
    order.settings.recoverBadSectors = options.recoverBadSectors;
    order.settings.changedOnly = options.changedOnly;
    order.settings.localAddresses = net.localAddresses;
    // The service protocol's UDP through the process's one socket on its
    // port, each box's datagrams to its own session.
    order.options.sharedUdp = true;
    order.options.loaders = options.loaders;
    for (const PlannedBox& other : all)
        if (other.port != box.port)
            order.options.keptFiles.push_back({other.port, QStringLiteral("the serial port")});
    if (!options.logFile.isEmpty())
        order.options.keptFiles.push_back({options.logFile, QStringLiteral("the log file")});
    if (!options.backupFirst.isEmpty()) {
        order.settings.backupFirst = true;
        order.options.keptFiles.push_back({image.path, QStringLiteral("the image")});
    }
    order.debugLevel = options.debugLevel;
    order.slot = box.slot;
    order.timeoutS = timeoutS;
    order.jobTimeoutS = jobTimeoutS;
    if (!image.path.isEmpty()) {
        order.imageSize = image.size;
        order.imageCrc = image.crc;
    }
    return order;
}

} // namespace zt::cli
