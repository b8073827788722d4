// Flash Erase: the whole firmware area, never the boot monitor, whose
// blocks are locked again before the erase starts.
#include "app/Form1.h"
#include "common/Exceptions.h"
#include "jobs/JobFrame.h"
#include "jobs/QxJob.h"
#include "loader/BoxInfo.h"
#include "locale/mylocales.h"
#include "qxtest/qxtest.h"

namespace zt {

void TForm1::Bt_FlashEraseClick()
{
    HandlerRan("Bt_FlashEraseClick");
    JobFrame job(*this, QStringLiteral("erase"));
    job.purpose = QStringLiteral("Erasing the box's flash");
    const FlashLayout layout = FlashLayout::Of(boxInfo());
    // The outcome is in the status label and the log; there is no box.
    QString failure = Translate(22, QStringLiteral("ERROR resetting lock-bits!!"));
    job.onFailure = [](const EFlashError&) {};
    job.onUnexpected = [&](const QString&) {
        // The socket layer's silent abort: the step that was running failed.
        SetProgress(0);
        StepLine(failure);
        Repaint();
    };
    job.run([&] {
        TransportFallback fallback(*this);
        if (MessageBox(MsgType::Confirmation, Translate(59, QStringLiteral("Really erase entire flash without Bmon?")),
                       MsgButtons::YesNo)
            != MsgResult::Yes)
            job.cancel();

        if (doClearLockbits() < 0) {
            SetProgress(0);
            StepLine(failure);
            Repaint();
            throw EFlashError();
        }

        failure = Translate(24, QStringLiteral("ERROR, flash-erase failed, box will be unusable now!!"));
        StepLine(Translate(32, QStringLiteral("erasing complete flash (without bmon stage of course)...")));
        SetProgressRange(0, 100);
        SetProgress(0);
        std::uint8_t packet[QxLenFlashErase];
        qxtest_build_flasherase(qx(), packet, int(sizeof packet), layout.flashBase, layout.osSize);
        if (JobRequest(*this, packet, int(sizeof packet)) < std::int64_t(layout.osSize)) {
            SetProgress(0);
            StepLine(failure);
            Repaint();
            throw EFlashError();
        }
        SetProgress(PB_Progress.max);
        StepLine(Translate(33, QStringLiteral("OK, flash erased")));
        Repaint();
    });
}

} // namespace zt
