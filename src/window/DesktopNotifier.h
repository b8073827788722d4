// Tells the user on the desktop that a job has ended while the window was
// not in front: a notification of the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
//
// Where there is no session bus or no notification service, nothing is
// shown; that is logged once per process (level 1) and is no error.
#pragma once
#include <QObject>
#include <QSet>
#include <QString>

namespace zt {

class DesktopNotifier {
public:
    // Longest wait for the bus's answers; nobody waits for them.
    static constexpr int CallTimeoutMs = 5000;

    explicit DesktopNotifier(int callTimeoutMs = CallTimeoutMs) : timeoutMs_(callTimeoutMs) {}
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Sends one notification and returns at once; the bus's answers are
    // handled as window events run.  The session bus is the one
    // DBUS_SESSION_BUS_ADDRESS names, else $XDG_RUNTIME_DIR/bus when it
    // exists; it is looked up on every call.  An urgent notification (a
    // failure) asks to stay until the user has seen it.
    void Notify(const QString& summary, const QString& body, bool urgent = false);
    // Notifications still waiting for the service's answer.
    int Pending() const { return int(pending_.size()); }

    // For tests: the next failure is logged again.
    static void ForgetLoggedFailure();

private:
    void finish(const QString& name, const QString& why);

    int timeoutMs_;
    QSet<QString> pending_;  // the bus connections of notifications under way
    QObject context_;        // owns the calls' watchers: none outlives this
};

} // namespace zt
