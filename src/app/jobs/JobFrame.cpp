#include "jobs/JobFrame.h"
#include "jobs/SilenceWatch.h"

#include "app/Form1.h"
#include "app/SleepInhibitor.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "locale/mylocales.h"
#include "qxtest/qxtest.h"

#include <utility>

namespace zt {

namespace {

// How leave() and cancel() unwind the steps; never seen outside run().
struct JobLeft {};
struct JobCancelled {};

QString AbortText()
{
    return Translate(62, QStringLiteral("Aborted by User, Exiting"));
}

// Runs a report or a closing step of a job that is ending.  Whatever it
// raises (the silent abort of a flush on a link that is gone, a failing
// message) is logged and stops only that step: the job's end goes on.
void EndingStep(const QString& job, const std::function<void()>& step)
{
    QString what;
    try {
        step();
        return;
    } catch (const EAbort&) {
        what = QStringLiteral("the link was aborted");
    } catch (const Exception& e) {
        what = e.message();
    } catch (const std::exception& e) {
        what = QString::fromLocal8Bit(e.what());
    }
    DebugLog(1, QStringLiteral("Job %1: a closing step failed (%2)").arg(job, what));
}

} // namespace

JobFrame::JobFrame(TForm1& form, QString name, JobButtons buttons)
    : form_(form), name_(std::move(name)), buttons_(buttons)
{
    onFailure = [this](const EFlashError& e) {
        const QString text = e.message().isEmpty() ? form_.Lb_Status.caption : e.message();
        form_.MessageBox(MsgType::Error, text);
    };
    onAbort = [this] { form_.MessageBox(MsgType::Error, AbortText()); };
    onUnexpected = [this](const QString&) { form_.MessageBox(MsgType::Error, AbortText()); };
}

JobFrame::~JobFrame()
{
    // A frame never stays the running job past its life.
    releaseSleepLock();
    form_.jobEnded(this);
}

void JobFrame::begin()
{
    running_ = true;
    generation_ = form_.connectionGeneration();
    // A laptop that suspends while the box's flash is erased or written
    // leaves a box that does not start again.  The lock is asked for and
    // the job goes on: logind's answer is handled between its steps.
    SleepInhibitor& inhibitor = form_.sleepInhibitor();
    keptAwake_ = !inhibitor.Held() && !inhibitor.Pending();
    if (keptAwake_)
        inhibitor.Acquire(purpose.isEmpty() ? QStringLiteral("Zentaro: ") + name_ : purpose);
    form_.jobStarted(this);
    summarizeStart();
    if (buttons_ == JobButtons::All) {
        form_.EnableButtons(false);
    } else {
        form_.Bt_Flash.enabled = false;
        form_.ShowControls();
    }
    form_.surfaces().jobStarted(name_);
    silence_ = std::make_unique<SilenceWatch>(form_);
}

void JobFrame::end(JobOutcome outcome, const QString& detail)
{
    if (closing)
        EndingStep(name_, [&] { closing(outcome); });
    summarizeEnd(outcome, detail);
    releaseSleepLock();
    restoreButtons();
    running_ = false;
    form_.jobEnded(this);
    form_.surfaces().jobFinished(name_, outcome, detail);
    // The window was closed during the job and the user chose to stop it.
    if (form_.exitRequested())
        form_.Terminate();
}

JobOutcome JobFrame::run(const std::function<void()>& steps)
{
    begin();
    JobOutcome outcome = JobOutcome::Succeeded;
    QString detail;
    try {
        steps();
    } catch (const JobLeft&) {
        // The application is ending: no report, no closing steps; the log
        // still says how the job ended.
        summarizeEnd(JobOutcome::Aborted, QStringLiteral("the program is ending"));
        releaseSleepLock();
        running_ = false;
        form_.jobEnded(this);
        form_.surfaces().jobFinished(name_, JobOutcome::Aborted, QString());
        return JobOutcome::Aborted;
    } catch (const JobCancelled&) {
        outcome = JobOutcome::Cancelled;
    } catch (const EAbortError&) {
        outcome = JobOutcome::Aborted;
        detail = AbortText();
        if (!form_.exitRequested())
            EndingStep(name_, [&] { onAbort(); });
    } catch (const EFlashError& e) {
        outcome = JobOutcome::Failed;
        detail = e.message().isEmpty() ? form_.Lb_Status.caption : e.message();
        if (!form_.exitRequested())
            EndingStep(name_, [&] { onFailure(e); });
    } catch (const EAbort&) {
        // The socket layer's silent abort: the error event has logged it.
        outcome = JobOutcome::Failed;
        detail = AbortText();
        if (!form_.exitRequested())
            EndingStep(name_, [&] { onUnexpected(QString()); });
    } catch (const Exception& e) {
        outcome = JobOutcome::Failed;
        detail = e.message();
        if (!form_.exitRequested())
            EndingStep(name_, [&] { onUnexpected(e.message()); });
    } catch (const std::exception& e) {
        outcome = JobOutcome::Failed;
        detail = QString::fromLocal8Bit(e.what());
        if (!form_.exitRequested())
            EndingStep(name_, [&] { onUnexpected(detail); });
    }
    end(outcome, detail);
    return outcome;
}

void JobFrame::restoreButtons()
{
    // Disconnect and Connect since the job began: the newer connection has
    // set the buttons for its own state (waiting for its box, or ready).
    if (form_.connected() && form_.connectionGeneration() != generation_) {
        form_.ShowControls();
        return;
    }
    if (buttons_ == JobButtons::All) {
        form_.EnableButtons(true);
    } else {
        // As EnableButtons has it: Flash is usable only with a ready box,
        // not after an abort's Disconnect.
        form_.Bt_Flash.enabled = form_.connected() && form_.qx().link_state == 1;
        form_.ShowControls();
    }
}

void JobFrame::releaseSleepLock()
{
    if (keptAwake_)
        form_.sleepInhibitor().Release();
    keptAwake_ = false;
}

// ---------------------------------------------------------------------------
// The summary in the log

namespace {

// A line of its own with the time in front, shown at every verbosity
// (level 0), as the jobs' step lines are.
void SummaryLine(TForm1& form, const QString& text)
{
    form.MemoAddLine(TimedLine(text));
}

} // namespace

void JobFrame::noteImage(const QString& role, const QString& name, std::int64_t size)
{
    imageRole_ = role;
    imageName_ = name;
    imageSize_ = size;
    imageChecksum_.clear();
}

void JobFrame::noteChecksum(const QString& kind, std::uint32_t value)
{
    imageChecksum_ = kind + QStringLiteral(" 0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

void JobFrame::summarizeStart()
{
    const QString model = form_.boxModel();
    const QString link = form_.qx().udp_on ? QStringLiteral("over the network") : QStringLiteral("over the serial line");
    SummaryLine(form_, QStringLiteral("Job %1 started: box %2, %3")
                           .arg(name_, model.isEmpty() ? QStringLiteral("of unknown model") : model, link));
}

void JobFrame::summarizeEnd(JobOutcome outcome, const QString& detail)
{
    if (!imageRole_.isEmpty()) {
        QString line = QStringLiteral("Job %1: %2 %3").arg(name_, imageRole_, imageName_);
        if (imageSize_ >= 0)
            line += QStringLiteral(", %1 bytes").arg(imageSize_);
        line += imageChecksum_.isEmpty() ? QStringLiteral(", checksum not computed") : QStringLiteral(", ") + imageChecksum_;
        SummaryLine(form_, line);
    }
    QString end;
    switch (outcome) {
    case JobOutcome::Succeeded:
        end = QStringLiteral("succeeded");
        break;
    case JobOutcome::Failed:
        // The protocol jobs meet the user's abort as a failed request.
        if (aborted())
            end = (form_.exitRequested() ? QStringLiteral("aborted: the program is ending")
                                         : QStringLiteral("aborted by the user"))
                  + (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')');
        else
            end = detail.isEmpty() ? QStringLiteral("failed") : QStringLiteral("failed: ") + detail;
        break;
    case JobOutcome::Aborted:
        if (detail.isEmpty() || detail == AbortText())
            end = form_.exitRequested() ? QStringLiteral("aborted: the program is ending") : QStringLiteral("aborted by the user");
        else
            end = QStringLiteral("aborted: ") + detail;
        break;
    case JobOutcome::Cancelled:
        end = QStringLiteral("cancelled before it began");
        break;
    }
    SummaryLine(form_, QStringLiteral("Job %1 %2").arg(name_, end));
}

// ---------------------------------------------------------------------------
// For the steps

void JobFrame::pump()
{
    form_.doEvents();
}

void JobFrame::pump(int passes)
{
    form_.doEvents(passes);
}

bool JobFrame::aborted() const
{
    return !form_.connected() || form_.connectionGeneration() != generation_;
}

void JobFrame::pumpAndCheck()
{
    pump();
    if (aborted())
        throw EAbortError();
}

bool JobFrame::terminating() const
{
    return form_.Terminated;
}

void JobFrame::leave()
{
    throw JobLeft();
}

void JobFrame::cancel()
{
    throw JobCancelled();
}

} // namespace zt
