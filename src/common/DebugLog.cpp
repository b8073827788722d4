#include "DebugLog.h"

#include "Clock.h"

namespace zt {

thread_local int DebugLevel = 0;

namespace {
LogSink& sink()
{
    thread_local LogSink s;
    return s;
}
} // namespace

void SetDebugLogSink(LogSink s)
{
    sink() = std::move(s);
}

LogSink SwapDebugLogSink(LogSink s)
{
    LogSink previous = std::move(sink());
    sink() = std::move(s);
    return previous;
}

void DebugLog(int level, const QString& text, bool lineBreak)
{
    if (level > DebugLevel)
        return;
    QString line = text;
    if (line.startsWith(QLatin1String("server:")) || line.startsWith(QLatin1String("client")))
        line = TimeOfDayMs() + u' ' + line;
    if (line == QLatin1String("\r"))
        line = QStringLiteral("\r\n");
    if (line == QLatin1String("\n"))
        return;
    if (lineBreak)
        line += QLatin1String("\r\n");
    if (sink())
        sink()(line);
}

} // namespace zt
