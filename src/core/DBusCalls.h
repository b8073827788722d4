// The asynchronous D-Bus calls of the sleep lock and the desktop
// notifications, which talk to the bus over private connections of their own.
#pragma once
#include <QDBusConnection>
#include <QDBusMessage>
#include <functional>

class QObject;

namespace zt {

// Sends a call on the connection and runs `answered` with the answer when
// it comes (an error message after the time-out), in the thread's event
// loop; never waits for it.
void CallAsync(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, QObject* context,
               std::function<void(const QDBusMessage&)> answered);

// The bus's Hello, with which a connection opened as a plain peer
// registers with the bus.
QDBusMessage BusHello();

} // namespace zt
