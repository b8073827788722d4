// The log: everything a thread logs goes to that thread's sink (the box
// session running on it; the main window's memo for the window's thread).
#pragma once
#include <QString>
#include <functional>

namespace zt {

// Verbosity: messages above it are dropped.  0 unless the command line
// raises it.  Each thread has its own: a session sets it on the thread it
// runs on, and a job that silences its packet traces silences only its own.
extern thread_local int DebugLevel;

// Appends raw text (line breaks are CR LF) to the memo.  The sink belongs
// to the calling thread.
using LogSink = std::function<void(const QString& text)>;
void SetDebugLogSink(LogSink sink);
// The same, returning the sink it replaces (to put it back later).
LogSink SwapDebugLogSink(LogSink sink);

// Appends text when level <= DebugLevel.  Texts starting with "server:" or
// "client" get the time of day in front; a lone CR becomes CR LF, a lone LF
// adds nothing; lineBreak ends the line with CR LF.
void DebugLog(int level, const QString& text, bool lineBreak = true);

// Holds DebugLevel at a value for a scope and puts the old value back.
class DebugLevelHold {
public:
    explicit DebugLevelHold(int level) : saved_(DebugLevel) { DebugLevel = level; }
    ~DebugLevelHold() { DebugLevel = saved_; }
    DebugLevelHold(const DebugLevelHold&) = delete;
    DebugLevelHold& operator=(const DebugLevelHold&) = delete;

private:
    int saved_;
};

} // namespace zt
