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
                         answered(watcher->reply());
                     });
}

QDBusMessage BusHello()
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("Hello"));
}

} // namespace zt
