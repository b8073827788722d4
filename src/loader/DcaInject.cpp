#include "DcaInject.h"

#include "common/BoxConstants.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Convert.h"
#include "net/Ipv4Address.h"

#include <algorithm>
#include <cstring>

namespace zt {

std::ptrdiff_t InjectDca(std::uint8_t* buffer, std::size_t length, const QString& boxIpText, bool recoverBadSectors,
                         const QString& recoveryLogText)
{
    const auto* marker = reinterpret_cast<const std::uint8_t*>(DcaMarker);
    const std::uint8_t* end = buffer + length;
    const std::uint8_t* found = std::search(static_cast<const std::uint8_t*>(buffer), end, marker,
                                            marker + DcaMarkerLength);
    if (found == end) {
        DebugLog(0, QStringLiteral("ERROR, no DCA found in Loader!"));
        return -1;
    }
    const std::ptrdiff_t pos = found - buffer;
    DebugLog(1, QStringLiteral("Found injectable DCA at pos ") + QString::number(pos + 1));

    // Every one of the four parts must be there: a missing one reads as an
    // empty text, which is no number.
    std::uint8_t address[4];
    if (Ipv4Address::ReadParts(boxIpText, address) < 4)
        RaiseConvertError(QString());
    std::uint8_t* at = buffer + pos;
    const std::uint8_t head[11] = {0x23, 0x01, 0x02, 0x20, 0x04, address[0], address[1], address[2], address[3],
                                   0x41, 0x01};
    std::memcpy(at, head, sizeof head);
    if (recoverBadSectors) {
        at[11] = 1;
        DebugLog(0, TimedLine(recoveryLogText));
    } else {
        at[11] = 0;
    }
    std::uint8_t check = 0;
    for (int i = 0; i < 12; ++i)
        check ^= at[i];
    at[12] = 0xFF;
    at[13] = 0x02;
    at[14] = 0x00;
    at[15] = check; // damage check
    return pos;
}

} // namespace zt
