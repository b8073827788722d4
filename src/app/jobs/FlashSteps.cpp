#include "jobs/FlashSteps.h"

#include "session/BoxSession.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "locale/mylocales.h"
#include "qxtest/qxtest.h"

namespace zt {

void FailFlashStep(BoxSession& session, const QString& text, bool bootMonitorLocked)
{
    session.SetProgress(0);
    session.StepLine(text);
    if (bootMonitorLocked) {
        // The flash failed after the boot monitor's blocks were locked
        // again: the boot monitor still starts, so the box can be flashed
        // once more from its power-on.
        const QString next = Translate(103, QStringLiteral("The boot monitor's blocks are intact (locked again before the "
                                                          "flash): switch the box off, press Connect, switch the box on "
                                                          "and flash again."));
        DebugLog(0, TimedLine(next));
        throw EFlashError(text + QStringLiteral("\r\n\r\n") + next);
    }
    throw EFlashError();
}

bool ResetFlashLockBits(BoxSession& session)
{
    if (ClearLockBits(session) >= 0)
        return true;
    session.SetProgress(0);
    session.SetStatus(Translate(22, QStringLiteral("ERROR resetting lock-bits!!")));
    session.Repaint();
    return false;
}

bool EraseRest(BoxSession& session, std::uint32_t start, std::uint32_t size)
{
    qx_context& c = session.qx();
    qxtest_flush(c);
    const QString text = QStringLiteral("\"flash erase\"...");
    session.MemoAddLine(TimedLine(text));
    session.SetStatus(text);
    session.SetProgressRange(0, 100);
    session.SetProgress(0);
    c.timeout_s = 3;
    std::uint8_t packet[QxLenFlashErase];
    qxtest_build_flasherase(c, packet, int(sizeof packet), start, size);
    return JobRequest(session, packet, int(sizeof packet)) >= std::int64_t(size);
}

} // namespace zt
