// The front end of zentaro-cli: a box session's front end on a terminal.  The log
// goes to standard error (and the --log file); steps, progress, message
// boxes and the result go to the human stream (standard output, or standard
// error with --json) and, with --json, as one JSON object per line to
// standard output.  Confirmations are answered by the options or asked on
// the terminal.
#pragma once
#include "BoxDisplay.h"
#include "CliOptions.h"
#include "core/session/SessionFrontEnd.h"
#include "core/jobs/SafeFile.h"
#include "LogFile.h"

#include <QFile>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

namespace zt {
class BoxSession;
}

namespace zt::cli {

struct TerminalStreams {
    FILE* out = stdout;
    FILE* err = stderr;
    bool outTty = false;   // standard output is a terminal
    bool errTty = false;
    bool inTty = false;    // standard input is a terminal: questions can be asked
    int inFd = 0;
    // Read end of the signal pipe: a question being asked ends when it is
    // readable (the user pressed Ctrl-C).
    int interruptFd = -1;
};

class TerminalSurfaces : public BoxDisplay {
public:
    // Non-terminal output shows at most one progress line this often, the
    // first this long after its step began.
    static constexpr int PlainProgressEveryMs = 5000;
    // JSON progress events come at most this often (and at a step's end).
    static constexpr int JsonProgressEveryMs = 250;

    TerminalSurfaces(const CliOptions& options, TerminalStreams streams);
    ~TerminalSurfaces() override;

    void setHttpModel(bool http) override { http_ = http; }
    // For tests: another interval between progress lines without a terminal.
    void setPlainProgressInterval(int ms) { plainProgressEveryMs_ = ms; }
    // Opens the --log file, which must not be one of the kept files (the
    // image, the backup, the port); false with *error when it cannot or
    // must not be written.
    bool openLog(const QString& path, const KeptFiles& kept, QString* error);
    // Runs after every change the core shows (the waits check their ends).
    std::function<void()> onChange;
    // The path the file dialogs answer with: the command's argument unless
    // set (an image opened by a name that is not valid UTF-8).
    void setFileArgument(const QString& path) { fileArgument_ = path; }
    QString fileArgument() const;

    // ---- what happened ----
    bool ready() const { return ready_; }
    const QString& model() const { return model_; }
    bool networked() const { return networked_; }
    QString mode() const;
    bool jobFinishedSeen() const { return jobFinished_; }
    JobOutcome outcome() const { return outcome_; }
    const QString& detail() const { return detail_; }
    // The job did not succeed after it had begun to change the box's flash.
    bool flashChanged() const { return flashChanged_; }
    bool terminated() const { return terminated_; }
    void forgetReady() { ready_ = false; }
    // A question was asked that nobody could answer.
    bool unansweredQuestion() const override { return unanswered_; }
    // The text of the last error box.
    const QString& lastError() const { return lastError_; }
    // Why the attach stopped before it could talk to the box; empty while
    // it has not.
    const QString& attachFailure() const { return attachFailure_; }

    // ---- the front end's own output ----
    // A line for the user (the human stream).
    void say(const QString& text);
    // A line that is the program's own complaint (standard error, always).
    void complain(const QString& text) override;
    // The JSON event, when --json is on.
    void emitJson(const QJsonObject& event);
    // The last line: the command's outcome, for people and for scripts.
    void result(int status, const QString& outcome, const QString& detail, const QJsonObject& extra = {});
    // Ends the progress line so that what follows starts on a line of its own.
    void endProgressLine();

    // ---- SessionFrontEnd ----
    void logAppend(const QString& text) override;
    void logCleared() override;
    void statusChanged(const QString&) override { changed(); }
    void progressChanged(int, int, int) override { changed(); }
    void figuresChanged(const QString&) override { changed(); }
    void boxTypeChanged(const QString&) override { changed(); }
    void stateChanged(SessionState) override { changed(); }
    void commandsChanged(bool) override { changed(); }
    void flashCommandChanged(bool) override { changed(); }
    void repaint() override;
    void processMessages() override;
    bool processPendingMessages() override;
    void message(MsgType type, const QString& text) override { messageBox(type, text, MsgButtons::Ok); }
    MsgResult ask(MsgType type, const QString& text) override { return messageBox(type, text, MsgButtons::YesNo); }
    QString openFile(const TFileDialog& dialog) override;
    QString saveFile(const TFileDialog& dialog) override;
    void ended() override;
    void boxReady(const QString& model, bool networked) override;
    void attachFailed(const QString& reason) override;
    void jobStarted(const QString& name) override;
    void imageChecked(const QString& name, qint64 size, const QString& kind, quint32 value) override;
    void progress(int position, int maximum, const QString& text, const QString& figures) override;
    void flashLeftChanged(const QString& name) override;
    void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) override;
    void verified(const VerifyReport& report) override;

    // What the verify job found (nullopt: it found nothing).
    const std::optional<VerifyReport>& verifyReport() const { return verifyReport_; }
    void changedBlocks(const ChangedBlocksReport& report) override;
    // What a flash of only changed blocks found and sent (nullopt: none ran).
    const std::optional<ChangedBlocksReport>& changedBlocksReport() const { return changedReport_; }

    // A message box or a question, as message() and ask() show them.
    MsgResult messageBox(MsgType type, const QString& text, MsgButtons buttons);

private:
    void writeHuman(const QString& text);
    void writeLog(const QString& text);
    void step(const QString& text);
    void drawProgress();
    void clearProgressLine();
    MsgResult answer(const QString& question);
    MsgResult askOnTerminal(const QString& question);
    int terminalColumns() const;
    void changed();

    const CliOptions& options_;
    QString fileArgument_;
    TerminalStreams io_;
    FILE* human_;
    bool humanTty_;
    bool http_ = false; // the ready box is an HTTP model
    LogFile log_;
    bool logAtLineStart_ = true;
    const QStringList notice_;   // the loaders' notice lines
    QStringList noticeShown_;    // those shown

    // The step and progress shown.
    QString step_;
    int position_ = 0;
    int maximum_ = 0;
    QString figures_;
    bool lineShown_ = false;          // a progress line is on the terminal
    // The result has been written: it is the last line, nothing of the
    // steps or the progress follows it (the Disconnect behind it resets
    // the bar).
    bool resultShown_ = false;
    std::int64_t lastPlainProgress_ = 0;
    int plainProgressEveryMs_ = PlainProgressEveryMs;
    std::int64_t lastJsonProgress_ = -1;
    int lastJsonPosition_ = -1;
    int lastJsonMaximum_ = -1;
    bool jobRunning_ = false;

    bool ready_ = false;
    QString model_;
    bool networked_ = false;
    bool jobFinished_ = false;
    JobOutcome outcome_ = JobOutcome::Cancelled;
    QString detail_;
    bool flashChanged_ = false;
    bool terminated_ = false;
    bool unanswered_ = false;
    QString lastError_;
    QString attachFailure_;
    std::optional<VerifyReport> verifyReport_;
    std::optional<ChangedBlocksReport> changedReport_;
};

} // namespace zt::cli
