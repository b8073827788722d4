#include "common/AutoResetEvent.h"

#include "common/Clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zt {

AutoResetEvent::AutoResetEvent(const QString& name)
    : name_(name)
{
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

AutoResetEvent::~AutoResetEvent()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool AutoResetEvent::set()
{
    if (fd_ < 0)
        return false;
    const std::uint64_t one = 1;
    for (;;) {
        const ssize_t n = ::write(fd_, &one, sizeof one);
        if (n == static_cast<ssize_t>(sizeof one))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN: the counter is at its maximum, so the event is signalled.
        return n < 0 && errno == EAGAIN;
    }
}

void AutoResetEvent::reset()
{
    if (fd_ < 0)
        return;
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool AutoResetEvent::wait(int timeoutMs)
{
    if (fd_ < 0) {
        SleepMs(timeoutMs);
        return false;
    }

    std::vector<pollfd> fds;
    fds.reserve(sources_.size() + 1);
    fds.push_back({fd_, POLLIN, 0});
    for (int source : sources_)
        fds.push_back({source, POLLIN, 0});

    const std::int64_t deadline = NowMs() + std::max(timeoutMs, 0);
    for (;;) {
        int remaining = -1;
        if (timeoutMs >= 0)
            remaining = static_cast<int>(std::max<std::int64_t>(deadline - NowMs(), 0));
        const int ready = ::poll(fds.data(), fds.size(), remaining);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (ready == 0)
            return false;

        bool signalled = (fds[0].revents & POLLIN) != 0;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            const short revents = fds[i].revents;
            if (revents & POLLNVAL)
                fds[i].fd = -1; // closed under us: leave it out from now on
            else if (revents & (POLLIN | POLLERR | POLLHUP))
                signalled = true;
        }
        if (signalled) {
            reset(); // one wake-up, whichever way it came
            return true;
        }
        // Only descriptors that are gone answered: wait on for the rest.
    }
}

void AutoResetEvent::addReadSource(int fd)
{
    if (fd < 0)
        return;
    if (std::find(sources_.begin(), sources_.end(), fd) == sources_.end())
        sources_.push_back(fd);
}

void AutoResetEvent::removeReadSource(int fd)
{
    sources_.erase(std::remove(sources_.begin(), sources_.end(), fd), sources_.end());
}

} // namespace zt
