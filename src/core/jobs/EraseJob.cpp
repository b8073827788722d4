// Flash Erase: the whole firmware area, never the boot monitor, whose
// blocks are locked again before the erase starts.
#include "session/JobSession.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "jobs/FlashSteps.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "loader/BoxInfo.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

namespace zt {

JobOutcome EraseFlash(JobSession& session)
{
    JobFrame job(session, QStringLiteral("erase"));
    job.purpose = QStringLiteral("Erasing the box's flash");
    const FlashLayout layout = FlashLayout::Of(session.boxInfo());
    // The outcome is in the status label and the log; there is no box.
    QString failure = Translate(22, QStringLiteral("ERROR resetting lock-bits!!"));
    job.onFailure = [](const EFlashError&) {};
    job.onUnexpected = [&](const QString&) {
        // The socket layer's silent abort: the step that was running failed.
        session.SetProgress(0);
        session.StepLine(failure);
        session.Repaint();
    };
    return job.run([&] {
        TransportFallback fallback(session);
        if (session.MessageBox(MsgType::Confirmation, Translate(59, QStringLiteral("Really erase entire flash without Bmon?")),
                       MsgButtons::YesNo)
            != MsgResult::Yes)
            job.cancel();

        if (ClearLockBits(session, QxDefaultTimeoutS) < 0) {
            session.SetProgress(0);
            session.StepLine(failure);
            session.Repaint();
            throw EFlashError();
        }

        // The boot monitor's blocks are locked again: a failed erase leaves
        // a box that starts its boot monitor, to be flashed again.
        failure = EraseFailedText(true);
        session.StepLine(Translate(32, QStringLiteral("erasing complete flash (without bmon stage of course)...")));
        session.SetProgressRange(0, 100);
        session.SetProgress(0);
        std::uint8_t packet[QxLenFlashErase];
        qxtest_build_flasherase(session.qx(), packet, int(sizeof packet), layout.flashBase, layout.osSize);
        job.flashChanging();
        if (JobRequest(session, packet, int(sizeof packet), QxDefaultTimeoutS).orMinusOne() < std::int64_t(layout.osSize)) {
            session.SetProgress(0);
            session.StepLine(failure);
            session.Repaint();
            DebugLog(0, TimedLine(BootMonitorIntactText()));
            throw EFlashError();
        }
        session.SetProgress(session.progressMax());
        session.StepLine(Translate(33, QStringLiteral("OK, flash erased")));
        session.Repaint();
    });
}

} // namespace zt
