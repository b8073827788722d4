// One box of a zentaro-cli run, for one box or many: its session on a
// thread of its own (SessionHost), driven from the program's main thread.
// Connect, wait until the box is ready (--timeout), run the command's job
// with its time limit (--job-timeout), Disconnect, and tell the result.
// Nothing here waits: every step goes on when the session's report of the
// one before has crossed over.  abort() (SIGINT, SIGTERM) stops the box as
// the window's Connect does, wherever it stands, and the result is then
// "aborted" (130), never a success.
#pragma once
#include "BoxDisplay.h"
#include "CliOptions.h"
#include "CliRecords.h"
#include "core/session/SessionFrontEnd.h"
#include "core/jobs/QxJob.h"
#include "core/session/BoxSession.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace zt {
class SessionHost;
}

namespace zt::cli {

// The ready box's facts, read on the session's thread for the main one.
struct ReadyBox {
    bool offersNeeded = true;  // the command's job
    bool offersBackup = false;
    bool http = false;         // QX_HTTPFLASH
    FlashRoute route = FlashRoute::Qxtest;
    bool useNet = false;
    FlashLayout layout;
    std::uint32_t flashOsSize = 0; // QX_FLASHOSSIZE
    BoxIdentity identity;
    QString changedOnlyRefusal;    // why --changed-only cannot apply; empty: it can (or is not given)
};

// What one box is to do.
struct BoxOrder {
    SessionSettings settings;
    SessionOptions options;
    int debugLevel = 0;
    bool showLoaderNotice = false;
    int timeoutS = 0;     // for the box to become ready; 0: no limit
    int jobTimeoutS = 0;  // 0: no limit
    // The run's only box: a port lost during the job ends the run as
    // not-ready (with several boxes, as this box's job failing), and a port
    // that cannot be opened is told as message 48 (with several, by the
    // reason of the box's own error box).
    bool oneBox = false;
    // The slot's name, for the record ("": the port's basename).
    QString slot;
    // The image of flash and verify (size -1: none), for the result.
    qint64 imageSize = -1;
    std::optional<quint32> imageCrc;
};

class BoxDrive : public QObject, public SessionFrontEnd {
    Q_OBJECT
public:
    // --dry-run: runs instead of the job once the box is ready, on the main
    // thread, with the box's facts.
    // *image: the file it checked, for the run's record.
    using DryRun = std::function<BoxResult(const ReadyBox& box, std::optional<FileFacts>* image)>;
    BoxDrive(const CliOptions& options, BoxOrder order, BoxDisplay& display, QString name);
    ~BoxDrive() override;

    // Begins; `done` is told the result once, after the Disconnect.
    void start(std::function<void(const BoxResult&)> done);
    // SIGINT or SIGTERM (its name): the box stops where it stands.
    void abort(const QString& signalName);
    DryRun dryRun;
    // Runs before the result is decided: a signal not yet taken (still in
    // its pipe) is taken there, and the result becomes "aborted".
    std::function<void()> takePendingSignal;
    // Keeps the record of the box's run (on the session's thread, before
    // the Disconnect); none: no record.
    CliRecorder* recorder = nullptr;
    bool finished() const { return finished_; }
    // Box after box (--continuous): after each box's result wantNext says
    // whether the slot goes on; then the connection starts over for the
    // next box and boxDone is told the result (the port open again), else
    // the drive ends as usual.  A run interrupted while the slot waits for
    // a box that has not begun (no banner yet) ends with a result whose
    // outcome is "" (no box).
    std::function<bool(const BoxResult&)> wantNext;
    std::function<void(const BoxResult&)> boxDone;

    // ---- SessionFrontEnd: what crossed from the session ----
    void logAppend(const QString& text) override { display_.logAppend(text); }
    void logCleared() override { display_.logCleared(); }
    void statusChanged(const QString& text) override { display_.statusChanged(text); }
    void progressChanged(int position, int min, int max) override { display_.progressChanged(position, min, max); }
    void figuresChanged(const QString& text) override { display_.figuresChanged(text); }
    void boxTypeChanged(const QString& text) override;
    void progress(int position, int maximum, const QString& text, const QString& figures) override
    {
        display_.progress(position, maximum, text, figures);
    }
    void repaint() override {}
    void stateChanged(SessionState state) override;
    void commandsChanged(bool enable) override;
    void flashCommandChanged(bool enable) override { display_.flashCommandChanged(enable); }
    void pingUnavailable() override { display_.pingUnavailable(); }
    void message(MsgType type, const QString& text) override;
    MsgResult ask(MsgType type, const QString& text) override { return display_.ask(type, text); }
    // An image that looks wrong for the box is refused unless --force-image
    // (--yes does not answer it).
    bool imageDoubted(const QString& question, const QStringList& doubts) override;
    QString openFile(const TFileDialog& dialog) override { return display_.openFile(dialog); }
    QString saveFile(const TFileDialog& dialog) override { return display_.saveFile(dialog); }
    void processMessages() override {}
    void boxReady(const QString& model, bool networked) override;
    void attachFailed(const QString& reason) override;
    void jobStarted(const QString& name) override { display_.jobStarted(name); }
    void imageChecked(const QString& name, qint64 size, const QString& kind, quint32 value) override
    {
        display_.imageChecked(name, size, kind, value);
    }
    void verified(const VerifyReport& report) override;
    void flashLeftChanged(const QString& name) override { display_.flashLeftChanged(name); }
    void changedBlocks(const ChangedBlocksReport& report) override
    {
        changedReport_ = report;
        display_.changedBlocks(report);
    }
    void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) override;
    void ended() override;
    void portLost(const QString& port) override { display_.portLost(port); }
    void boxIsHttp(bool http) override { display_.setHttpModel(http); }

private:
    enum class Phase { Starting, Connecting, WaitingReady, Checking, Job, Ending, Done };
    void connected(bool connected, const QString& port);
    void check();
    void readyReached();
    void offered(const ReadyBox& box);
    void jobDone(JobOutcome outcome, bool lostPort, const QString& port);
    void finish(BoxResult result);
    BoxResult aborted() const;
    void nextBox(BoxResult result);
    void keepRecord(BoxSession& s, const BoxResult& result);
    void waitForBox();
    void waitForPort();
    void portFolderChanged();

    const CliOptions& options_;
    BoxOrder order_;
    BoxDisplay& display_;
    QString imageRefusal_; // why the image was refused ("" when it was not)
    QString name_;
    std::unique_ptr<SessionHost> host_;
    std::function<void(const BoxResult&)> done_;
    Phase phase_ = Phase::Starting;
    QTimer readyTimer_, lookTimer_, jobTimer_;

    bool aborted_ = false;
    QString signal_;
    bool readyTimedOut_ = false;
    bool jobTimedOut_ = false;
    bool finished_ = false;
    // What the session reported.
    bool connected_ = false;
    bool portLost_ = false;
    bool ready_ = false;
    QString model_;
    QString attachFailure_;
    QString lastError_;
    bool ended_ = false;
    bool jobFinished_ = false;
    JobOutcome outcome_ = JobOutcome::Cancelled;
    QString detail_;
    std::optional<VerifyReport> verifyReport_;
    QString portName_;
    // The box as the session knew it at the last look, and its job's span.
    BoxIdentity identity_;
    std::int64_t jobStartedMs_ = -1;
    std::int64_t jobMs_ = -1;
    // A banner came since the connection began: a box is there.
    bool bannerSeen_ = false;
    // While the slot waits for its port to come back.
    std::unique_ptr<QFileSystemWatcher> portWatch_;
    QDateTime reachedAt_;                // the port to the box was opened
    std::optional<FileFacts> dryImage_;  // the image a dry run checked
    std::optional<ChangedBlocksReport> changedReport_; // a flash of only changed blocks
};

} // namespace zt::cli
