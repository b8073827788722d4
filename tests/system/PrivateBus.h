// A message bus of the test's own (dbus-daemon in a temporary folder) and
// the stand-ins of system services on it, each a child process of the test.
#pragma once
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zt::test {

class PrivateBus {
public:
    PrivateBus();   // starts the daemon; error() says what went wrong
    ~PrivateBus();  // ends it
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return !address_.isEmpty(); }
    const QString& error() const { return error_; }
    // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS.
    const QString& address() const { return address_; }
    // A path in the bus's folder where nothing listens.
    QString deadAddress() const;

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
    QString error_;
};

// A stand-in service on a bus, a child process of the test; its output
// lines are read as they come.
class StandIn {
public:
    StandIn(const QString& program, const QStringList& arguments);
    ~StandIn();  // closes its input, which ends it
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Waits for "READY"; false with error() when it did not come.
    bool started();
    const QString& error() const { return error_; }
    // The first line not taken yet that starts with prefix, waiting up to
    // timeoutMs; lines before it are kept for later calls.  Empty on
    // time-out.
    QString take(const QString& prefix, int timeoutMs = 5000);
    // Every line it wrote so far.
    QStringList lines();

protected:
    // Writes a command line to its input.
    void command(const char* line);

private:
    void readLines();

    QProcess process_;
    QString name_;
    QStringList lines_;
    QSet<int> taken_;  // indices into lines_ that take() has returned
    QString error_;
};

#ifdef ZT_FAKE_LOGIND
// zt-fake-logind on a bus.
class FakeLogind : public StandIn {
public:
    explicit FakeLogind(const QString& busAddress, const QStringList& options = {})
        : StandIn(QString::fromLocal8Bit(ZT_FAKE_LOGIND), QStringList{QStringLiteral("--address"), busAddress} + options)
    {
    }
    // Its "STATUS open=.. released=.. calls=.." line, asked now.
    QString status()
    {
        command("status\n");
        return take(QStringLiteral("STATUS"));
    }
    // Tells a --hold stand-in to answer the calls it holds.
    void answer() { command("answer\n"); }
};
#endif

#ifdef ZT_FAKE_NOTIFICATIONS
// zt-fake-notifications on a bus: one "NOTIFY n=.. app=.. summary=.. body=.."
// line per notification.
class FakeNotifications : public StandIn {
public:
    explicit FakeNotifications(const QString& busAddress)
        : StandIn(QString::fromLocal8Bit(ZT_FAKE_NOTIFICATIONS), QStringList{QStringLiteral("--address"), busAddress})
    {
    }
};
#endif

} // namespace zt::test
