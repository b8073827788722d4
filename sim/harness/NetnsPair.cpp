/*
 * Creates two namespaces joined by a veth pair by running ip commands in sequence, then switches
 * the constructing thread into the tool's side. Each thing made sets a flag, and a failure after
 * the first namespace exists goes through teardown(), which undoes just what the flags record. The
 * destructor uses the same path, so it has to run on the constructing thread to bring that thread
 * back.
 */
#include "NetnsPair.h"
#include "NetnsTools.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace zt::test {

NetnsPair::NetnsPair() : NetnsPair(Options()) {}

NetnsPair::NetnsPair(const Options& options) : options_(options)
{
    if (geteuid() != 0) {
        error_ = QStringLiteral("network namespaces need root");
        return;
    }
    ip_ = netns::FindIp();
    if (ip_.isEmpty()) {
        error_ = QStringLiteral("the ip command (iproute2) is not installed");
        return;
    }
    netns::RemoveStale(ip_);

    const qint64 pid = QCoreApplication::applicationPid();
    const int n = netns::FreeNumber({QStringLiteral("tool"), QStringLiteral("box")});
    toolNs_ = netns::Name(n, QStringLiteral("tool"));
    boxNs_ = netns::Name(n, QStringLiteral("box"));
    // Interface names have at most 15 characters.
    toolDev_ = QStringLiteral("zt%1-%2t").arg(pid).arg(n);
    // Process ids of seven digits leave room for four digits of n: 2 + 7 + 1 + 4 + 1 = 15.
    boxDev_ = QStringLiteral("zt%1-%2b").arg(pid).arg(n);

    QString out;
    // Nothing exists yet if this fails, so it returns without teardown(); the failures after it
    // need one.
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
    // The link has to be first, as the later steps configure its two ends. Addresses and the MAC
    // are in place before the ends go up.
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
        // Only step 0 creates something that must be deleted; from here on a failing step makes
        // teardown() remove the link as well.
        if (i == 0)
            linkAdded_ = true;
    }

    // Saved before Enter() changes it; teardown() returns the thread through this descriptor.
    savedNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (savedNs_ < 0) {
        error_ = QStringLiteral("cannot enter %1: %2").arg(toolNs_, QString::fromLocal8Bit(std::strerror(errno)));
        teardown();
        return;
    }
    if (!netns::Enter(toolNs_, &error_)) {
        teardown();
        return;
    }
    ok_ = true;
}

NetnsPair::~NetnsPair()
{
    teardown();
}

// Can run twice, after a failed construction and from the destructor, since the descriptor and
// flags are reset. The thread goes back first, so that it does not hold the tool's namespace open.
// Deleting the tool's end of the veth pair takes the box's end with it.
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
    return netns::RunPumping(ip_, args, output, timeoutMs);
}

// Refused without touching *output when the pair is not set up or the command is empty; otherwise
// limited to run()'s default of 15 s.
bool NetnsPair::runInBox(const QStringList& command, QString* output)
{
    if (!ok_ || command.isEmpty())
        return false;
    return run(QStringList{QStringLiteral("netns"), QStringLiteral("exec"), boxNs_} + command, output);
}

} // namespace zt::test
