#include "common/AutoResetEvent.h"

#include "common/Clock.h"
#include "common/SysCallCount.h"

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
        CountSysCall(SysCall::EventWrite);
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
    for (;;) {
        CountSysCall(SysCall::EventRead);
        if (::read(fd_, &count, sizeof count) >= 0 || errno != EINTR)
            break;
    }
}

bool AutoResetEvent::wait(int timeoutMs)
{
    ready_.clear();
    if (fd_ < 0) {
        SleepMs(timeoutMs);
        return false;
    }

    // The poll set is kept between waits: a wait per datagram must not
    // build it again each time.
    if (fds_.size() != sources_.size() + 1) {
        fds_.clear();
        fds_.push_back({fd_, POLLIN, 0});
        for (int source : sources_)
            fds_.push_back({source, POLLIN, 0});
    }

    const std::int64_t deadline = NowMs() + std::max(timeoutMs, 0);
    for (;;) {
        int remaining = -1;
        if (timeoutMs >= 0)
            remaining = static_cast<int>(std::max<std::int64_t>(deadline - NowMs(), 0));
        CountSysCall(SysCall::EventWait);
        const int ready = PollMs(fds_.data(), fds_.size(), remaining);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (ready == 0)
            return false;

        const bool set = (fds_[0].revents & POLLIN) != 0;
        for (std::size_t i = 1; i < fds_.size(); ++i) {
            const short revents = fds_[i].revents;
            if (revents & POLLNVAL)
                fds_[i].fd = -1; // closed under us: leave it out from now on
            else if (revents & (POLLIN | POLLERR | POLLHUP))
                ready_.push_back(fds_[i].fd);
        }
        // One wake-up, whichever way it came; the event itself is read only
        // when it was set, not when a source woke the wait.
        if (set)
            reset();
        if (set || !ready_.empty())
            return true;
        // Only descriptors that are gone answered: wait on for the rest.
    }
}

bool AutoResetEvent::sourceReady(int fd) const
{
    return fd >= 0 && std::find(ready_.begin(), ready_.end(), fd) != ready_.end();
}

void AutoResetEvent::addReadSource(int fd)
{
    if (fd < 0)
        return;
    if (std::find(sources_.begin(), sources_.end(), fd) == sources_.end())
        sources_.push_back(fd);
    fds_.clear(); // a descriptor number given again is a new descriptor: poll it afresh
}

void AutoResetEvent::removeReadSource(int fd)
{
    sources_.erase(std::remove(sources_.begin(), sources_.end(), fd), sources_.end());
    ready_.erase(std::remove(ready_.begin(), ready_.end(), fd), ready_.end());
    fds_.clear();
}

} // namespace zt
