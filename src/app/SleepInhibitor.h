// Keeps the machine from suspending while a job writes to the box: a box
// whose flash is being erased or programmed when the laptop goes to sleep
// does not start again.
//
// The lock is a systemd-logind inhibitor ("sleep:idle", mode "block"):
// logind hands out a file descriptor and holds the lock for as long as that
// descriptor is open.  Where there is no system bus or no logind, jobs run
// without it; that is logged once per process (level 1).
#pragma once
#include <QString>

namespace zt {

class SleepInhibitor {
public:
    // Longest wait for the bus's answer.  The call runs on the window
    // thread and lets no events in, so it must be short.
    static constexpr int CallTimeoutMs = 2000;

    // callTimeoutMs: the longest wait for the bus (a test on a loaded
    // machine may allow more).
    explicit SleepInhibitor(int callTimeoutMs = CallTimeoutMs) : timeoutMs_(callTimeoutMs) {}
    ~SleepInhibitor();  // releases
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Asks logind to block sleep and idle suspension; `what` is the reason
    // shown to the user (e.g. "Flashing the box").  True when the lock is
    // held, also when it was held already (the first reason stays).  The
    // system bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the
    // standard one; it is looked up on every call.
    bool Acquire(const QString& what);
    // Lets the lock go; nothing happens when none is held.
    void Release();
    bool Held() const { return fd_ >= 0; }

    // Holds the lock for a scope (a job's duration).  Releases at the end
    // only what it took itself, so that guards nest.
    class Hold {
    public:
        Hold(SleepInhibitor& inhibitor, const QString& what);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // This guard acquired the lock (false when it was held already or
        // could not be had).
        bool Took() const { return took_; }

    private:
        SleepInhibitor& inhibitor_;
        bool took_ = false;
    };

    // For tests: the next failure is logged again.
    static void ForgetLoggedFailure();

private:
    int timeoutMs_;
    int fd_ = -1;
};

} // namespace zt
