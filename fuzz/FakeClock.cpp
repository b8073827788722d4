// The core's clock for the fuzz targets (linked in place of
// src/common/Clock.cpp): monotonic time plus an offset, and sleeps that
// move the offset instead of blocking, so that pauses and time-outs of the
// code under test cost no real time.
#include "FuzzSupport.h"
#include "common/Clock.h"

#include <QTime>
#include <chrono>

namespace zt {

namespace {
std::int64_t offsetMs = 0;
}

std::int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + offsetMs;
}

void SleepMs(int ms)
{
    if (ms > 0)
        offsetMs += ms;
}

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

namespace fuzz {
void AdvanceClock(int ms)
{
    if (ms > 0)
        offsetMs += ms;
}
} // namespace fuzz

} // namespace zt
