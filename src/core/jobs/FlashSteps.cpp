#include "jobs/FlashSteps.h"

#include "session/JobSession.h"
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

void FailFlashStep(JobSession& session, const QString& text, bool bootMonitorLocked)
{
    session.SetProgress(0);
    session.StepLine(text);
    if (bootMonitorLocked) {
        // The flash failed after the boot monitor's blocks were locked
        // again: the boot monitor still starts, so the box can be flashed
        // once more from its power-on.
        const QString next = BootMonitorIntactText();
        DebugLog(0, TimedLine(next));
        throw EFlashError(text + QStringLiteral("\r\n\r\n") + next);
    }
    throw EFlashError();
}

QString BootMonitorIntactText()
{
    return Translate(103, QStringLiteral("The box will not start its firmware until it is flashed again; its boot monitor "
                                         "is intact (its blocks were locked again before the flash). Press Disconnect, "
                                         "then Connect, switch the box off and on, and flash again."));
}

QString NoAnswerReason()
{
    return Translate(118, QStringLiteral("the box stopped answering"));
}

[[noreturn]] void FailUpload(JobSession& session, const QString& reason)
{
    session.SetProgress(0);
    session.StepLine(Format(Translate(19, QStringLiteral("ERROR %s, upload aborted!")),
                            {QLatin1Char('[') + reason + QLatin1Char(']')}));
    session.Repaint();
    throw EFlashError();
}

QString UploadRefusedReason(const QxAnswer& answer)
{
    if (!answer.answered())
        return NoAnswerReason();
    DebugLog(0, TimedLine(QStringLiteral("upload: the box answered RC=%1").arg(answer.value)));
    return Translate(119, QStringLiteral("the box refused the data"));
}

QString ImageUnreadableReason(const QString& why)
{
    DebugLog(0, TimedLine(why));
    return Translate(123, QStringLiteral("the image could not be read"));
}

bool ResetFlashLockBits(JobSession& session)
{
    if (ClearLockBits(session, LockBitsTimeoutS) >= 0)
        return true;
    session.SetProgress(0);
    session.SetStatus(Translate(22, QStringLiteral("ERROR resetting lock-bits!!")));
    session.Repaint();
    return false;
}

void BeginFlashErase(JobSession& session)
{
    qxtest_flush(session.qx());
    session.StepLine(Translate(23, QStringLiteral("erasing flash...")));
    session.SetProgressRange(0, 100);
    session.SetProgress(0);
}

namespace {

bool EraseRequest(JobFrame& job, std::uint32_t address, std::uint32_t length, bool flashChanges)
{
    JobSession& session = job.session();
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

QString EraseFailedText(bool bootMonitorLocked)
{
    // With the boot monitor's blocks locked again the box is not lost: what
    // follows the text says what it needs.
    if (bootMonitorLocked)
        return Translate(116, QStringLiteral("ERROR, flash-erase failed"));
    return Translate(24, QStringLiteral("ERROR, flash-erase failed, box will be unusable now!!"));
}

void BeginFlashCopy(JobSession& session)
{
    qxtest_flush(session.qx());
    session.StepLine(Translate(25, QStringLiteral("box is flashing from its memory...")));
}

QxAnswer CopyIntoFlash(JobFrame& job, std::uint32_t flashAddress, std::uint32_t source, std::uint32_t length,
                       std::uint32_t progressMax)
{
    JobSession& session = job.session();
    session.SetProgressRange(0, int(std::min<std::uint32_t>(progressMax, 0x7FFFFFFF)));
    session.SetProgress(0);
    session.Repaint();
    std::uint8_t packet[QxLenFlashCopy];
    qxtest_build_flashcopy(session.qx(), packet, int(sizeof packet), flashAddress, source, length);
    job.flashChanging();
    return JobRequest(session, packet, int(sizeof packet), CopyTimeoutS);
}

QString CopyFailedText(const QxAnswer& answer, std::uint32_t length, bool bootMonitorLocked)
{
    // The box's own figure stays in the log; the text says what it means.
    if (answer.answered())
        DebugLog(0, TimedLine(QStringLiteral("flash-copy: the box answered RC=%1 for %2 bytes").arg(answer.value).arg(length)));
    const QString reason = !answer.answered() ? NoAnswerReason()
        : answer.value < 0 ? Translate(196, QStringLiteral("the box could not write its flash"))
                           : Format(Translate(124, QStringLiteral("the box wrote %s of %s bytes")),
                                    {QString::number(answer.value), QString::number(length)});
    if (bootMonitorLocked)
        return Format(Translate(117, QStringLiteral("ERROR, flash-copy failed (%s)")), {reason});
    return Format(Translate(26, QStringLiteral("ERROR, flash-copy failed (%s), box will be unusable now!!")), {reason});
}

bool EraseRest(JobFrame& job, std::uint32_t start, std::uint32_t size, bool flashChanges)
{
    JobSession& session = job.session();
    qx_context& c = session.qx();
    qxtest_flush(c);
    const QString text = QStringLiteral("\"flash erase\"...");
    session.MemoAddLine(TimedLine(text));
    session.SetStatus(text);
    session.SetProgressRange(0, 100);
    session.SetProgress(0);
    return EraseRequest(job, start, size, flashChanges);
}

QString FinalEraseQuestionFirstLine()
{
    return Translate(63, QStringLiteral("Perform a flash-erase during the process?"));
}

QString FinalEraseQuestion(std::uint32_t start, std::uint32_t size)
{
    return FinalEraseQuestionFirstLine() + QStringLiteral("\r\n")
           + Format(Translate(125, QStringLiteral("This erases the rest of the firmware area after the image: %s bytes "
                                                  "from 0x%8.8x.")),
                    {QString::number(size), static_cast<unsigned long long>(start)});
}

bool IsFinalEraseQuestion(const QString& text)
{
    return text.section(QStringLiteral("\r\n"), 0, 0) == FinalEraseQuestionFirstLine();
}

void FailEraseRestAfterCheck(JobSession& session)
{
    session.SetProgress(0);
    session.StepLine(Translate(122, QStringLiteral("The image is in the flash and checked; only the erase of the "
                                                   "rest of the flash behind it failed.")));
    throw EFlashError();
}

} // namespace zt
