/*
 * Runs external commands without stalling the Qt event loop, and on top of that names, finds,
 * removes and enters network namespaces. The name carries the link between these tasks: Name()
 * writes the process id into it, and OwnerOf() reads it back so that RemoveStale() can tell
 * whether the maker still lives.
 */
#include "NetnsTools.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace zt::test::netns {

namespace {

// One counter for pairs and bridges, so that no two sets of one process
// share a number.
std::atomic<int> setCounter{0};

} // namespace

QString FindIp()
{
    QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (ip.isEmpty())
        ip = QStandardPaths::findExecutable(QStringLiteral("ip"),
                                            {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                             QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return ip;
}

bool RunPumping(const QString& program, const QStringList& args, QString* output, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(5000)) {
        if (output)
            *output = p.errorString();
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    // Alternates between handling events and waiting up to 5 ms for the process, so the loop
    // neither blocks nor spins. Event handlers of the caller's thread can therefore run inside
    // this call.
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        p.waitForFinished(5);
    }
    // A process killed here reports a crash exit, so the result is false even though the output
    // read so far is still handed over.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QString Name(int n, const QString& role)
{
    return QStringLiteral("zt-%1-%2-%3").arg(QCoreApplication::applicationPid()).arg(n).arg(role);
}

// The counter alone is not enough: an ended process with the same id may have left names behind,
// and RemoveStale() spares them because that id is running again. If zt-500-1-pc is left over,
// process 500 skips 1 and gets 2.
int FreeNumber(const QStringList& roles)
{
    for (;;) {
        const int n = ++setCounter;
        bool free = true;
        for (const QString& role : roles)
            free = free && !QFile::exists(QStringLiteral("/run/netns/") + Name(n, role));
        if (free)
            return n;
    }
}

qint64 OwnerOf(const QString& name)
{
    // Anchored at both ends so that foreign names never match: zt-812-3-box2 gives 812, while
    // zt-812-3-other gives 0.
    static const QRegularExpression pattern(QStringLiteral("^zt-(\\d+)-\\d+-(?:tool|box|pc|box\\d+)$"));
    const QRegularExpressionMatch m = pattern.match(name);
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

void RemoveStale(const QString& ip)
{
    QString list;
    if (!RunPumping(ip, {QStringLiteral("netns"), QStringLiteral("list")}, &list, 15000))
        return;
    for (const QString& line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // "NAME" or "NAME (id: 3)"
        const QString ns = line.trimmed().section(QLatin1Char(' '), 0, 0);
        const qint64 owner = OwnerOf(ns);
        // Also keeps 0 away from kill(), where it would mean the caller's whole process group.
        if (owner <= 0)
            continue;
        // Signal 0 only tests for existence. An error other than ESRCH, such as EPERM, does not
        // prove that the process is gone, so the namespace stays.
        if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)
            continue; // its process still runs
        RunPumping(ip, {QStringLiteral("netns"), QStringLiteral("del"), ns}, nullptr, 15000);
    }
}

bool Enter(const QString& name, QString* error)
{
    const QByteArray path = (QStringLiteral("/run/netns/") + name).toLocal8Bit();
    const int target = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    const bool entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    // Saved at once, because close() may overwrite errno before the message is built. The
    // descriptor is not needed after setns(), as the thread itself then holds the namespace.
    const int why = errno;
    if (target >= 0)
        ::close(target);
    if (!entered && error)
        *error = QStringLiteral("cannot enter %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(why)));
    return entered;
}

} // namespace zt::test::netns
