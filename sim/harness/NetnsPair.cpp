#include "NetnsPair.h"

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

namespace zt::test {

namespace {

std::atomic<int> pairCounter{0};

QString FindIp()
{
    QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (ip.isEmpty())
        ip = QStandardPaths::findExecutable(QStringLiteral("ip"),
                                            {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                             QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return ip;
}

// Runs a program to its end while the event loop keeps running.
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
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        p.waitForFinished(5);
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

NetnsPair::NetnsPair() : NetnsPair(Options()) {}

NetnsPair::NetnsPair(const Options& options) : options_(options)
{
    if (geteuid() != 0) {
        error_ = QStringLiteral("network namespaces need root");
        return;
    }
    ip_ = FindIp();
    if (ip_.isEmpty()) {
        error_ = QStringLiteral("the ip command (iproute2) is not installed");
        return;
    }
    removeStale();

    const qint64 pid = QCoreApplication::applicationPid();
    int n = 0;
    for (;;) {
        n = ++pairCounter;
        toolNs_ = QStringLiteral("zt-%1-%2-tool").arg(pid).arg(n);
        boxNs_ = QStringLiteral("zt-%1-%2-box").arg(pid).arg(n);
        if (!QFile::exists(QStringLiteral("/run/netns/") + toolNs_) &&
            !QFile::exists(QStringLiteral("/run/netns/") + boxNs_))
            break;
    }
    // Interface names have at most 15 characters.
    toolDev_ = QStringLiteral("zt%1-%2t").arg(pid).arg(n);
    boxDev_ = QStringLiteral("zt%1-%2b").arg(pid).arg(n);

    QString out;
    if (!run({QStringLiteral("netns"), QStringLiteral("add"), toolNs_}, &out)) {
        error_ = QStringLiteral("cannot create a network namespace: ") + out.trimmed();
        return;
    }
    nsAdded_[0] = true;
    if (!run({QStringLiteral("netns"), QStringLiteral("add"), boxNs_}, &out)) {
        error_ = QStringLiteral("cannot create a network namespace: ") + out.trimmed();
        teardown();
        return;
    }
    nsAdded_[1] = true;

    const QString tool = toolNs_;
    const QString box = boxNs_;
    const QString prefix = QString::number(options_.prefixLength);
    const QList<QStringList> steps = {
        {"link", "add", toolDev_, "netns", tool, "type", "veth", "peer", "name", boxDev_, "netns", box},
        {"-n", box, "link", "set", boxDev_, "address", options_.boxMac},
        {"-n", tool, "addr", "add", options_.toolIp + "/" + prefix, "dev", toolDev_},
        {"-n", box, "addr", "add", options_.boxIp + "/" + prefix, "dev", boxDev_},
        {"-n", tool, "link", "set", "lo", "up"},
        {"-n", box, "link", "set", "lo", "up"},
        {"-n", tool, "link", "set", toolDev_, "up"},
        {"-n", box, "link", "set", boxDev_, "up"},
    };
    for (int i = 0; i < steps.size(); ++i) {
        if (!run(steps[i], &out)) {
            error_ = QStringLiteral("ip %1: %2").arg(steps[i].join(QLatin1Char(' ')), out.trimmed());
            teardown();
            return;
        }
        if (i == 0)
            linkAdded_ = true;
    }

    savedNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const QByteArray path = (QStringLiteral("/run/netns/") + toolNs_).toLocal8Bit();
    const int target = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (savedNs_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        error_ = QStringLiteral("cannot enter %1: %2").arg(toolNs_, QString::fromLocal8Bit(std::strerror(errno)));
        if (target >= 0)
            ::close(target);
        teardown();
        return;
    }
    ::close(target);
    ok_ = true;
}

NetnsPair::~NetnsPair()
{
    teardown();
}

void NetnsPair::teardown()
{
    if (savedNs_ >= 0) {
        ::setns(savedNs_, CLONE_NEWNET);
        ::close(savedNs_);
        savedNs_ = -1;
    }
    // Delete the link first: namespace deletion removes it asynchronously.
    if (linkAdded_)
        run({QStringLiteral("-n"), toolNs_, QStringLiteral("link"), QStringLiteral("del"), toolDev_});
    linkAdded_ = false;
    if (nsAdded_[0])
        run({QStringLiteral("netns"), QStringLiteral("del"), toolNs_});
    if (nsAdded_[1])
        run({QStringLiteral("netns"), QStringLiteral("del"), boxNs_});
    nsAdded_[0] = nsAdded_[1] = false;
    ok_ = false;
}

bool NetnsPair::run(const QStringList& args, QString* output, int timeoutMs)
{
    return RunPumping(ip_, args, output, timeoutMs);
}

void NetnsPair::removeStale()
{
    QString list;
    if (!run({QStringLiteral("netns"), QStringLiteral("list")}, &list))
        return;
    static const QRegularExpression name(QStringLiteral("^zt-(\\d+)-\\d+-(tool|box)\\b"));
    for (const QString& line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = name.match(line.trimmed());
        if (!m.hasMatch())
            continue;
        const pid_t owner = static_cast<pid_t>(m.captured(1).toLongLong());
        if (::kill(owner, 0) == 0 || errno != ESRCH)
            continue; // its process still runs
        const QString ns = line.trimmed().section(QLatin1Char(' '), 0, 0);
        run({QStringLiteral("netns"), QStringLiteral("del"), ns});
    }
}

bool NetnsPair::runInBox(const QStringList& command, QString* output)
{
    if (!ok_ || command.isEmpty())
        return false;
    return run(QStringList{QStringLiteral("netns"), QStringLiteral("exec"), boxNs_} + command, output);
}

} // namespace zt::test
