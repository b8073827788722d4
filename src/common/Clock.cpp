#include "Clock.h"

#include <chrono>
#include <poll.h>
#include <thread>

namespace zt {

std::int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int PollMs(pollfd* fds, unsigned long count, int timeoutMs)
{
    return ::poll(fds, nfds_t(count), timeoutMs);
}

} // namespace zt
