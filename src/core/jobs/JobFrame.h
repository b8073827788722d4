// The rules every job follows: it takes the session's commands while it
// runs (Disconnect stays, as the user's way to abort), keeps the front end
// alive between its steps, and ends however it ends by reporting and giving
// the commands back.  A frame begun while another job of the session runs
// is a step of that job: the job keeps the commands, the sleep lock, the
// summary and the report, and the step's outcome goes back to it.
//
//     JobFrame job(session, "backup");
//     job.closing = [&](JobOutcome) { ...the job's own closing steps... };
//     job.run([&] { ...steps; they raise EFlashError or EAbortError... });
//
// The steps raise EFlashError when they fail (its text is the reason, or
// empty when the reason is on the status label already) and EAbortError
// when the user pressed Connect.  The frame catches those, the silent
// abort of the socket layer and anything else, and ends the job through
// its closing steps.
#pragma once
#include "session/JobFacts.h"
#include "session/RunningJob.h"
#include "session/SessionFrontEnd.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zt {

class EFlashError;
class JobSession;
class SilenceWatch;

// What a job disables while it runs.
enum class JobButtons {
    All,       // EnableButtons(false), then EnableButtons(true)
    FlashOnly, // only the Flash button
};

class JobFrame : public RunningJob {
public:
    JobFrame(JobSession& session, QString name, JobButtons buttons = JobButtons::All);
    ~JobFrame() override;
    JobFrame(const JobFrame&) = delete;
    JobFrame& operator=(const JobFrame&) = delete;

    // ---- how the job ends; each has a default ----
    // A failure (EFlashError): an error box with the text, or with the
    // status label's text when the exception has none.
    std::function<void(const EFlashError&)> onFailure;
    // The user's abort (EAbortError): message 62 in an error box.
    std::function<void()> onAbort;
    // Anything else (a read error of a file, the socket layer's silent
    // abort): message 62 in an error box.
    std::function<void(const QString& what)> onUnexpected;
    // The job's own closing steps, before the buttons come back.  What they
    // raise is logged; the job still ends (report, sleep lock, buttons).
    std::function<void(JobOutcome)> closing;
    // What the job does, in words logind shows when someone asks why the
    // machine does not sleep ("Flashing the box").
    QString purpose;
    // The job's name in its record when it differs from its name in the
    // log ("second-stage" for the flash of the carried second stage).
    QString recordName;

    // Runs the steps inside the frame; how the job ended.
    JobOutcome run(const std::function<void()>& steps);

    // ---- for the steps ----
    // Handles the front end's pending events (clicks, received data, paints).
    void pump();
    // Lets them run up to `passes` times, fewer when none are left.
    void pump(int passes);
    // One pass when one is due (JobSession::doEventsIfDue): for steps that
    // pump after every small piece of work, such as each upload block.
    void pumpIfDue();
    // The user pressed Connect since the job started: the connection it ran
    // on is gone (also when a new one has been opened since).
    bool aborted() const override;
    // Pumps, then leaves with EAbortError when the user has aborted.
    void pumpAndCheck();
    // The application has been asked to end.
    bool terminating() const;
    // Marks the job as ended without any report, to leave at once (the
    // application is ending); run() then returns Cancelled.
    [[noreturn]] void leave();
    // Ends the job as cancelled without a report (no file chosen, a
    // confirmation answered No).
    [[noreturn]] void cancel();

    // ---- the user's stop ----

    // ---- the summary a saved log keeps ----
    // The frame writes, at level 0, the job's start with the box's model
    // and link, and at its end the image it worked with and its outcome,
    // so that a log handed to support tells what happened to which box.
    // The steps name the image when they know it: role ("image", "backup
    // file"), name (its path) and size in bytes, then its checksum as the
    // job computes it: kind ("CRC-32") and value, logged as "CRC-32 0x1234abcd".
    // A job that works with several files (a backup before a flash) names
    // each under its own role; a step's files go to the job that runs it.
    void noteImage(const QString& role, const QString& name, std::int64_t size);
    void noteChecksum(const QString& kind, std::uint32_t value);
    // Whether the file named under role (a job's output, the backup) has
    // been written: one not written says so in the summary, with why when
    // it is given, instead of a size and a checksum.
    void noteWritten(const QString& role, bool written, const QString& why = QString());
    // A flash job's first line of its own, before it sends anything: the
    // image's name, size and checksum at level 0 ("Image /path/x.img:
    // 8126464 bytes, CRC-32 0x1234abcd"), and the front end's event.
    void announceImage(const QString& name, std::int64_t size, const QString& kind, std::uint32_t value);
    // The standard CRC-32 of the file named last, for the job's record
    // only (a job whose own checksum is another kind computes it besides).
    void noteCrc32(std::uint32_t value);
    // What a flash of only the changed blocks found and sent, for the
    // job's record.
    void noteChangedBlocks(const ChangedBlocksReport& report);

    // The steps are about to send what changes the box's flash (an erase,
    // a copy) or has made the box write it: a job that does not succeed
    // from here on leaves a box that needs a new flash, and says so.  A
    // step tells the job that runs it.
    // From then on Cancel asks first.
    void flashChanging();
    // The box's flash holds the image, programmed and checked: a job that
    // does not succeed from here on leaves a box that starts from it.
    void flashChecked();
    bool flashChanged() const override { return flashChanged_; }

    // ---- the closing summary ----
    // What a job that succeeded did, for its result box (below the box's
    // own first line, after a blank line) and the log: the file it worked
    // with (by role, as noteImage named it), its size and checksum, whether
    // the box's flash was checked to hold it, and how long the job took.
    enum class Done { Flashed, BackedUp };
    QString doneSummary(Done what, const QString& role, bool checked) const;
    // The summary logged and put below `first` for the result box.
    QString withSummary(const QString& first, Done what, const QString& role, bool checked);

    JobSession& session() { return session_; }
    const QString& name() const override { return name_; }
    bool running() const { return running_; }
    // A step of another job of the session (begun while that one ran).
    bool step() const { return step_; }
    // Why the job failed or was aborted, once it has ended ("" otherwise).
    const QString& detail() const { return detail_; }
    // Why the last step of this job that ended failed ("" when it did not).
    const QString& stepDetail() const { return stepDetail_; }

private:
    void begin();
    void end(JobOutcome outcome, const QString& detail);
    void restoreButtons();
    void releaseSleepLock();
    // The log's line of the user's stop, with the step it came in.
    void logStop();
    void summarizeStart();
    void summarizeEnd(JobOutcome outcome, const QString& detail);
    // "aborted by the user", or by what the session says pressed Connect.
    QString abortedBy() const;
    // The job this one is a step of, when it is one (null otherwise).
    JobFrame* outer() const;

    JobSession& session_;
    QString name_;
    JobButtons buttons_;
    std::uint32_t generation_ = 0;
    bool running_ = false;
    bool keptAwake_ = false; // this job asked for the sleep lock
    bool step_ = false;      // a step of the session's running job
    bool flashChanged_ = false;
    QString detail_;
    QString stepDetail_;
    std::int64_t startedMs_ = 0; // the clock when the job began
    // What noteImage and noteChecksum were told, one entry per role.
    struct NotedFile {
        QString role, name, checksum;
        std::int64_t size = -1;
        bool unwritten = false;
        QString why; // why it was not written
        std::optional<std::uint32_t> crc32; // the standard CRC-32, for the record
    };
    std::vector<NotedFile> files_;
    // What the job's record keeps; handed to the session when it ends.
    JobFacts facts_;
    void factsAtEnd(JobOutcome outcome, const QString& detail);
    // Tells the log when the box has gone quiet during the job.
    std::unique_ptr<SilenceWatch> silence_;
};

} // namespace zt
