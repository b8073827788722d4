/*
 * Runs a private dbus-daemon in a temporary folder and helper programs as child processes, which
 * the test steers over standard input and output. The daemon gets a generated configuration and
 * prints its address as its first line; a start that fails leaves the address empty and the reason
 * in error_. A helper is launched by its constructor, started() must then see its READY line, and
 * after that command() sends requests while take() picks the answers out of the collected lines.
 * Both destructors give the child a bounded time to end before they kill it.
 */
#include "PrivateBus.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace zt::test {

namespace {

// Applies to each waiting stage on its own: launching may use 10 s and the first output another 10
// s, so a failed start can take about 20 s.
constexpr int kStartMs = 10000;

// A bus that knows no services to start and lets everybody talk to
// everybody: only what the test starts is on it.
QByteArray BusConfig(const QString& socketPath)
{
    return QStringLiteral(
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=%1</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n")
        .arg(socketPath)
        .toUtf8();
}

} // namespace

PrivateBus::PrivateBus()
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        error_ = QStringLiteral("dbus-daemon is not installed (scripts/deps installs it)");
        return;
    }
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write(BusConfig(dir_.filePath(QStringLiteral("bus")))) < 0) {
        error_ = QStringLiteral("cannot write %1").arg(config);
        return;
    }
    // QFile buffers what it writes, so the file is closed before the daemon starts and reads it.
    file.close();
    daemon_.setProgram(daemon);
    // Without forking, the daemon stays the direct child that daemon_ can watch and end.
    daemon_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                          QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    // What it says on stderr (as root: that it cannot raise its descriptor
    // limit) only matters when it fails.
    daemon_.start();
    if (!daemon_.waitForStarted(kStartMs)) {
        error_ = QStringLiteral("dbus-daemon did not start: %1").arg(daemon_.errorString());
        return;
    }
    QDeadlineTimer deadline(kStartMs);
    // Output may arrive in pieces, so this waits for a whole line; a daemon that exits ends the
    // loop before the deadline.
    while (!daemon_.canReadLine() && daemon_.state() == QProcess::Running && !deadline.hasExpired())
        daemon_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    if (!daemon_.canReadLine()) {
        error_ = QStringLiteral("dbus-daemon gave no address (exit code %1): %2")
                     .arg(daemon_.exitCode())
                     .arg(QString::fromLocal8Bit(daemon_.readAllStandardError()));
        return;
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    // The members are destroyed after this body, so the folder outlives the daemon that uses it.
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
}

QString PrivateBus::deadAddress() const
{
    return QStringLiteral("unix:path=") + dir_.filePath(QStringLiteral("nobody-listens"));
}

StandIn::StandIn(const QString& program, const QStringList& arguments)
    : name_(QFileInfo(program).fileName())
{
    process_.setProgram(program);
    process_.setArguments(arguments);
    // Errors go to the test's own stderr, which leaves stdout to the lines that take() searches.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
}

StandIn::~StandIn()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

// Takes complete lines only, and only appends, so the indices in taken_ stay valid.
void StandIn::readLines()
{
    while (process_.canReadLine())
        lines_ << QString::fromUtf8(process_.readLine()).trimmed();
}

// Scans from the oldest line each time. With READY, INHIBIT and RELEASED collected, asking for
// RELEASED marks index 2 and leaves INHIBIT for a later call. A time-out of 0 makes one pass
// without waiting.
QString StandIn::take(const QString& prefix, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readLines();
        for (int i = 0; i < lines_.size(); ++i) {
            if (lines_[i].startsWith(prefix) && !taken_.contains(i)) {
                taken_.insert(i);
                return lines_[i];
            }
        }
        // Tested after reading and scanning, so the last lines of a process that has ended are
        // still searched.
        if (deadline.hasExpired() || process_.state() != QProcess::Running)
            return {};
        process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
}

// Meant to be called once: take() uses up the READY line, so a second call would wait for another.
bool StandIn::started()
{
    if (!process_.waitForStarted(kStartMs)) {
        error_ = QStringLiteral("%1 did not start: %2").arg(name_, process_.errorString());
        return false;
    }
    if (take(QStringLiteral("READY"), kStartMs).isEmpty()) {
        error_ = QStringLiteral("%1 did not get ready (exit code %2)").arg(name_).arg(process_.exitCode());
        return false;
    }
    return true;
}

// Nothing is appended, so the caller's text must bring its own newline.
void StandIn::command(const char* line)
{
    process_.write(line);
    process_.waitForBytesWritten(5000);
}

QStringList StandIn::lines()
{
    readLines();
    return lines_;
}

} // namespace zt::test
