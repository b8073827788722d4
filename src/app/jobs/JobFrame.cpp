#include "jobs/JobFrame.h"

#include "app/Form1.h"
#include "app/SleepInhibitor.h"
#include "common/Exceptions.h"
#include "locale/mylocales.h"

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

JobFrame::~JobFrame() = default;

void JobFrame::begin()
{
    running_ = true;
    generation_ = form_.connectionGeneration();
    // A laptop that suspends while the box's flash is erased or written
    // leaves a box that does not start again.
    SleepInhibitor& inhibitor = form_.sleepInhibitor();
    const bool held = inhibitor.Held();
    keptAwake_ = !held && inhibitor.Acquire(purpose.isEmpty() ? QStringLiteral("Zentaro: ") + name_ : purpose);
    form_.jobStarted(this);
    if (buttons_ == JobButtons::All) {
        form_.EnableButtons(false);
    } else {
        form_.Bt_Flash.enabled = false;
        form_.ShowControls();
    }
    form_.surfaces().jobStarted(name_);
}

void JobFrame::end(JobOutcome outcome, const QString& detail)
{
    if (closing)
        closing(outcome);
    releaseSleepLock();
    if (buttons_ == JobButtons::All) {
        form_.EnableButtons(true);
    } else {
        form_.Bt_Flash.enabled = true;
        form_.ShowControls();
    }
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
        // The application is ending: no report, no closing steps.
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
            onAbort();
    } catch (const EFlashError& e) {
        outcome = JobOutcome::Failed;
        detail = e.message().isEmpty() ? form_.Lb_Status.caption : e.message();
        if (!form_.exitRequested())
            onFailure(e);
    } catch (const EAbort&) {
        // The socket layer's silent abort: the error event has logged it.
        outcome = JobOutcome::Failed;
        detail = AbortText();
        if (!form_.exitRequested())
            onUnexpected(QString());
    } catch (const Exception& e) {
        outcome = JobOutcome::Failed;
        detail = e.message();
        if (!form_.exitRequested())
            onUnexpected(e.message());
    } catch (const std::exception& e) {
        outcome = JobOutcome::Failed;
        detail = QString::fromLocal8Bit(e.what());
        if (!form_.exitRequested())
            onUnexpected(detail);
    }
    end(outcome, detail);
    return outcome;
}

void JobFrame::releaseSleepLock()
{
    if (keptAwake_)
        form_.sleepInhibitor().Release();
    keptAwake_ = false;
}

void JobFrame::pump()
{
    form_.doEvents();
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
