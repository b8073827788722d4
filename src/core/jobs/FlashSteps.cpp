#include "jobs/FlashSteps.h"

#include "session/BoxSession.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "common/Format.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <algorithm>

namespace zt {

namespace {

// How long the flash's steps wait for the box (whole seconds of its
// silence per transmission).
constexpr int LockBitsTimeoutS = 2;
constexpr int EraseTimeoutS = 3;
constexpr int CopyTimeoutS = 9;

} // namespace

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
    if (ClearLockBits(session, LockBitsTimeoutS) >= 0)
        return true;
    session.SetProgress(0);
    session.SetStatus(Translate(22, QStringLiteral("ERROR resetting lock-bits!!")));
    session.Repaint();
    return false;
}

void BeginFlashErase(BoxSession& session)
{
    qxtest_flush(session.qx());
    session.StepLine(Translate(23, QStringLiteral("erasing flash...")));
    session.SetProgressRange(0, 100);
    session.SetProgress(0);
}

namespace {

bool EraseRequest(JobFrame& job, std::uint32_t address, std::uint32_t length, bool flashChanges)
{
    BoxSession& session = job.session();
    std::uint8_t packet[QxLenFlashErase];
    qxtest_build_flasherase(session.qx(), packet, int(sizeof packet), address, length);
    if (flashChanges)
        job.flashChanging();
    return JobRequest(session, packet, int(sizeof packet), EraseTimeoutS).orMinusOne() >= std::int64_t(length);
}

} // namespace

bool EraseFlashRange(JobFrame& job, std::uint32_t address, std::uint32_t length)
{
    return EraseRequest(job, address, length, true);
}

QString EraseFailedText()
{
    return Translate(24, QStringLiteral("ERROR, flash-erase failed, box will be unusable now!!"));
}

void BeginFlashCopy(BoxSession& session)
{
    qxtest_flush(session.qx());
    session.StepLine(Translate(25, QStringLiteral("box is flashing from its memory...")));
}

std::int32_t CopyIntoFlash(JobFrame& job, std::uint32_t flashAddress, std::uint32_t source, std::uint32_t length,
                           std::uint32_t progressMax)
{
    BoxSession& session = job.session();
    session.SetProgressRange(0, int(std::min<std::uint32_t>(progressMax, 0x7FFFFFFF)));
    session.SetProgress(0);
    session.Repaint();
    std::uint8_t packet[QxLenFlashCopy];
    qxtest_build_flashcopy(session.qx(), packet, int(sizeof packet), flashAddress, source, length);
    job.flashChanging();
    return JobRequest(session, packet, int(sizeof packet), CopyTimeoutS).orMinusOne();
}

QString CopyFailedText(std::int32_t result)
{
    return Format(Translate(26, QStringLiteral("ERROR, flash-copy failed (RC=%d), box will be unusable now!!")), {result});
}

bool EraseRest(JobFrame& job, std::uint32_t start, std::uint32_t size, bool flashChanges)
{
    BoxSession& session = job.session();
    qx_context& c = session.qx();
    qxtest_flush(c);
    const QString text = QStringLiteral("\"flash erase\"...");
    session.MemoAddLine(TimedLine(text));
    session.SetStatus(text);
    session.SetProgressRange(0, 100);
    session.SetProgress(0);
    return EraseRequest(job, start, size, flashChanges);
}

void FailEraseRestAfterCheck(BoxSession& session)
{
    session.SetProgress(0);
    session.StepLine(Translate(122, QStringLiteral("The image is in the flash and checked; only the erase of the "
                                                   "rest of the flash behind it failed.")));
    throw EFlashError();
}

} // namespace zt
