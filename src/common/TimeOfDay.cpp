// The time of day for log lines (Clock.h).  Apart from the monotonic clock
// in Clock.cpp, so that a harness can put a clock of its own in place of
// that one and keep these.
#include "Clock.h"

#include <QTime>

namespace zt {

QString TimeOfDayMs()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
}

QString LongTime()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
}

QString TimedLine(const QString& text)
{
    return LongTime() + u' ' + text;
}

} // namespace zt
