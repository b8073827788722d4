#include "jobs/JobFrame.h"
#include "jobs/SilenceWatch.h"

#include "session/JobSession.h"
#include "core/SleepInhibitor.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "common/Format.h"
#include "locale/Catalogue.h"

#include <QFileInfo>
#include "qxtest/qxtest.h"

#include <QUuid>
#include <algorithm>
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

QString NewFlashNeededText()
{
    return Translate(164, QStringLiteral("The box will not start its firmware until it is flashed again: switch the box off, "
                                         "press Connect, switch the box on and flash again."));
}

QString CancelledText()
{
    return Translate(160, QStringLiteral("Cancelled by the user"));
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

// A line of its own with the time in front, shown at every verbosity
// (level 0), as the jobs' step lines are.
void SummaryLine(JobSession& session, const QString& text)
{
    session.MemoAddLine(TimedLine(text));
}

QString FlashChangedText()
{
    return Translate(131, QStringLiteral("The job ended after the box's flash was changed: flash the box again before "
                                         "you use it."));
}

} // namespace

JobFrame::JobFrame(JobSession& session, QString name, JobButtons buttons)
    : session_(session), name_(std::move(name)), buttons_(buttons)
{
    onFailure = [this](const EFlashError& e) {
        const QString text = e.message().isEmpty() ? session_.statusText() : e.message();
        session_.MessageBox(MsgType::Error, text);
    };
    // The user chose to stop: no error, the job did what it was told.
    onAbort = [this] {
        QString text = CancelledText();
        // Stopped once the flash was erased or written: what the box needs.
        if (flashChanged_)
            text += QStringLiteral("\r\n\r\n") + NewFlashNeededText();
        session_.MessageBox(MsgType::Information, text);
    };
    onUnexpected = [this](const QString&) { session_.MessageBox(MsgType::Error, AbortText()); };
}

JobFrame::~JobFrame()
{
    // A frame never stays the running job past its life.
    releaseSleepLock();
    session_.jobEnded(this);
}

void JobFrame::begin()
{
    running_ = true;
    startedMs_ = NowMs();
    generation_ = session_.connectionGeneration();
    // Another job of the session runs: this one is a step of it, and that
    // job keeps the buttons, the sleep lock, the summary and the report.
    step_ = session_.runningJob() != nullptr && session_.runningJob() != this;
    if (step_)
        return;
    session_.setAbortCause(QString());
    session_.clearUserStop();
    // A laptop that suspends while the box's flash is erased or written
    // leaves a box that does not start again.  The lock is asked for and
    // the job goes on: logind's answer is handled between its steps.
    // Asked for also while the last job's request still waits for its
    // answer: the inhibitor merges the two, and the answer is this job's.
    SleepInhibitor& inhibitor = session_.sleepInhibitor();
    keptAwake_ = !inhibitor.Held();
    inhibitor.Acquire(purpose.isEmpty() ? QStringLiteral("Zentaro: ") + name_ : purpose);
    session_.jobStarted(this);
    facts_.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    facts_.started = QDateTime::currentDateTimeUtc();
    facts_.name = name_;
    facts_.box = session_.describeBox();
    // The bar starts empty: what the loader upload or the last job left
    // in it is not this job's progress.
    session_.SetProgress(session_.progressMin());
    summarizeStart();
    if (buttons_ == JobButtons::All) {
        session_.EnableButtons(false);
    } else {
        session_.frontEnd().flashCommandChanged(false);
    }
    session_.frontEnd().jobStarted(name_);
    session_.frontEnd().stateChanged(session_.state());
    silence_ = std::make_unique<SilenceWatch>(session_);
}

void JobFrame::end(JobOutcome outcome, const QString& detail)
{
    if (closing)
        EndingStep(name_, [&] { closing(outcome); });
    detail_ = detail;
    // The rate and time left belong to the transfer that has ended.
    if (!step_)
        session_.SetFigures(QString());
    if (step_) {
        if (JobFrame* job = outer())
            job->stepDetail_ = detail;
        running_ = false;
        return;
    }
    const bool leftChanged = flashChanged_ && outcome != JobOutcome::Succeeded && outcome != JobOutcome::Cancelled;
    if (leftChanged)
        SummaryLine(session_, FlashChangedText());
    summarizeEnd(outcome, detail);
    factsAtEnd(outcome, detail);
    releaseSleepLock();
    restoreButtons();
    running_ = false;
    session_.jobEnded(this);
    if (leftChanged)
        session_.frontEnd().flashLeftChanged(name_);
    session_.frontEnd().jobFinished(name_, outcome, detail);
    session_.frontEnd().stateChanged(session_.state());
    // The session is to end (the window was closed during the job and the
    // user chose to stop it, or a signal came).
    if (session_.endRequested())
        session_.Terminate();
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
        // still says how the job ended.  A step leaves with its job.
        if (step_) {
            running_ = false;
            throw;
        }
        if (flashChanged_)
            SummaryLine(session_, FlashChangedText());
        summarizeEnd(JobOutcome::Aborted, QStringLiteral("the program is ending"));
        factsAtEnd(JobOutcome::Aborted, QStringLiteral("the program is ending"));
        releaseSleepLock();
        running_ = false;
        session_.jobEnded(this);
        if (flashChanged_)
            session_.frontEnd().flashLeftChanged(name_);
        session_.frontEnd().jobFinished(name_, JobOutcome::Aborted, QString());
        return JobOutcome::Aborted;
    } catch (const JobCancelled&) {
        outcome = JobOutcome::Cancelled;
    } catch (const EAbortError&) {
        outcome = JobOutcome::Aborted;
        // The program ends (the window was closed, a signal came): the
        // original words; otherwise the user stopped this job only.
        // What else aborted it (a signal, a time-out) is no user's stop.
        const bool byUser = !session_.endRequested() && session_.abortCause().isEmpty();
        detail = byUser ? CancelledText() : AbortText();
        // An abort the user asked for (Disconnect on a session thread of its
        // own) reaches the job before the connection ends: the step it was
        // in, as Disconnect notes it.
        if (byUser)
            session_.noteUserStop();
        if (byUser && !step_) {
            logStop();
            EndingStep(name_, [&] { onAbort(); });
        } else if (!session_.endRequested() && !step_) {
            EndingStep(name_, [&] { session_.MessageBox(MsgType::Error, AbortText()); });
        }
    } catch (const EFlashError& e) {
        outcome = JobOutcome::Failed;
        detail = e.message().isEmpty() ? session_.statusText() : e.message();
        if (!session_.endRequested() && !step_)
            EndingStep(name_, [&] { onFailure(e); });
    } catch (const EAbort&) {
        // The socket layer's silent abort: the error event has logged it.
        outcome = JobOutcome::Failed;
        detail = AbortText();
        if (!session_.endRequested() && !step_)
            EndingStep(name_, [&] { onUnexpected(QString()); });
    } catch (const Exception& e) {
        outcome = JobOutcome::Failed;
        detail = e.message();
        if (!session_.endRequested() && !step_)
            EndingStep(name_, [&] { onUnexpected(e.message()); });
    } catch (const std::exception& e) {
        outcome = JobOutcome::Failed;
        detail = QString::fromLocal8Bit(e.what());
        if (!session_.endRequested() && !step_)
            EndingStep(name_, [&] { onUnexpected(detail); });
    }
    end(outcome, detail);
    return outcome;
}

void JobFrame::restoreButtons()
{
    // Disconnect and Connect since the job began: the newer connection has
    // set the buttons for its own state (waiting for its box, or ready).
    if (session_.connected() && session_.connectionGeneration() != generation_) {
        session_.frontEnd().stateChanged(session_.state());
        return;
    }
    if (buttons_ == JobButtons::All) {
        session_.EnableButtons(true);
    } else {
        // As EnableButtons has it: Flash is usable only with a ready box,
        // not after an abort's Disconnect.
        session_.frontEnd().flashCommandChanged(session_.ready());
    }
}

void JobFrame::releaseSleepLock()
{
    if (keptAwake_)
        session_.sleepInhibitor().Release();
    keptAwake_ = false;
}

// ---------------------------------------------------------------------------
// The summary in the log

namespace {

} // namespace

void JobFrame::noteImage(const QString& role, const QString& name, std::int64_t size)
{
    if (JobFrame* job = outer())
        job->noteImage(role, name, size);
    // Named again under its role: the entry moves to the end, as the
    // checksum that follows is this file's.
    // The same file named again keeps the standard CRC-32 it was given.
    std::optional<std::uint32_t> crc32;
    for (const NotedFile& f : files_) {
        if (f.role == role && f.name == name)
            crc32 = f.crc32;
    }
    files_.erase(std::remove_if(files_.begin(), files_.end(), [&](const NotedFile& f) { return f.role == role; }),
                 files_.end());
    NotedFile noted;
    noted.role = role;
    noted.name = name;
    noted.size = size;
    noted.crc32 = crc32;
    files_.push_back(noted);
}

void JobFrame::noteChecksum(const QString& kind, std::uint32_t value)
{
    if (JobFrame* job = outer())
        job->noteChecksum(kind, value);
    if (files_.empty())
        return;
    files_.back().checksum = kind + QStringLiteral(" 0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
    if (kind == QLatin1String("CRC-32"))
        files_.back().crc32 = value;
}

void JobFrame::noteCrc32(std::uint32_t value)
{
    if (JobFrame* job = outer())
        job->noteCrc32(value);
    if (!files_.empty())
        files_.back().crc32 = value;
}

void JobFrame::noteChangedBlocks(const ChangedBlocksReport& report)
{
    if (JobFrame* job = outer())
        job->noteChangedBlocks(report);
    facts_.changedBlocks = report;
}

void JobFrame::factsAtEnd(JobOutcome outcome, const QString& detail)
{
    facts_.ended = QDateTime::currentDateTimeUtc();
    if (!recordName.isEmpty())
        facts_.name = recordName;
    facts_.outcome = outcome;
    facts_.detail = detail;
    facts_.files.clear();
    // A file that was not written (a backup that failed) is none to name.
    for (const NotedFile& f : files_) {
        if (!f.unwritten)
            facts_.files.push_back({f.role, f.name, f.size, f.crc32});
    }
    facts_.finished = true;
    facts_.connectionLost = aborted();
    session_.setLastJob(facts_);
}

void JobFrame::noteWritten(const QString& role, bool written, const QString& why)
{
    if (JobFrame* job = outer())
        job->noteWritten(role, written, why);
    for (NotedFile& f : files_)
        if (f.role == role) {
            f.unwritten = !written;
            f.why = written ? QString() : why;
        }
}

void JobFrame::announceImage(const QString& name, std::int64_t size, const QString& kind, std::uint32_t value)
{
    // The image's standard CRC-32 is known before anything is sent: the
    // record has it also when the job fails later.
    if (kind == QLatin1String("CRC-32")) {
        for (JobFrame* frame : {this, outer()}) {
            if (!frame)
                continue;
            for (NotedFile& f : frame->files_) {
                if (f.role == QLatin1String("image") && f.name == name)
                    f.crc32 = value;
            }
        }
    }
    SummaryLine(session_, QStringLiteral("Image %1: %2 bytes, %3 0x%4")
                           .arg(name, QString::number(size), kind, QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'))));
    session_.frontEnd().imageChecked(name, size, kind, value);
}

void JobFrame::summarizeStart()
{
    const QString model = session_.boxModel();
    const QString link = session_.qx().udp_on ? QStringLiteral("over the network") : QStringLiteral("over the serial line");
    SummaryLine(session_, QStringLiteral("Job %1 started: box %2, %3")
                           .arg(name_, model.isEmpty() ? QStringLiteral("of unknown model") : model, link));
}

void JobFrame::summarizeEnd(JobOutcome outcome, const QString& detail)
{
    for (const NotedFile& f : files_) {
        QString line = QStringLiteral("Job %1: %2 %3").arg(name_, f.role, f.name);
        if (f.unwritten) {
            line += QStringLiteral(": no file was written");
            if (!f.why.isEmpty())
                line += QStringLiteral(" (") + f.why + u')';
            SummaryLine(session_, line);
            continue;
        }
        if (f.size >= 0)
            line += QStringLiteral(", %1 bytes").arg(f.size);
        line += f.checksum.isEmpty() ? QStringLiteral(", checksum not computed") : QStringLiteral(", ") + f.checksum;
        SummaryLine(session_, line);
    }
    QString end;
    switch (outcome) {
    case JobOutcome::Succeeded:
        end = QStringLiteral("succeeded");
        break;
    case JobOutcome::Failed:
        // The protocol jobs meet the user's abort as a failed request.
        if (aborted())
            end = (session_.endRequested() ? QStringLiteral("aborted: the program is ending") : abortedBy())
                  + (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')');
        else
            end = detail.isEmpty() ? QStringLiteral("failed") : QStringLiteral("failed: ") + detail;
        break;
    case JobOutcome::Aborted:
        if (detail == CancelledText())
            end = QStringLiteral("cancelled by the user")
                  + (session_.userStopStep().isEmpty() ? QString()
                                                       : QStringLiteral(" during \"") + session_.userStopStep() + u'"');
        else if (detail.isEmpty() || detail == AbortText())
            end = session_.endRequested() ? QStringLiteral("aborted: the program is ending") : abortedBy();
        else
            end = QStringLiteral("aborted: ") + detail;
        break;
    case JobOutcome::Cancelled:
        end = QStringLiteral("cancelled before it began");
        break;
    }
    if (flashChanged_ && outcome != JobOutcome::Succeeded && outcome != JobOutcome::Cancelled)
        end += QStringLiteral("; the box's flash was changed and needs a new flash");
    SummaryLine(session_, QStringLiteral("Job %1 %2").arg(name_, end));
}

JobFrame* JobFrame::outer() const
{
    if (!step_)
        return nullptr;
    auto* job = dynamic_cast<JobFrame*>(session_.runningJob());
    return job != this ? job : nullptr;
}

QString JobFrame::doneSummary(Done what, const QString& role, bool checked) const
{
    const NotedFile* file = nullptr;
    for (const NotedFile& f : files_)
        if (f.role == role)
            file = &f;
    const QString name = file ? QFileInfo(file->name).fileName() : QString();
    const QString size = file && file->size >= 0 ? QString::number(file->size) : QStringLiteral("?");
    // The standard CRC-32 where the job knows it (an HTTP image is named by
    // its CRC-32/BZIP2 besides), as every job names its files.
    const QString sum = file && file->crc32
        ? QStringLiteral("CRC-32 0x%1").arg(*file->crc32, 8, 16, QLatin1Char('0'))
        : file && !file->checksum.isEmpty() ? file->checksum : QStringLiteral("CRC-32 ?");
    const std::int64_t seconds = std::max<std::int64_t>(0, (NowMs() - startedMs_ + 500) / 1000);
    const QString took = seconds >= 60
        ? Format(Translate(168, QStringLiteral("%u min %u s")), {static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60)})
        : Format(Translate(169, QStringLiteral("%u s")), {static_cast<long long>(seconds)});
    if (what == Done::BackedUp)
        return Format(Translate(167, QStringLiteral("Backed up %s bytes into %s: %s, checked, in %s.")), {size, name, sum, took});
    return checked ? Format(Translate(166, QStringLiteral("Flashed %s: %s bytes, %s, checked, in %s.")), {name, size, sum, took})
                   : Format(Translate(165, QStringLiteral("Flashed %s: %s bytes, %s, in %s.")), {name, size, sum, took});
}

QString JobFrame::withSummary(const QString& first, Done what, const QString& role, bool checked)
{
    const QString summary = doneSummary(what, role, checked);
    SummaryLine(session_, summary);
    return first + QStringLiteral("\r\n\r\n") + summary;
}

QString JobFrame::abortedBy() const
{
    const QString cause = session_.abortCause();
    return QStringLiteral("aborted by ") + (cause.isEmpty() ? QStringLiteral("the user") : cause);
}

void JobFrame::flashChanging()
{
    flashChanged_ = true;
    if (JobFrame* job = outer())
        job->flashChanging();
}

void JobFrame::flashChecked()
{
    flashChanged_ = false;
    if (JobFrame* job = outer())
        job->flashChecked();
}

// ---------------------------------------------------------------------------
// For the steps

void JobFrame::pump()
{
    session_.doEvents();
}

void JobFrame::pump(int passes)
{
    session_.doEvents(passes);
}

void JobFrame::pumpIfDue()
{
    session_.doEventsIfDue();
}

bool JobFrame::aborted() const
{
    return !session_.stillConnected(generation_);
}

void JobFrame::pumpAndCheck()
{
    pump();
    if (aborted())
        throw EAbortError();
}

void JobFrame::logStop()
{
    const QString at = session_.userStopStep().isEmpty() ? session_.statusText() : session_.userStopStep();
    session_.SetProgress(session_.progressMin());
    session_.SetStatus(CancelledText());
    session_.MemoAddLine(TimedLine(
        at.isEmpty() ? CancelledText()
                     : Format(Translate(161, QStringLiteral("Cancelled by the user during: %s")), {at})));
}

bool JobFrame::terminating() const
{
    return session_.terminated();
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
