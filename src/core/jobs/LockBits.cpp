// The flash lock bits: cleared for the whole chip, then set again on the
// boot monitor's blocks so that no erase can reach them.
#include "session/BoxSession.h"
#include "common/DebugLog.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

namespace zt {

int ClearLockBits(BoxSession& session, int timeoutS)
{
    const FlashLayout layout = FlashLayout::Of(session.boxInfo());
    qx_context& c = session.qx();
    DebugLog(1, QString());
    session.SetStatus(Translate(13, QStringLiteral("clearing lockbits...")));
    session.Repaint();

    std::uint8_t packet[QxLenFlashLock];
    qxtest_build_flashlock(c, packet, int(sizeof packet), 0, layout.flashBase, 1);
    // A clear that fails is reported and the boot blocks are locked all the same.
    if (JobRequest(session, packet, int(sizeof packet), timeoutS).orMinusOne() > 0)
        session.SetStatus(Translate(15, QStringLiteral("clearing lockbits done...")));
    else
        session.SetStatus(Translate(14, QStringLiteral("clearing lockbits failed...")));
    session.Repaint();

    if (layout.eraseBlock == 0)
        return -1;
    for (std::uint32_t offset = layout.osSize; offset < layout.flashSize; offset += layout.eraseBlock) {
        const std::uint32_t address = layout.flashBase + offset;
        DebugLog(2, QStringLiteral("protecting block at 0x") + QStringLiteral("%1").arg(address, 8, 16, QLatin1Char('0')).toUpper());
        qxtest_build_flashlock(c, packet, int(sizeof packet), 1, address, 1);
        if (JobRequest(session, packet, int(sizeof packet), timeoutS).orMinusOne() < 1) {
            session.SetStatus(Translate(16, QStringLiteral("setting lockbits failed...")));
            return -1;
        }
    }
    session.SetStatus(Translate(17, QStringLiteral("setting lockbits done...")));
    session.Repaint();
    return 0;
}

} // namespace zt
