#include "core/DBusCalls.h"

#include <QDBusError>
#include <QObject>

namespace zt {

namespace {

// Takes one call's answer and hands it on.  The connection delivers the
// answer to it and lets go of it right after: no answer outlives its
// handling (one that carries a descriptor, logind's lock, keeps it open
// for as long as it lives).  A pending-call watcher would keep its answer
// until the event loop got round to deleting the watcher.
class CallAnswer : public QObject {
    Q_OBJECT
public:
    CallAnswer(QObject* context, std::function<void(const QDBusMessage&)> answered)
        : QObject(context), answered_(std::move(answered))
    {
    }

public Q_SLOTS:
    void replied(const QDBusMessage& reply) { hand(reply); }
    // A time-out comes here too (NoReply).
    void failed(const QDBusError& error, const QDBusMessage&) { hand(QDBusMessage::createError(error)); }

public:
    void hand(const QDBusMessage& answer)
    {
        deleteLater();
        const std::function<void(const QDBusMessage&)> answered = std::move(answered_);
        answered_ = nullptr;
        if (answered)
            answered(answer);
    }

private:
    std::function<void(const QDBusMessage&)> answered_;
};

} // namespace

void CallAsync(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, QObject* context,
               std::function<void(const QDBusMessage&)> answered)
{
    // The error comes to its slot through a queued connection.
    static const int errorType = qRegisterMetaType<QDBusError>();
    (void)errorType;
    auto* answer = new CallAnswer(context, std::move(answered));
    if (bus.callWithCallback(call, answer, SLOT(replied(QDBusMessage)), SLOT(failed(QDBusError,QDBusMessage)),
                             timeoutMs))
        return;
    // Not sent: the answer is the connection's error, in the event loop as
    // any other answer.
    const QDBusError error = bus.lastError().isValid()
                                 ? bus.lastError()
                                 : QDBusError(QDBusError::Disconnected, QStringLiteral("the call could not be sent"));
    QMetaObject::invokeMethod(
        answer, [answer, error] { answer->hand(QDBusMessage::createError(error)); }, Qt::QueuedConnection);
}

QDBusMessage BusHello()
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("Hello"));
}

} // namespace zt

#include "DBusCalls.moc"
