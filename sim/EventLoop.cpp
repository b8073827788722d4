#include "sim/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <vector>

namespace boxsim {

std::int64_t MonoUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

std::int64_t MonoMs()
{
    return MonoUs() / 1000;
}

void EventLoop::watch(int fd, short events, FdHandler handler)
{
    fds_[fd] = Watch{events, std::move(handler), nextGeneration_++};
}

void EventLoop::setEvents(int fd, short events)
{
    auto it = fds_.find(fd);
    if (it != fds_.end())
        it->second.events = events;
}

void EventLoop::unwatch(int fd)
{
    fds_.erase(fd);
}

EventLoop::TimerId EventLoop::addTimer(int ms, int interval, std::function<void()> fn)
{
    const TimerId id = nextTimer_++;
    timers_[id] = Timer{MonoMs() + std::max(ms, 0), interval, std::move(fn)};
    return id;
}

EventLoop::TimerId EventLoop::after(int ms, std::function<void()> fn)
{
    return addTimer(ms, 0, std::move(fn));
}

EventLoop::TimerId EventLoop::every(int ms, std::function<void()> fn)
{
    return addTimer(ms, std::max(ms, 1), std::move(fn));
}

void EventLoop::cancel(TimerId& id)
{
    if (id != 0)
        timers_.erase(id);
    id = 0;
}

void EventLoop::runDueTimers()
{
    const std::int64_t now = MonoMs();
    std::vector<TimerId> due;
    for (const auto& [id, timer] : timers_) {
        if (timer.dueMs <= now && !timer.running)
            due.push_back(id);
    }
    for (TimerId id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end() || it->second.running)
            continue;
        std::function<void()> fn = it->second.fn;
        if (it->second.intervalMs == 0) {
            timers_.erase(it);
            fn();
        } else {
            it->second.dueMs = now + it->second.intervalMs;
            it->second.running = true;
            fn();
            auto again = timers_.find(id);
            if (again != timers_.end())
                again->second.running = false;
        }
    }
}

void EventLoop::runOnce(int maxWaitMs)
{
    int wait = maxWaitMs;
    const std::int64_t now = MonoMs();
    for (const auto& [id, timer] : timers_) {
        if (!timer.running)
            wait = static_cast<int>(std::min<std::int64_t>(wait, std::max<std::int64_t>(0, timer.dueMs - now)));
    }

    std::vector<pollfd> set;
    std::vector<std::uint64_t> generations;
    for (const auto& [fd, w] : fds_) {
        set.push_back(pollfd{fd, w.events, 0});
        generations.push_back(w.generation);
    }
    const int n = poll(set.data(), set.size(), std::max(wait, 0));
    if (n > 0) {
        for (std::size_t i = 0; i < set.size(); ++i) {
            if (set[i].revents == 0)
                continue;
            auto it = fds_.find(set[i].fd);
            // The fd may have been closed and reused by an earlier handler.
            if (it == fds_.end() || it->second.generation != generations[i])
                continue;
            FdHandler handler = it->second.handler;
            handler(set[i].revents);
        }
    }
    runDueTimers();
}

bool EventLoop::runUntil(const std::function<bool()>& done, int timeoutMs)
{
    const std::int64_t deadline = timeoutMs < 0 ? INT64_MAX : MonoMs() + timeoutMs;
    while (!done()) {
        if (interrupted_)
            return done();
        const std::int64_t left = deadline - MonoMs();
        if (left <= 0)
            return done();
        runOnce(static_cast<int>(std::min<std::int64_t>(left, 50)));
    }
    return true;
}

bool EventLoop::sleep(int ms)
{
    runUntil([] { return false; }, ms);
    return !interrupted_;
}

} // namespace boxsim
