// The core's monotonic clock for the fuzz targets (linked in place of
// src/common/Clock.cpp; the time of day stays the core's): monotonic time
// plus an offset, sleeps that move the offset instead of blocking, and
// waits on descriptors that let the target's box act first and then, when
// nothing is ready, move the offset to their time-out and return at once;
// so that pauses and time-outs of the code under test cost no real time.
#include "FuzzSupport.h"
#include "common/Clock.h"

#include <ctime>
#include <poll.h>

namespace zt {

namespace {
std::int64_t offsetMs = 0;
std::function<bool()> boxTurn;
// How long a wait gives the kernel to hand over what the box has just
// written (the socket line has it at once; the loopback connection mostly
// does, but may leave it to the kernel's network worker under load): real
// milliseconds, spent only when something is on its way.
constexpr int DeliveryMs = 20;
} // namespace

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

int PollMs(pollfd* fds, unsigned long count, int timeoutMs)
{
    for (;;) {
        const bool sent = timeoutMs != 0 && boxTurn && boxTurn();
        // What the box wrote can only make a descriptor readable: a wait
        // for room to write is not given the time.
        bool reading = false;
        for (unsigned long i = 0; i < count; ++i)
            reading = reading || (fds[i].events & POLLIN) != 0;
        const int ready = ::poll(fds, nfds_t(count), sent && reading ? DeliveryMs : 0);
        if (ready != 0 || timeoutMs == 0)
            return ready;
        if (timeoutMs > 0) {
            offsetMs += timeoutMs;
            return 0;
        }
        // No limit: the box's next turn, a millisecond of real time later
        // (nothing in the targets waits that way on the window thread).
        const int later = ::poll(fds, nfds_t(count), 1);
        if (later != 0)
            return later;
        offsetMs += 1;
    }
}

namespace fuzz {
void AdvanceClock(int ms)
{
    if (ms > 0)
        offsetMs += ms;
}

void SetBoxTurn(std::function<bool()> turn)
{
    boxTurn = std::move(turn);
}
} // namespace fuzz

} // namespace zt
