// What every slot of a station is given, for the command line's run on
// several boxes and for the window's station alike: the network settings
// as the single box takes them, and each slot's order (its port, box
// address, image, time limits and the files its session must never write).
#pragma once
#include "BoxDrive.h"
#include "BoxPlan.h"
#include "CliOptions.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace zt {
struct StoredSettings;
}

namespace zt::cli {

struct SlotNet {
    bool useNet = false;
    QString pcIp;
    QStringList localAddresses;
    QString firstBoxIp; // the first slot's address when none is given
};

// The network settings from the stored ones and the options.
SlotNet StationNet(const CliOptions& options, const StoredSettings& stored);

struct SlotImage {
    QString path;  // absolute; empty: the command takes no image
    qint64 size = -1;
    std::optional<quint32> crc;
};

// The order of one slot among all of the plan's.
BoxOrder SlotOrder(const CliOptions& options, const std::vector<PlannedBox>& all, const PlannedBox& box,
                   const SlotNet& net, const SlotImage& image, int timeoutS, int jobTimeoutS);

} // namespace zt::cli
