// The output of zentaro-cli when it runs one command on several boxes at
// once.  Each box is named by its serial port; its session reports what
// happens (ready with model and mode, step text, progress with rate text,
// log text, message boxes, the result) and the display shows it:
//
// - on a terminal, a compact table, one row per box (port, model, step,
//   percent, rate, result), redrawn in place at most every RedrawEveryMs
//   and at every result, by moving the cursor up over the rows it drew
//   (the screen above them is left alone); log lines and messages are
//   written above the table, which is drawn again below them.  A terminal
//   narrower than the table cuts the step column first, then the rate.
// - otherwise, plain lines prefixed by the port ("[/dev/ttyUSB0] ..."),
//   progress lines thinned per box as the single box's are (at most one a
//   PlainProgressEveryMs, the first that long after its step began);
// - with --json, every event as the single box's JSON objects with a
//   "port" field, each box's result, and a last "summary" object; the
//   people's output then goes to standard error.
//
// finish() writes a summary line per box ("<port>: <model> <command>
// <outcome>: <detail>") and gives the run's exit status: 0 only when every
// box succeeded, else the highest status of the boxes (130 when the user
// interrupted the run).
//
// Threads: the display belongs to the thread that made it (the main
// thread) and changes only there.  Its event slots may be called from any
// thread (a session's own): a call from another thread is posted to the
// display's thread as a queued call, and the calls of one thread keep
// their order.  finish() and the queries are for the display's thread.
#pragma once
#include "CliOptions.h"
#include "TerminalSurfaces.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace zt::cli {

// The run's exit status from the boxes' statuses: 0 when every box ended
// with 0, else ExitAborted when the user interrupted the run, else the
// highest status.
int CombinedExitStatus(const std::vector<int>& statuses, bool interrupted);

class MultiBoxDisplay : public QObject {
    Q_OBJECT
public:
    // The table is drawn at most this often (and at every result).
    static constexpr int RedrawEveryMs = 100;
    static constexpr int PlainProgressEveryMs = TerminalSurfaces::PlainProgressEveryMs;
    static constexpr int JsonProgressEveryMs = TerminalSurfaces::JsonProgressEveryMs;

    // The boxes' ports in the plan's order (the table's rows).
    MultiBoxDisplay(const CliOptions& options, TerminalStreams streams, const QStringList& ports,
                    QObject* parent = nullptr);
    ~MultiBoxDisplay() override;

    // For tests: the clock (milliseconds) and the plain progress interval.
    void setClock(std::function<std::int64_t()> nowMs);
    void setPlainProgressInterval(int ms) { plainProgressEveryMs_ = ms; }

    // Whether the table is shown (the people's stream is a terminal).
    bool table() const { return table_; }
    // Every box has its result.
    bool allFinished() const;
    // The summary per box and the exit status; a box without a result by
    // then counts as failed (aborted when interrupted).  Events after it
    // are not shown; a second call gives the same status.
    int finish(bool interrupted);

public slots:
    void boxReady(const QString& port, const QString& model, const QString& mode, bool networked);
    void jobStarted(const QString& port, const QString& name);
    // The box's job did not succeed after it had begun to change the box's
    // flash: its result says that the box needs a new flash.
    void flashChanged(const QString& port);
    // The image a flash job will write, with its checksum (JSON only).
    void imageChecked(const QString& port, const QString& name, qint64 size, const QString& kind, quint32 value);
    void step(const QString& port, const QString& text);
    void progress(const QString& port, int position, int maximum, const QString& rate);
    // Log text as the session writes it: parts of lines are kept until
    // their line is whole.
    void logText(const QString& port, const QString& text);
    // A message box: kind "error", "warning", "information" or
    // "confirmation"; answer "yes" or "no" for a question, else empty.
    void message(const QString& port, const QString& kind, const QString& text, const QString& answer = QString());
    // The box's end: outcome as the single box's result says it
    // ("succeeded", "failed", "not-ready", ...), its exit status, why.
    void result(const QString& port, const QString& outcome, int status, const QString& detail);

signals:
    // The last box's result came.
    void finishedAll();

private:
    struct Box {
        QString port;
        bool ready = false;
        QString model;
        QString mode;
        bool networked = false;
        QString step;
        int position = 0;
        int maximum = 0;
        QString rate;
        std::int64_t lastPlainProgress = 0;
        std::int64_t lastJsonProgress = -1;
        int lastJsonPosition = -1;
        int lastJsonMaximum = -1;
        QString partialLog;
        bool finished = false;
        QString outcome;
        int status = 0;
        QString detail;
        bool flashChanged = false;
    };

    // Posts the call to the display's thread when made from another one.
    bool elsewhere(std::function<void()> call);
    Box& box(const QString& port);
    std::int64_t now() const;

    void emitJson(QJsonObject event, const Box& box);
    void emitJson(const QJsonObject& event);
    // A line for people, prefixed by the port without the table.
    void say(const Box& box, const QString& text);
    // Whole lines (each ending in '\n') to a stream; above the table when
    // the table is on the same terminal.
    void writeLines(FILE* stream, const QString& lines);
    bool isTerminal(FILE* stream) const;
    void takeResult(Box& box, const QString& outcome, int status, const QString& detail);

    void scheduleDraw();
    void draw();
    QStringList rows(int columns) const;
    int terminalColumns() const;

    const CliOptions& options_;
    TerminalStreams io_;
    FILE* human_;
    bool table_;
    std::vector<Box> boxes_;
    std::function<std::int64_t()> now_;
    int plainProgressEveryMs_ = PlainProgressEveryMs;
    QStringList notice_;       // the loaders' notice lines
    QStringList noticeShown_;  // those shown

    // Lines for the table's terminal, shown above it at its next drawing.
    std::vector<std::pair<FILE*, QString>> pending_;
    int drawnRows_ = 0;
    std::int64_t lastDraw_ = -1;
    bool dirty_ = false;
    QTimer drawTimer_;
    bool finished_ = false;
    int status_ = ExitOk;
};

} // namespace zt::cli
