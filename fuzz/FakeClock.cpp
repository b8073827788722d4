// The core's clock for the fuzz targets (linked in place of
// src/common/Clock.cpp): monotonic time plus an offset, and sleeps that
// move the offset instead of blocking, so that pauses and time-outs of the
// code under test cost no real time.
#include "FuzzSupport.h"
#include "common/Clock.h"

#include <QTime>
#include <ctime>

namespace zt {

namespace {
std::int64_t offsetMs = 0;
}

// The coarse monotonic clock: milliseconds are all the core asks for, and
// the framer reads the clock for every byte.
std::int64_t NowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + offsetMs;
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
