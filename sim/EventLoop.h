// A single-threaded poll loop with timers.  Handlers may run nested loops
// (runUntil) to wait for an answer while input keeps being processed, the
// way the box's loader waits for the PC's acknowledgements.
#pragma once
#include <cstdint>
#include <functional>
#include <map>

namespace boxsim {

// Milliseconds and microseconds on the monotonic clock.
std::int64_t MonoMs();
std::int64_t MonoUs();

class EventLoop {
public:
    using FdHandler = std::function<void(short revents)>;
    using TimerId = int;

    // Watches fd for the poll events given; the handler gets the revents.
    // Watching an fd again replaces its handler.
    void watch(int fd, short events, FdHandler handler);
    void setEvents(int fd, short events);
    void unwatch(int fd);
    bool watching(int fd) const { return fds_.count(fd) != 0; }

    // One-shot and repeating timers; ids are never 0.
    TimerId after(int ms, std::function<void()> fn);
    TimerId every(int ms, std::function<void()> fn);
    // Cancels the timer (if any) and sets id to 0.
    void cancel(TimerId& id);

    // One round: waits up to maxWaitMs for input or a timer, then runs the
    // handlers that are due.
    void runOnce(int maxWaitMs);

    // Runs rounds until done() holds, timeoutMs passed (negative: no limit)
    // or an interruption was requested; returns done().
    bool runUntil(const std::function<bool()>& done, int timeoutMs);
    // Waits ms milliseconds while processing input; false when interrupted.
    bool sleep(int ms);

    // An interruption ends every runUntil at once (power cycle, shutdown);
    // the top level clears it when it has acted on it.
    void interrupt() { interrupted_ = true; }
    void clearInterrupt() { interrupted_ = false; }
    bool interrupted() const { return interrupted_; }

    void quit()
    {
        quit_ = true;
        interrupted_ = true;
    }
    bool quitting() const { return quit_; }

private:
    struct Watch {
        short events;
        FdHandler handler;
        std::uint64_t generation;
    };
    struct Timer {
        std::int64_t dueMs;
        int intervalMs; // 0 = one-shot
        std::function<void()> fn;
        bool running = false;
    };

    std::map<int, Watch> fds_;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
    std::uint64_t nextGeneration_ = 1;
    bool interrupted_ = false;
    bool quit_ = false;

    TimerId addTimer(int ms, int interval, std::function<void()> fn);
    void runDueTimers();
};

} // namespace boxsim
