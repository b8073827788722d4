// The session as its jobs see it: the box's link and protocol state, its
// record and loaders, the connection and abort state, the output and the
// questions, the files a job must not write over, and the slot of the job
// that runs.  BoxSession implements it; the jobs include this header and
// never the session's own.
#pragma once
#include "session/FileDialog.h"
#include "session/JobFacts.h"
#include "session/KeptFiles.h"
#include "session/SessionFrontEnd.h"

#include <QString>
#include <QStringList>
#include <cstdint>

namespace zt {

class ComPort;
class LoaderSet;
class RunningJob;
class SleepInhibitor;
class TcpClient;
struct TBoxInfo;
struct qx_context;

// What the front end chooses before Connect.
struct SessionSettings {
    QString port;                 // the serial port's path
    bool useNet = false;          // the service protocol over UDP, the HTTP upload over TCP
    QString pcIp;                 // the PC's address the box talks to
    QString boxIp;                // the address the box gets
    bool recoverBadSectors = false;
    bool backupFirst = false;     // Flash backs the firmware area up first (models that offer Backup)
    bool changedOnly = false;     // Flash writes only the erase blocks that differ (Command::FlashChanged)
    QStringList localAddresses;   // the PC's IPv4 addresses (a valid pcIp is one of them)
};


class JobSession {
public:
    virtual ~JobSession() = default;

    // ---- the box, its link and the service protocol ----
    virtual const SessionSettings& settings() const = 0;
    // The model whose loader and parameters boxInfo() holds ("" when none).
    virtual const QString& boxModel() const = 0;
    virtual TBoxInfo& boxInfo() = 0;
    virtual const TBoxInfo& boxInfo() const = 0;
    virtual bool offers(Command command) const = 0;
    virtual qx_context& qx() = 0;
    virtual ComPort& comPort() = 0;
    virtual TcpClient& tcp() = 0;
    // The loader images and constants of the run.
    virtual const LoaderSet& loaders() const = 0;
    virtual SleepInhibitor& sleepInhibitor() = 0;
    // The serial port reported line errors (the console's own words).
    virtual void ComPortError(int errors) = 0;

    // ---- the connection, the abort and the end ----
    virtual bool connected() const = 0;
    virtual bool ready() const = 0;
    virtual SessionState state() const = 0;
    // Advanced by every Disconnect: work that began in an older generation
    // belongs to a connection that is gone.
    virtual std::uint32_t connectionGeneration() const = 0;
    // The connection current at `generation` still stands and nobody has
    // asked for an abort.
    virtual bool stillConnected(std::uint32_t generation) const = 0;
    virtual void Disconnect() = 0;
    // The user stopped the running job (Cancel or Disconnect) and the step
    // it was in; a job clears it when it begins.
    virtual bool userStopped() const = 0;
    virtual const QString& userStopStep() const = 0;
    virtual void clearUserStop() = 0;
    // The running job stops because the user asked (Disconnect as an
    // abort): the step it is in is noted, as Disconnect notes it.
    virtual void noteUserStop() = 0;
    // Asks the session to end.
    virtual void Terminate() = 0;
    virtual bool terminated() const = 0;
    // The session is to end once its running job has unwound: the job
    // shows no error box.
    virtual bool endRequested() const = 0;
    // Who or what the next Disconnect during a job is, for the job's
    // summary; empty: the user, as the Connect button.
    virtual void setAbortCause(const QString& cause) = 0;
    virtual QString abortCause() const = 0;

    // ---- the front end's events while a job waits ----
    virtual void doEvents() = 0;
    virtual void doEvents(int passes) = 0;
    // One pass when one is due: for steps that pump after every small piece
    // of work, such as each upload block.
    virtual void doEventsIfDue() = 0;

    // ---- the box's silence ----
    // The box sent something: now, or at a clock time just read (NowMs()).
    virtual void noteBoxActivity() = 0;
    virtual void noteBoxActivity(std::int64_t nowMs) = 0;
    virtual std::int64_t lastBoxActivityMs() const = 0;
    virtual int silenceNoticeMs() const = 0;
    // How long the box has been silent at nowMs, without the time the
    // session waited for the user meanwhile.
    virtual std::int64_t boxSilenceMs(std::int64_t nowMs) const = 0;
    // A message box, a question or a file dialog waits for the user now.
    virtual bool waitingForUser() const = 0;

    // ---- output ----
    virtual SessionFrontEnd& frontEnd() = 0;
    virtual void SetStatus(const QString& text) = 0;    // status text only
    virtual void StepLine(const QString& text) = 0;     // status text and a timed log line
    virtual void MemoAddLine(const QString& text) = 0;  // a line of its own in the log
    virtual const QString& statusText() const = 0;
    virtual void SetFigures(const QString& text) = 0;
    virtual void SetProgress(int position) = 0;
    virtual void SetProgressRange(int min, int max) = 0;
    virtual int progressMin() const = 0;
    virtual int progressMax() const = 0;
    virtual void Repaint() = 0;
    // The commands may be used (true) or not (false).
    virtual void EnableButtons(bool enable) = 0;

    // ---- questions and files ----
    virtual MsgResult MessageBox(MsgType type, const QString& text, MsgButtons buttons = MsgButtons::Ok) = 0;
    virtual QString OpenFile(const TFileDialog& dialog) = 0;
    virtual QString SaveFile(const TFileDialog& dialog) = 0;
    // The dialogs of the image to flash and of the backup file.
    virtual TFileDialog& imageDialog() = 0;
    virtual TFileDialog& backupDialog() = 0;
    // The files a backup must not land on.
    virtual KeptFiles keptFiles() const = 0;
    // Files the running job works with besides; the job takes its own out
    // again.
    virtual KeptFiles& jobKeptFiles() = 0;

    // ---- the job that runs, and what its record keeps ----
    virtual RunningJob* runningJob() const = 0;
    bool jobRunning() const { return runningJob() != nullptr; }
    virtual void jobStarted(RunningJob* job) = 0;
    // The slot is emptied only when it holds this job.
    virtual void jobEnded(RunningJob* job) = 0;
    // The box as the session knows it now.
    virtual BoxFacts describeBox() const = 0;
    virtual void setLastJob(const JobFacts& facts) = 0;
};

} // namespace zt
