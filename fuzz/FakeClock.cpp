// The core's monotonic clock for the fuzz targets (linked in place of
// src/common/Clock.cpp; the time of day stays the core's): monotonic time
// plus an offset, and sleeps that move the offset instead of blocking, so
// that pauses and time-outs of the code under test cost no real time.
#include "FuzzSupport.h"
#include "common/Clock.h"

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

namespace fuzz {
void AdvanceClock(int ms)
{
    if (ms > 0)
        offsetMs += ms;
}
} // namespace fuzz

} // namespace zt
