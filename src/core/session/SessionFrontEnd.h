// What a box session tells its front end and asks of it: the log text, the
// status text, the progress, the figures and the box type, its state and
// whether its commands may be used, messages and questions, file choices,
// and the pump that lets the front end's events run while a job waits.
// The window's controller implements it with its controls, the command
// line with the terminal.
#pragma once
#include "FileDialog.h"

#include <QString>
#include <QStringList>

namespace zt {

enum class MsgType { Error, Warning, Information, Confirmation };
enum class MsgButtons { Ok, YesNo };
enum class MsgResult { Ok, Yes, No };

// How a job ended.
enum class JobOutcome { Succeeded, Failed, Aborted, Cancelled };

// Where the session stands.
enum class SessionState {
    Disconnected, // no port open
    Connecting,   // the port is open, waiting for the box
    Ready,        // the box is ready for jobs
    JobRunning,   // a job runs
};

// The commands a ready box offers (from its model's flags).
// FlashChanged: Flash of only the blocks that differ, for the models whose
// loader has the flash checksum (Verify) and the erase.
enum class Command { Ping, Erase, Backup, SecondStage, Flash, Verify, FlashChanged };

// What a front end on another thread knows of its session: taken on the
// session's thread when the session reports a change of its state, its
// commands, its box or its job, and told to the front end just before that
// report.  The front end decides its buttons from it, never from the
// session's own members.
struct SessionSnapshot {
    SessionState state = SessionState::Disconnected;
    bool connected = false;   // a port is open (Connect pressed)
    bool linkReady = false;   // the service protocol's link is up
    bool jobRunning = false;
    QString boxModel;         // whose loader the session holds ("" when none)
    QString jobName;          // the running job's ("" when none)
    QString openPort;         // the serial port the connection holds ("" when none)
    unsigned offered = 0;     // bit n: the box offers Command n
    bool offers(Command command) const { return (offered >> static_cast<unsigned>(command)) & 1u; }
};

// What the verify job found: whether the box's flash holds the image and,
// when not, where they first differ.
struct VerifyReport {
    bool matches = false;
    qint64 size = 0;           // bytes compared, from the flash base
    quint32 imageCrc = 0;      // the image's standard CRC-32
    // The first erase block that differs: its address in the box, its
    // offset in the image and its length (-1: they match).
    quint32 blockAddress = 0;
    qint64 blockOffset = -1;
    qint64 blockSize = 0;
    // The first differing byte, once the block was read back (-1: not read).
    qint64 byteOffset = -1;
    int boxByte = -1;
    int imageByte = -1;
};

// What a flash of only the changed blocks found and did: how many of the
// image's erase blocks differed from the box's flash, and what it sent.
struct ChangedBlocksReport {
    qint64 size = 0;          // the image's bytes
    int blocks = 0;           // its erase blocks (the last one may be short)
    int differing = 0;        // of them, those the box did not hold
    int ranges = 0;           // those as ranges of neighbouring blocks
    qint64 bytesSent = 0;     // uploaded into the box's memory
    int crcRequests = 0;      // the box's CRCs the comparison asked for
    bool fellBack = false;    // the check after it failed: the whole image was flashed
};

class SessionFrontEnd {
public:
    virtual ~SessionFrontEnd() = default;

    // ---- output ----
    // The log: raw text with CR LF line breaks, appended at the end.
    virtual void logAppend(const QString& text) = 0;
    virtual void logCleared() = 0;
    // The status text (what the job does now).
    virtual void statusChanged(const QString& text) = 0;
    // The progress: position within min..max.
    virtual void progressChanged(int position, int min, int max) = 0;
    // The figures of the running transfer (rate, time left), "" when none.
    virtual void figuresChanged(const QString& text) = 0;
    // The box type text ("box type: QX110").
    virtual void boxTypeChanged(const QString& text) = 0;
    // The progress moved or its range or the status changed: everything
    // at once for a front end that shows one line.
    virtual void progress(int position, int maximum, const QString& text, const QString& figures) {}
    // Shows what changed now: the work that follows blocks the thread.
    virtual void repaint() = 0;

    // ---- state and commands ----
    virtual void stateChanged(SessionState state) {}
    // The session's commands may be used again (true) or not (false); the
    // front end decides from the session's state which ones it offers.
    virtual void commandsChanged(bool enable) = 0;
    // Only the Flash command is taken (false) or given back (true).
    virtual void flashCommandChanged(bool enable) = 0;
    // The box answers no ping: the ping command is of no use.
    virtual void pingUnavailable() {}
    // The serial port went away while the connection was open (adapter
    // pulled); the log has said so.  A job that runs ends by itself or
    // goes on over the network.
    virtual void portLost(const QString& port) {}

    // ---- messages, questions, files ----
    // An error, warning or information that needs no answer.
    virtual void message(MsgType type, const QString& text) = 0;
    // A question answered Yes or No.
    virtual MsgResult ask(MsgType type, const QString& text) = 0;
    // The chosen path, "" when the user cancelled.
    virtual QString openFile(const TFileDialog& dialog) = 0;
    virtual QString saveFile(const TFileDialog& dialog) = 0;

    // ---- the pump ----
    // Handle every pending event (clicks, received data, paints).
    virtual void processMessages() = 0;
    // One pass over the pending events, saying whether it handled any.  A
    // pass after one that handled nothing finds nothing either.  The
    // default cannot tell and says it did.
    virtual bool processPendingMessages()
    {
        processMessages();
        return true;
    }

    // ---- events ----
    // The session's state as the reports that follow find it (a session on
    // a thread of its own only).
    virtual void sessionChanged(const SessionSnapshot& snapshot) {}
    // The box is ready for jobs: its model, and whether it is reached over
    // the network.
    virtual void boxReady(const QString& model, bool networked) {}
    // Told by a session on a thread of its own just before boxReady: the
    // ready box's model is one of the HTTP (second-stage) models.
    virtual void boxIsHttp(bool http) {}
    // The attach gave up (its UDP port cannot be bound, or the box does not
    // answer the NOP check): no box will become ready on this connection.
    virtual void attachFailed(const QString& reason) {}
    // A job began; name is what it does ("flash", "backup", ...).
    virtual void jobStarted(const QString& name) {}
    // A flash job checked the image it will write, before sending anything:
    // its name, size in bytes and checksum (kind "CRC-32" or "CRC-32/BZIP2").
    virtual void imageChecked(const QString& name, qint64 size, const QString& kind, quint32 value) {}
    // The image to flash looks wrong for the box (doubts, one a line): go
    // on only when the user says so.  A window asks the question (default
    // No); a front end without a user to ask refuses unless told.
    virtual bool imageDoubted(const QString& question, const QStringList& doubts)
    {
        return ask(MsgType::Warning, question) == MsgResult::Yes;
    }
    // A backup of the box (its model) was written to path.
    virtual void backupSaved(const QString& path, const QString& model) {}
    // The verify job compared the box's flash with the image.
    virtual void verified(const VerifyReport& report) {}
    // A flash of only the changed blocks compared the box's flash with the
    // image (again when it ends, with what it sent in the end).
    virtual void changedBlocks(const ChangedBlocksReport& report) {}
    // A job that did not succeed ended after it had begun to change the
    // box's flash (an erase, a copy, a body the box writes): the box needs
    // a new flash.  Told just before jobFinished.
    virtual void flashLeftChanged(const QString& name) {}
    // A job ended; detail is the reason of a failure (the error box's text).
    virtual void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) {}
    // The session has ended (the loader upload was aborted, or the session
    // was asked to end): a front end that is the program ends it.
    virtual void ended() = 0;
};

} // namespace zt
