// One box: its serial port and console dialogue, its link (the serial line
// and the UDP component for the service protocol, the TCP client for the
// HTTP upload), its box record and prepared loader, its connection
// generation and its running job.  It holds no control and knows no
// window: it reports through its SessionFrontEnd and asks its questions
// there.  It creates its objects on the thread it is made on and lives
// there (allocate it on the heap: it holds the loader buffer).
#pragma once
#include "session/JobFacts.h"
#include "session/JobSession.h"
#include "session/KeptFiles.h"
#include "session/FileDialog.h"
#include "session/RunningJob.h"
#include "session/SessionFrontEnd.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zt {

class AutoResetEvent;
class ComPort;
class LoaderSet;
class SerialConsole;
class SessionLink;
class SessionView;
class SleepInhibitor;
class TcpClient;
class UdpSocket;
struct TBoxInfo;
struct qx_context;

// The files a session's jobs must not write over: the front end's (base),
// the running job's, and the serial port (the open one and the chosen one).
KeptFiles SessionKeptFiles(const KeptFiles& base, const KeptFiles& job, const QString& openPort,
                           const QString& chosenPort);

// The box address proposed for a PC address: its last octet plus 10, or 11
// past 255; "" when pcIp is no dotted quad.
QString ProposedBoxAddress(const QString& pcIp);
// The PC's addresses a box can be reached from: all but the loopback's.
QStringList LocalAddressesFor(const QStringList& addresses);
// The question before the recovery of bad sectors is switched on.
QString RecoverBadSectorsQuestion();

// What a session is given at its start: the files it must not write over
// and the system services (unset: the real ones).
struct SessionOptions {
    KeptFiles keptFiles;     // files no job writes over (a front end's own log)
    std::function<bool(const QString&, int)> ping; // one ICMP echo (address, ms)
    // How long the console waits for a loader it uploaded to answer before
    // it says what to check.
    int loaderAnswerHintMs = 30000;
    // Longest wait for logind's answer when a job takes the sleep lock
    // (SleepInhibitor::CallTimeoutMs; a test on a loaded machine allows more).
    int sleepLockCallTimeoutMs = 2000;
    // A job whose box has sent nothing for this long says so in the log,
    // and again after each further interval (0: never).
    int silenceNoticeMs = 60000;
    // The service protocol's UDP over the process's shared socket on its
    // port (SharedUdpPort), so that several sessions of one process each
    // talk to their own box; else the session's own UDP component.
    bool sharedUdp = false;
    // The loader images and constants chosen at start-up (unset: the
    // build's).
    std::shared_ptr<const LoaderSet> loaders;
    // Prepares the loader of a recognised model, as the loader library's
    // GetLoader does (unset: that one).  A harness that sees thousands of
    // banners a second may keep what it prepared.
    std::function<void(TBoxInfo& info, const QString& model, const QString& boxIpText, bool recoverBadSectors,
                       QString& openFilter, QString& saveFilter, const QString& recoveryLogText)>
        prepareLoader;
};

// Which job the Flash command starts for the recognised model and link.
enum class FlashRoute {
    Qxtest,     // the flash job with a file the user picks
    HttpTcp,    // the HTTP upload over TCP: the box answered pings
    HttpSerial, // the HTTP upload over the serial line
};

// Shortest time between two passes of the event pump that doEventsIfDue runs.
inline constexpr int EventPassGapMs = 5;
// Longest sleep between two passes of the pump in pause() and
// pingWhileConnected(): a click on Connect or a signal is seen within it.
inline constexpr int PauseSliceMs = 10;

class BoxSession : public QObject, public JobSession {
    Q_OBJECT
public:
    explicit BoxSession(SessionFrontEnd& frontEnd, SessionOptions options = {});
    ~BoxSession() override;

    // Makes the UDP component and the wake-up event (once, before the
    // first Connect), and lets them go at the end.
    void open();
    void close();

    // ---- inputs ----
    SessionSettings& settings() { return settings_; }
    const SessionSettings& settings() const override { return settings_; }

    // ---- commands ----
    // Opens the port and waits for the box; reports a port that cannot be
    // opened or a PC address that is not the PC's in an error box.
    void Connect();
    // Ends the connection: whatever waits on it sees it end.
    void Disconnect() override;
    // The user's Cancel of the running job: once the job has erased or
    // written the flash the user is asked first (No goes on); then the
    // connection ends as Disconnect ends it, which stops the job, and the
    // job ends as cancelled by the user.  Whether it stopped the job.
    bool CancelJob();
    // The user stopped the running job (Cancel or Disconnect) and the step
    // it was in (its status text then); a job clears it when it begins.
    bool userStopped() const override { return userStopped_; }
    const QString& userStopStep() const override { return userStopStep_; }
    void clearUserStop() override
    {
        userStopped_ = false;
        userStopStep_.clear();
    }
    void noteUserStop() override;
    // Asks the session to end (the loader upload's abort, Exit).
    void Terminate() override;
    // The one way to stop what the session does (Connect pressed, a
    // signal, a job's time limit, the window closed); callable from any
    // thread.  Every wait of the session sees it within PauseSliceMs (the
    // protocol's within its 10 ms slice) and ends; the connection is then
    // ended on the session's thread, as Disconnect ends it.
    // cause: who or what aborts, for the job's summary (empty: the user, as
    // the Connect button).
    void requestAbort(const QString& cause = QString());
    // An abort has been asked for and the connection has not ended yet.
    bool abortRequested() const { return abort_.load(std::memory_order_acquire); }
    // The jobs of a ready box.  Flash picks the job for the model and link
    // (flashRoute); the second stage is asked for first (No cancels it);
    // the erase asks too.  With backupFirst, Flash of a model that offers
    // Backup backs the firmware area up first and flashes only after that
    // succeeded.  With changedOnly, Flash of a model that offers
    // FlashChanged writes only the blocks that differ; elsewhere (and for
    // the second stage) the user is offered the full flash instead.
    JobOutcome flash();
    JobOutcome flashSecondStage();
    JobOutcome backup();
    JobOutcome erase();
    JobOutcome ping();
    // Compares the flash with an image (the models with QX_VERIFY).
    JobOutcome verify();
    // The session is to end once its running job has unwound (the window
    // closed or a signal during a job): the job shows no error box.
    // Any thread may ask.
    void requestEnd() { endRequested_.store(true, std::memory_order_release); }
    // Who or what the next Disconnect during a job is ("a time-out
    // (--job-timeout 60 s)", "SIGINT"), for the job's summary; empty: the
    // user, as the Connect button.  Each job starts with it empty.
    // Any thread may set it (requestAbort sets it with the abort).
    void setAbortCause(const QString& cause) override
    {
        const std::lock_guard<std::mutex> lock(abortCauseMutex_);
        abortCause_ = cause;
    }
    QString abortCause() const override
    {
        const std::lock_guard<std::mutex> lock(abortCauseMutex_);
        return abortCause_;
    }

    // A box attached at the end of a link the session did not open (a
    // harness's scripted link): the session counts as connected, or no
    // longer, without opening or closing anything.
    void assumeConnected(bool connected) { connected_ = connected; }

    // ---- queries ----
    bool connected() const override { return connected_; }
    bool ready() const override;
    SessionState state() const override;
    // Advanced by every Disconnect: work that began in an older generation
    // belongs to a connection that is gone.
    std::uint32_t generation() const { return generation_; }
    std::uint32_t connectionGeneration() const override { return generation_; }
    // The model whose loader and parameters boxInfo() holds ("" when none).
    const QString& boxModel() const override { return boxModel_; }
    qx_context& qx() override { return *qx_; }
    TBoxInfo& boxInfo() override { return *boxInfo_; }
    const TBoxInfo& boxInfo() const override { return *boxInfo_; }
    bool offers(Command command) const override;
    FlashRoute flashRoute() const;
    bool terminated() const override { return terminated_; }
    bool endRequested() const override { return endRequested_.load(std::memory_order_acquire); }
    // What a front end on another thread is told of the state (taken on
    // the session's thread).
    SessionSnapshot snapshot() const;
    // How many event passes of the session are running now, one inside the
    // other: 0 when nothing of the session is under way on its thread.
    int pumpDepth() const { return pumpDepth_; }

    // ---- what the console, the protocol and the jobs work with ----
    SessionFrontEnd& frontEnd() override { return fe_; }
    ComPort& comPort() override { return *comPort_; }
    SerialConsole& console() { return *console_; }
    UdpSocket* udp() { return udp_.get(); }
    TcpClient& tcp() override { return *tcp_; }
    SleepInhibitor& sleepInhibitor() override { return *sleepInhibitor_; }
    // The files a backup must not land on: the port (the open one and the
    // chosen one), the front end's kept files and the running job's.
    KeptFiles keptFiles() const override;
    // Files the running job works with besides (the image a backup before
    // the flash must not replace); the job takes its own out again.
    KeptFiles& jobKeptFiles() override { return jobKept_; }
    // The dialogs of the image to flash and of the backup file; the loader
    // sets their filters for the model.
    TFileDialog& imageDialog() override { return imageDialog_; }
    TFileDialog& backupDialog() override { return backupDialog_; }

    // The box sent something (serial line, UDP or TCP): the clock time of
    // the last bytes received, which the jobs' silence notice counts from.
    void noteBoxActivity() override;
    // The same at a clock time the caller has just read (NowMs()).
    void noteBoxActivity(std::int64_t nowMs) override
    {
        lastBoxActivityMs_ = nowMs;
        userWaitAtActivityMs_ = userWaitMs(nowMs);
    }
    std::int64_t lastBoxActivityMs() const override { return lastBoxActivityMs_; }
    int silenceNoticeMs() const override { return options_.silenceNoticeMs; }
    // How long the box has been silent at clock time nowMs, without the
    // time the session waited for the user meanwhile: a job that waits for
    // an answer does not wait for the box.
    std::int64_t boxSilenceMs(std::int64_t nowMs) const override
    {
        return nowMs - lastBoxActivityMs_ - (userWaitMs(nowMs) - userWaitAtActivityMs_);
    }
    // A message box, a question or a file dialog waits for the user now.
    bool waitingForUser() const override { return userWaits_ > 0; }
    // Time spent waiting for the user since the session began, up to nowMs.
    std::int64_t userWaitMs(std::int64_t nowMs) const
    {
        return userWaitDoneMs_ + (userWaits_ > 0 ? nowMs - userWaitSinceMs_ : 0);
    }

    // The job that runs, through what the session needs of it (none: null).
    RunningJob* runningJob() const override { return runningJob_; }
    void jobStarted(RunningJob* job) override { runningJob_ = job; }
    void jobEnded(RunningJob* job) override
    {
        if (runningJob_ == job)
            runningJob_ = nullptr;
    }

    // The loader images and constants of the run.
    const LoaderSet& loaders() const override { return *options_.loaders; }

    // ---- what the records of the jobs keep ----
    // The box as the session knows it now.
    BoxFacts describeBox() const override;
    // The box as it was when it was last reported ready; kept after
    // Disconnect, cleared by Connect.
    const BoxFacts& readyBox() const { return readyBox_; }
    // The last job that ended; cleared by Connect.
    const JobFacts& lastJob() const { return lastJob_; }
    void setLastJob(const JobFacts& facts) override { lastJob_ = facts; }

    // ---- operations the parts share ----
    void GetLoader(const QString& model);
    // The log lines that say where each model's loader comes from (the
    // log's first lines).
    void ShowLoaderNotice();
    bool doPing(const QString& address, int timeoutMs);
    // One echo request whose wait lets the front end's events run every
    // PauseSliceMs; false when unanswered, and at once when the connection
    // ended meanwhile (Disconnect ran in a pass) or an abort is pending.
    bool pingWhileConnected(const QString& address, int timeoutMs);
    // Sleeps ms with the front end's events running every PauseSliceMs;
    // false at once when the connection ended meanwhile or an abort is
    // pending.
    bool pause(int ms);
    // The connection current at `generation` still stands and nobody has
    // asked for an abort.
    bool stillConnected(std::uint32_t generation) const override
    {
        return connected_ && generation_ == generation && !abortRequested();
    }
    void doEvents() override;
    // Lets the front end's events run up to `passes` times, fewer when they
    // run out.
    void doEvents(int passes) override;
    // One pass when one is due: at most one every EventPassGapMs, unless
    // input that only a pass delivers is waiting (owePass: the serial
    // port's bytes).  The protocol's waits and the upload's blocks pump this
    // way: a pass for every datagram costs more than the datagram, and one
    // every few milliseconds still repaints the window and sees a click on
    // Connect well within 50 ms.
    void doEventsIfDue() override;
    void owePass() { passOwed_ = true; }
    // The commands may be used (true) or not (false).
    void EnableButtons(bool enable) override;
    // The box is ready for jobs: its model, and whether it is reached over
    // the network.
    void ReportReady(const QString& model, bool networked);

    // ---- output ----
    void SetStatus(const QString& text) override;    // status text only
    void StepLine(const QString& text) override;     // status text and a timed log line
    void MemoAddLine(const QString& text) override;  // a line of its own in the log
    // Raw text appended to the log (the debug log's sink).
    void LogAppend(const QString& text);
    void LogClear();
    const QString& statusText() const override { return status_; }
    void SetFigures(const QString& text) override;
    const QString& figures() const { return figures_; }
    void SetBoxTypeText(const QString& text);
    const QString& boxTypeText() const { return boxType_; }
    void SetProgress(int position) override;
    void SetProgressRange(int min, int max) override;
    int progressPosition() const { return position_; }
    int progressMin() const override { return min_; }
    int progressMax() const override { return max_; }
    void Repaint() override;
    MsgResult MessageBox(MsgType type, const QString& text, MsgButtons buttons = MsgButtons::Ok) override;
    // The front end's file dialogs, counted as waits for the user.
    QString OpenFile(const TFileDialog& dialog) override;
    QString SaveFile(const TFileDialog& dialog) override;

    // Runs a call as the event loop runs a device's event: what it raises
    // is shown in an error box (the silent abort shows nothing).
    void Guarded(const std::function<void()>& call);

    // ---- events of the devices (public for tests) ----
    void ComPortRxChar(int count);
    void ComPortError(int errors) override;
    void udpError(int code);

private:
    friend class SessionLink;
    friend class SessionView;

    bool sharedUdp() const { return options_.sharedUdp; }
    bool fullFlashInstead();

    void ReportProgress();
    // Counts the time a call waits for the user (nested calls once).
    template <typename F>
    auto WaitForUser(F&& call) -> decltype(call());

    SessionFrontEnd& fe_;
    SessionOptions options_;
    SessionSettings settings_;
    bool connected_ = false;
    bool terminated_ = false;
    bool userStopped_ = false;
    QString userStopStep_;
    std::atomic<bool> endRequested_{false};
    int pumpDepth_ = 0;
    QString abortCause_;
    mutable std::mutex abortCauseMutex_;
    bool logAtLineStart_ = true;
    std::uint32_t generation_ = 0;
    std::atomic<bool> abort_{false};
    std::function<void(const QString&)> previousSink_; // the thread's log before the session
    RunningJob* runningJob_ = nullptr;
    std::int64_t lastBoxActivityMs_ = 0;
    std::int64_t userWaitAtActivityMs_ = 0; // userWaitMs() at the last activity
    int userWaits_ = 0;                     // open waits for the user
    std::int64_t userWaitSinceMs_ = 0;      // when the outermost began
    std::int64_t userWaitDoneMs_ = 0;       // the waits that have ended
    std::int64_t lastPassMs_ = 0; // when the event pump last ran
    bool passOwed_ = true;
    QString boxModel_;
    QString status_, figures_, boxType_;
    int position_ = 0, min_ = 0, max_ = 100;
    TFileDialog imageDialog_, backupDialog_;
    KeptFiles jobKept_;
    BoxFacts readyBox_;
    JobFacts lastJob_;

    // ---- long-lived objects ----
    std::unique_ptr<ComPort> comPort_;
    std::unique_ptr<UdpSocket> udp_;
    std::unique_ptr<AutoResetEvent> wakeUp_;
    std::unique_ptr<TcpClient> tcp_;
    std::unique_ptr<TBoxInfo> boxInfo_;  // zero until a banner is recognised
    std::unique_ptr<qx_context> qx_;     // state of the service protocol
    std::unique_ptr<SessionLink> link_;
    std::unique_ptr<SessionView> view_;
    std::unique_ptr<SerialConsole> console_;
    std::unique_ptr<SleepInhibitor> sleepInhibitor_;
};

} // namespace zt
