// Runs zentaro-boxsim for a test: its own temporary folder (pty link, flash
// file), optionally inside a network namespace, and its event lines.
// Every wait pumps the Qt event loop, so a tool running in the test process
// keeps working meanwhile.
#pragma once
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QHash>
#include <functional>
#include <memory>

namespace zt::test {

struct BoxSimOptions {
    QString model;          // --model, e.g. "QX110", "QX1420", "KALTRO 91"
    QStringList args;       // further options of zentaro-boxsim
    QString netns;          // run inside this namespace; empty = this one
    int powerDelayMs = 100; // --power-delay
};

class BoxSimProcess {
public:
    explicit BoxSimProcess(BoxSimOptions options);
    ~BoxSimProcess();
    BoxSimProcess(const BoxSimProcess&) = delete;
    BoxSimProcess& operator=(const BoxSimProcess&) = delete;

    // Starts the simulator and waits (up to 10 s) until the pty link exists.
    bool start(QString* error = nullptr);

    QString ptyPath() const;   // the port for the tool
    QString flashFile() const; // --flash-file (the temporary folder's flash.bin unless args give one)
    QString tempDir() const;

    // Waits for the next event of that name not yet taken by an earlier
    // call: events that arrived before the call count, and each event is
    // taken once, so two calls wait for two events.  The event's whole line
    // goes to *line.  False on time-out or when the simulator ended.
    bool waitForEvent(const QString& name, int timeoutMs, QString* line = nullptr);
    // Waits until at least count events of that name have arrived (taken or
    // not); does not take any.
    bool waitForEventCount(const QString& name, int count, int timeoutMs);
    int eventCount(const QString& name) const;

    // Every event line so far ("EVENT name key=value ..."), and those of one name.
    QStringList events() const;
    QStringList eventsNamed(const QString& name) const;
    // The value of key in an event line ("" when absent).
    static QString field(const QString& line, const QString& key);
    // A service-protocol request that changes the box (upload, erase, copy,
    // lock bits), by its operation's name.
    static bool changesTheBox(const QString& op);
    // The events so far that tell of a change to the box: its flash erased,
    // written or locked, an HTTP request, a request that changes it.
    int changingEvents() const;

    QString stderrLog() const;
    bool running() const;
    // The simulator's process id (inside a namespace `ip netns exec` has
    // become the simulator); 0 when it does not run.
    qint64 processId() const;

    // SIGUSR1: the box is switched off and on again.
    void powerCycle();
    // SIGTERM, then SIGKILL if it has not ended within 3 s.
    void stop();

private:
    BoxSimOptions options_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    QString flashFile_;
    mutable QByteArray stdoutPartial_;
    mutable QStringList events_;
    mutable QString stderr_;
    QHash<QString, int> taken_;

    void readOutput() const;
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs);
};

} // namespace zt::test
