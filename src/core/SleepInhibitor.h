// Keeps the machine from suspending while a job writes to the box: a box
// whose flash is being erased or programmed when the laptop goes to sleep
// does not start again.
//
// The lock is a systemd-logind inhibitor ("sleep:idle", mode "block"):
// logind hands out a file descriptor and holds the lock for as long as that
// descriptor is open.  Where there is no system bus or no logind, jobs run
// without it; that is logged once per process (level 1).
#pragma once
#include <QObject>
#include <QString>

namespace zt {

class SleepInhibitor {
public:
    // Longest wait for the bus's answer.  The window does not wait for it:
    // the job runs meanwhile.
    static constexpr int CallTimeoutMs = 2000;

    // callTimeoutMs: the longest wait for the bus (a test on a loaded
    // machine may allow more).
    explicit SleepInhibitor(int callTimeoutMs = CallTimeoutMs) : timeoutMs_(callTimeoutMs) {}
    ~SleepInhibitor();  // releases
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Asks logind to block sleep and idle suspension; `what` is the reason
    // shown to the user (e.g. "Flashing the box").  Returns at once: the
    // lock is held from the moment logind's answer is handled (window
    // events run) until Release.  Nothing new is asked while the lock is
    // held or asked for already (the first reason stays).  The system bus
    // is the one DBUS_SYSTEM_BUS_ADDRESS names, else the standard one; it
    // is looked up on every request.
    void Acquire(const QString& what);
    // Lets the lock go; an answer still to come is let go as it arrives.
    // Nothing happens when there is neither.
    void Release();
    bool Held() const { return fd_ >= 0; }
    // A request is waiting for its answer.
    bool Pending() const { return !pendingName_.isEmpty(); }

    // Holds the lock for a scope (a job's duration).  Releases at the end
    // only what it asked for itself, so that guards nest.
    class Hold {
    public:
        Hold(SleepInhibitor& inhibitor, const QString& what);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // This guard asked for the lock (false when it was held or asked
        // for already).
        bool Took() const { return took_; }

    private:
        SleepInhibitor& inhibitor_;
        bool took_ = false;
    };

    // For tests: the next failure is logged again.
    static void ForgetLoggedFailure();

private:
    void inhibit(const QString& what);
    // The request ended: the lock's descriptor, or -1 and why not.
    void finish(int fd, const QString& why);

    int timeoutMs_;
    int fd_ = -1;
    bool wanted_ = false;   // Acquire since the last Release
    QString pendingName_;   // the request's bus connection while it waits
    qint64 deadline_ = 0;   // when the request gives up (ms since the epoch)
    QObject context_;       // owns the calls' watchers: none outlives this
};

} // namespace zt
