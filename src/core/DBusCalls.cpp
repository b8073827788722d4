#include "core/DBusCalls.h"

#include <QDBusPendingCallWatcher>
#include <QObject>

namespace zt {

void CallAsync(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, QObject* context,
               std::function<void(const QDBusMessage&)> answered)
{
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, answered = std::move(answered)](QDBusPendingCallWatcher*) {
                         watcher->deleteLater();
                         QDBusMessage reply = watcher->reply();
                         // The watcher lets its reply go now, not when it is
                         // deleted: a reply holds what it carries (logind's
                         // lock descriptor), and a watcher whose answer came
                         // in a nested pass of the events may be deleted
                         // only long after.
                         static_cast<QDBusPendingCall&>(*watcher) = QDBusPendingCall::fromCompletedCall(QDBusMessage());
                         answered(reply);
                     });
}

QDBusMessage BusHello()
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("Hello"));
}

} // namespace zt
