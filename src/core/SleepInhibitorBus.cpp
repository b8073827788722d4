// The sleep lock's request to logind over the system bus, and its answer
// (the fuzz targets link a machine without a bus in place of this file).
#include "core/SleepInhibitor.h"

#include "core/DBusCalls.h"
#include "common/DebugLog.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDateTime>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace zt {

namespace {

constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";

// Shared by the sessions of every thread.
std::atomic<bool>& FailureLogged()
{
    static std::atomic<bool> logged{false};
    return logged;
}

// Once per process: after that a missing inhibitor is no news.
void LogFailure(const QString& why)
{
    if (FailureLogged().exchange(true))
        return;
    DebugLog(1, QStringLiteral("No sleep inhibitor: %1").arg(why));
}

QString SystemBusAddress()
{
    const QString fromEnvironment = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return fromEnvironment.isEmpty() ? QString::fromLatin1(kDefaultSystemBus) : fromEnvironment;
}

QString RefusalText(const QDBusError& error, int timeoutMs)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("logind is not running (%1)").arg(error.name());
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return QStringLiteral("logind did not answer within %1 ms").arg(timeoutMs);
    default:
        return QStringLiteral("logind refused the lock (%1: %2)").arg(error.name(), error.message());
    }
}

QString NoHelloText(const QString& address, const QDBusError& error, int timeoutMs)
{
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout)
        return QStringLiteral("the system bus at %1 did not answer within %2 ms")
            .arg(address)
            .arg(timeoutMs);
    return QStringLiteral("no system bus at %1 (%2)").arg(address, error.message());
}

// Our copy of the descriptor in logind's answer, or -1 and *why.
int TakeDescriptor(const QDBusMessage& reply, int timeoutMs, QString* why)
{
    if (reply.type() == QDBusMessage::ErrorMessage) {
        *why = RefusalText(QDBusError(reply), timeoutMs);
        return -1;
    }
    const QList<QVariant> args = reply.arguments();
    if (reply.type() != QDBusMessage::ReplyMessage || args.size() != 1
        || args.front().userType() != qMetaTypeId<QDBusUnixFileDescriptor>()) {
        *why = QStringLiteral("logind gave no lock (answer signature \"%1\")").arg(reply.signature());
        return -1;
    }
    const auto handed = args.front().value<QDBusUnixFileDescriptor>();
    // The message owns its descriptor and closes it with the message.
    const int fd = handed.isValid() ? ::fcntl(handed.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0)
        *why = QStringLiteral("logind gave no usable descriptor");
    return fd;
}

} // namespace

SleepInhibitor::~SleepInhibitor()
{
    Release();
    if (Pending())
        QDBusConnection::disconnectFromPeer(pendingName_);
}

// Calls Inhibit on a connection of its own, made for this request from the
// address valid now and closed again: logind ties the lock to the
// descriptor, not to the connection.  The connection is opened as a plain
// peer and registers with the bus by its own Hello, so that a bus that
// accepts the connection and then hangs costs the request's time-out; a
// regular bus connection would wait for the bus without end.  Both calls
// are answered in the event loop: the window never waits for the bus.
void SleepInhibitor::inhibit(const QString& what)
{
    static std::atomic<int> requests{0};
    const QString name = QStringLiteral("zt-sleep-inhibitor-%1").arg(++requests);
    const QString address = SystemBusAddress();
    pendingName_ = name;
    deadline_ = QDateTime::currentMSecsSinceEpoch() + timeoutMs_;
    const QDBusConnection bus = QDBusConnection::connectToPeer(address, name);
    if (!bus.isConnected()) {
        finish(-1, QStringLiteral("no system bus at %1 (%2)").arg(address, bus.lastError().message()));
        return;
    }
    const QDBusMessage hello = BusHello();
    CallAsync(bus, hello, timeoutMs_, &context_, [this, name, address, what](const QDBusMessage& answer) {
        if (answer.type() != QDBusMessage::ReplyMessage) {
            finish(-1, NoHelloText(address, QDBusError(answer), timeoutMs_));
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep:idle") << QStringLiteral("Zentaro") << what << QStringLiteral("block");
        const int left = int(std::max<qint64>(1, deadline_ - QDateTime::currentMSecsSinceEpoch()));
        CallAsync(QDBusConnection(name), call, left, &context_, [this](const QDBusMessage& reply) {
            QString why;
            const int fd = TakeDescriptor(reply, timeoutMs_, &why);
            finish(fd, why);
        });
    });
}

void SleepInhibitor::finish(int fd, const QString& why)
{
    QDBusConnection::disconnectFromPeer(pendingName_);
    pendingName_.clear();
    if (fd < 0) {
        LogFailure(why);
        return;
    }
    // The job that asked has ended meanwhile: the lock goes at once.
    if (!wanted_ || fd_ >= 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

void SleepInhibitor::ForgetLoggedFailure()
{
    FailureLogged() = false;
}

} // namespace zt
