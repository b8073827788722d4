#include "app/SleepInhibitor.h"

#include "common/DebugLog.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QVariant>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace zt {

namespace {

constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";

bool& FailureLogged()
{
    static bool logged = false;
    return logged;
}

// Once per process: after that a missing inhibitor is no news.
void LogFailure(const QString& why)
{
    if (FailureLogged())
        return;
    FailureLogged() = true;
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

// A blocking call that waits at most until the deadline.  It lets no
// events in, so nothing re-enters the caller meanwhile.
QDBusMessage CallBefore(const QDBusConnection& bus, const QDBusMessage& call, const QDeadlineTimer& deadline)
{
    return bus.call(call, QDBus::Block, int(std::max<qint64>(1, deadline.remainingTime())));
}

// The bus's Hello, which makes a peer connection a bus client.
bool RegisterWithBus(const QDBusConnection& bus, const QString& address, const QDeadlineTimer& deadline,
                     int timeoutMs, QString* why)
{
    const QDBusMessage hello = CallBefore(
        bus,
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("Hello")),
        deadline);
    if (hello.type() == QDBusMessage::ReplyMessage)
        return true;
    *why = NoHelloText(address, QDBusError(hello), timeoutMs);
    return false;
}

int Inhibit(const QDBusConnection& bus, const QString& what, const QDeadlineTimer& deadline, int timeoutMs,
            QString* why)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Zentaro") << what << QStringLiteral("block");
    return TakeDescriptor(CallBefore(bus, call, deadline), timeoutMs, why);
}

// Calls Inhibit on a connection of its own, made for this call from the
// address valid now and closed again: logind ties the lock to the
// descriptor, not to the connection.  The connection is opened as a plain
// peer and registers with the bus by its own Hello, so that a bus that
// accepts the connection and then hangs costs the call's time-out; a
// regular bus connection would wait for the bus without end.
int RequestLock(const QString& what, int timeoutMs, QString* why)
{
    static int calls = 0;
    const QString name = QStringLiteral("zt-sleep-inhibitor-%1").arg(++calls);
    const QDeadlineTimer deadline(timeoutMs);
    int fd = -1;
    {
        const QString address = SystemBusAddress();
        const QDBusConnection bus = QDBusConnection::connectToPeer(address, name);
        if (!bus.isConnected())
            *why = QStringLiteral("no system bus at %1 (%2)").arg(address, bus.lastError().message());
        else if (RegisterWithBus(bus, address, deadline, timeoutMs, why))
            fd = Inhibit(bus, what, deadline, timeoutMs, why);
    }
    QDBusConnection::disconnectFromPeer(name);
    return fd;
}

} // namespace

SleepInhibitor::~SleepInhibitor()
{
    Release();
}

bool SleepInhibitor::Acquire(const QString& what)
{
    if (fd_ >= 0)
        return true;
    QString why;
    fd_ = RequestLock(what, timeoutMs_, &why);
    if (fd_ < 0)
        LogFailure(why);
    return fd_ >= 0;
}

void SleepInhibitor::Release()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
}

void SleepInhibitor::ForgetLoggedFailure()
{
    FailureLogged() = false;
}

SleepInhibitor::Hold::Hold(SleepInhibitor& inhibitor, const QString& what)
    : inhibitor_(inhibitor)
{
    took_ = !inhibitor_.Held() && inhibitor_.Acquire(what);
}

SleepInhibitor::Hold::~Hold()
{
    if (took_)
        inhibitor_.Release();
}

} // namespace zt
