// A message bus of the test's own (dbus-daemon in a temporary folder) and
// the stand-in logind on it, each a child process of the test.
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

// zt-fake-logind on a bus; its output lines are read as they come.
class FakeLogind {
public:
    explicit FakeLogind(const QString& busAddress, const QStringList& options = {});
    ~FakeLogind();  // closes its input, which ends it
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // Waits for "READY"; false with error() when it did not come.
    bool started();
    const QString& error() const { return error_; }
    // The first line not taken yet that starts with prefix, waiting up to
    // timeoutMs; lines before it are kept for later calls.  Empty on
    // time-out.
    QString take(const QString& prefix, int timeoutMs = 5000);
    // Its "STATUS open=.. released=.. calls=.." line, asked now.
    QString status();
    // Tells a --hold stand-in to answer the calls it holds.
    void answer();
    // Every line it wrote so far.
    QStringList lines();

private:
    void readLines();

    QProcess process_;
    QStringList lines_;
    QSet<int> taken_;  // indices into lines_ that take() has returned
    QString error_;
};

} // namespace zt::test
