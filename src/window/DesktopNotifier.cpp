#include "window/DesktopNotifier.h"

#include "core/DBusCalls.h"
#include "common/DebugLog.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDateTime>
#include <QFileInfo>
#include <QVariant>
#include <QVariantMap>

#include <algorithm>
#include <atomic>
#include <functional>

namespace zt {

namespace {

std::atomic<bool>& FailureLogged()
{
    static std::atomic<bool> logged{false};
    return logged;
}

void LogFailure(const QString& why)
{
    // Not shown now (a job may have turned the log down): not yet logged.
    if (DebugLevel < 1 || FailureLogged().exchange(true))
        return;
    DebugLog(1, QStringLiteral("No desktop notification: %1").arg(why));
}

// The session bus's address, "" when there is none to be found.
QString SessionBusAddress()
{
    const QString fromEnvironment = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = runtime + QStringLiteral("/bus");
    if (!runtime.isEmpty() && QFileInfo(socket).exists())
        return QStringLiteral("unix:path=") + socket;
    return QString();
}

QString RefusalText(const QDBusError& error, int timeoutMs)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("no notification service runs (%1)").arg(error.name());
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return QStringLiteral("the notification service did not answer within %1 ms").arg(timeoutMs);
    default:
        return QStringLiteral("the notification service refused (%1: %2)").arg(error.name(), error.message());
    }
}


} // namespace

DesktopNotifier::~DesktopNotifier()
{
    for (const QString& name : std::as_const(pending_))
        QDBusConnection::disconnectFromPeer(name);
}

// As the sleep lock does: a connection of its own for each notification,
// opened as a plain peer that registers with its own Hello, so that a bus
// that takes the connection and then hangs costs only the time-out, and
// closed again once the service has answered.
void DesktopNotifier::Notify(const QString& summary, const QString& body, bool urgent)
{
    static std::atomic<int> calls{0};
    const QString address = SessionBusAddress();
    if (address.isEmpty()) {
        LogFailure(QStringLiteral("no session bus"));
        return;
    }
    const QString name = QStringLiteral("zt-desktop-notifier-%1").arg(++calls);
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + timeoutMs_;
    const QDBusConnection bus = QDBusConnection::connectToPeer(address, name);
    pending_.insert(name);
    if (!bus.isConnected()) {
        finish(name, QStringLiteral("no session bus at %1 (%2)").arg(address, bus.lastError().message()));
        return;
    }
    const QDBusMessage hello = BusHello();
    const auto notify = [this, name, address, deadline, summary, body, urgent](const QDBusMessage& answer) {
        if (answer.type() != QDBusMessage::ReplyMessage) {
            finish(name, QStringLiteral("the session bus at %1 did not take us (%2)")
                             .arg(address, QDBusError(answer).message()));
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("zentaro"));
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(urgent ? 2 : 1)));
        call << QStringLiteral("Zentaro") << 0u << QString() << summary << body << QStringList() << hints
             << qint32(-1);
        const int left = int(std::max<qint64>(1, deadline - QDateTime::currentMSecsSinceEpoch()));
        CallAsync(QDBusConnection(name), call, left, &context_, [this, name](const QDBusMessage& reply) {
            const bool shown = reply.type() == QDBusMessage::ReplyMessage;
            finish(name, shown ? QString() : RefusalText(QDBusError(reply), timeoutMs_));
        });
    };
    CallAsync(bus, hello, timeoutMs_, &context_, notify);
}

void DesktopNotifier::finish(const QString& name, const QString& why)
{
    QDBusConnection::disconnectFromPeer(name);
    pending_.remove(name);
    if (!why.isEmpty())
        LogFailure(why);
}

void DesktopNotifier::ForgetLoggedFailure()
{
    FailureLogged() = false;
}

} // namespace zt
