/*
 * Plans, builds and tears down a star of network namespaces through the ip command, and moves the
 * constructing thread into the one that holds the bridge. The constructor's order matters:
 * planBoxes() fixes names and addresses without creating anything, build() creates them, and the
 * thread enters the PC namespace last, after its old namespace has been saved. Flags on the object
 * and on each Box record what was really made, so teardown() can undo a half-finished build as
 * well as a complete one. The methods that enter a namespace or start commands refuse to work
 * unless ok_ is set.
 */
#include "NetnsBridge.h"
#include "NetnsTools.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace zt::test {

namespace {

bool ParseIp(const QString& text, quint32* ip)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &a) != 1)
        return false;
    *ip = ntohl(a.s_addr);
    return true;
}

QString IpText(quint32 ip)
{
    return QStringLiteral("%1.%2.%3.%4").arg(ip >> 24).arg((ip >> 16) & 0xFF).arg((ip >> 8) & 0xFF).arg(ip & 0xFF);
}

QString MacText(quint64 mac)
{
    QStringList bytes;
    // Highest byte first, padded to two digits: 0x025A7E000001 gives 02:5a:7e:00:00:01. The digits
    // come out in lower case, as macPattern in planBoxes() demands.
    for (int shift = 40; shift >= 0; shift -= 8)
        bytes << QStringLiteral("%1").arg((mac >> shift) & 0xFF, 2, 16, QLatin1Char('0'));
    return bytes.join(QLatin1Char(':'));
}

// With at most 250 boxes the largest offset is 249, so only the last byte changes (01 to fa) and
// nothing carries into the others.
constexpr quint64 FirstMac = 0x025A7E000001ull;

} // namespace

NetnsBridge::NetnsBridge(const Options& options) : options_(options)
{
    // Bad options return with unavailable_ still false, so a caller can tell them from a system
    // that cannot make namespaces.
    if (!planBoxes())
        return;
    // Set ahead of the two checks so that either early return reports it; a later failure in
    // build() leaves it false.
    unavailable_ = true;
    if (geteuid() != 0) {
        error_ = QStringLiteral("network namespaces need root");
        return;
    }
    ip_ = netns::FindIp();
    if (ip_.isEmpty()) {
        error_ = QStringLiteral("the ip command (iproute2) is not installed");
        return;
    }
    unavailable_ = false;
    netns::RemoveStale(ip_);
    if (!build()) {
        teardown();
        return;
    }
    // Must come before Enter(), or teardown() would have the wrong namespace to go back to. The
    // path is thread-self because a namespace belongs to a thread, not to the process.
    savedNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (savedNs_ < 0) {
        error_ = QStringLiteral("cannot enter %1: %2").arg(pcNs_, QString::fromLocal8Bit(std::strerror(errno)));
        teardown();
        return;
    }
    if (!netns::Enter(pcNs_, &error_)) {
        teardown();
        return;
    }
    ok_ = true;
}

NetnsBridge::~NetnsBridge()
{
    teardown();
}

// Fills boxes_ as it goes. After a failure the boxes before the bad one remain in the list, but
// with their flags false, so teardown() has nothing to delete for them.
bool NetnsBridge::planBoxes()
{
    const int count = options_.boxCount;
    if (count < 1 || count > 250) {
        error_ = QStringLiteral("a bridge holds 1 to 250 boxes, not %1").arg(count);
        return false;
    }
    quint32 pc = 0;
    // A prefix of 1 to 30 keeps the shift below within 2 to 31 bits (a shift by 32 would be
    // undefined) and leaves at least two host addresses, one for the PC and one for a box.
    if (!ParseIp(options_.pcIp, &pc) || options_.prefixLength < 1 || options_.prefixLength > 30) {
        error_ = QStringLiteral("not a PC address: %1/%2").arg(options_.pcIp).arg(options_.prefixLength);
        return false;
    }
    const quint32 mask = ~quint32(0) << (32 - options_.prefixLength);
    const quint32 network = pc & mask;
    const quint32 broadcast = network | ~mask;

    QStringList roles{QStringLiteral("pc")};
    for (int i = 0; i < count; ++i)
        roles << QStringLiteral("box%1").arg(i + 1);
    // One number serves the whole set, so it must be free for every role. Index 0 of roles is the
    // PC, hence roles[i + 1] for box i below.
    const int n = netns::FreeNumber(roles);
    pcNs_ = netns::Name(n, roles[0]);
    bridgeDev_ = QStringLiteral("zt-br");

    static const QRegularExpression macPattern(QStringLiteral("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$"));
    // Starts with the PC's address so that no box can take it.
    QSet<quint32> ips{pc};
    QSet<QString> macs;
    for (int i = 0; i < count; ++i) {
        Box box;
        box.ns = netns::Name(n, roles[i + 1]);
        box.device = QStringLiteral("zt-box%1").arg(i + 1);
        box.port = QStringLiteral("zt-pc%1").arg(i + 1);

        // value() gives an empty string past the end of the list, so boxIps and boxMacs may be
        // shorter than boxCount.
        const QString givenIp = options_.boxIps.value(i);
        quint32 ip = pc + 1 + quint32(i);
        if (!givenIp.isEmpty() && !ParseIp(givenIp, &ip)) {
            error_ = QStringLiteral("box %1: not an address: %2").arg(i + 1).arg(givenIp);
            return false;
        }
        if ((ip & mask) != network || ip == network || ip == broadcast) {
            error_ = QStringLiteral("box %1: %2 is not a host of %3/%4")
                         .arg(i + 1)
                         .arg(IpText(ip), IpText(network))
                         .arg(options_.prefixLength);
            return false;
        }
        // A given address can also clash with a default one: with the PC at .1 and .3 given for
        // the first box, the second box's default .3 is refused.
        if (ips.contains(ip)) {
            error_ = QStringLiteral("box %1: the address %2 is taken").arg(i + 1).arg(IpText(ip));
            return false;
        }
        ips.insert(ip);
        box.ip = IpText(ip);

        // Lower case before the pattern and the duplicate check, so that two spellings of one MAC
        // count as the same.
        box.mac = options_.boxMacs.value(i).toLower();
        if (box.mac.isEmpty())
            box.mac = MacText(FirstMac + quint64(i));
        if (!macPattern.match(box.mac).hasMatch()) {
            error_ = QStringLiteral("box %1: not a MAC: %2").arg(i + 1).arg(box.mac);
            return false;
        }
        if (macs.contains(box.mac)) {
            error_ = QStringLiteral("box %1: the MAC %2 is taken").arg(i + 1).arg(box.mac);
            return false;
        }
        macs.insert(box.mac);
        boxes_.push_back(box);
    }
    return true;
}

// Stops at the first failing command with error_ set and leaves the cleaning up to the
// constructor, which calls teardown().
bool NetnsBridge::build()
{
    QString out;
    auto step = [&](const QStringList& args) {
        if (run(args, &out))
            return true;
        error_ = QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')), out.trimmed());
        return false;
    };
    // The flag is set only after success, so teardown() never deletes a namespace that this object
    // did not create.
    auto addNamespace = [&](const QString& ns, bool* added) {
        if (!run({QStringLiteral("netns"), QStringLiteral("add"), ns}, &out)) {
            error_ = QStringLiteral("cannot create a network namespace: ") + out.trimmed();
            return false;
        }
        *added = true;
        return true;
    };

    // All namespaces come before any link, since each veth command below names both the PC's and
    // the box's.
    if (!addNamespace(pcNs_, &pcNsAdded_))
        return false;
    for (Box& box : boxes_)
        if (!addNamespace(box.ns, &box.nsAdded))
            return false;

    const QString pc = pcNs_;
    const QString address = options_.pcIp + QLatin1Char('/') + QString::number(options_.prefixLength);
    if (!step({"-n", pc, "link", "add", bridgeDev_, "type", "bridge"}))
        return false;
    bridgeAdded_ = true;
    if (!step({"-n", pc, "addr", "add", address, "dev", bridgeDev_}) || !step({"-n", pc, "link", "set", "lo", "up"}) ||
        !step({"-n", pc, "link", "set", bridgeDev_, "up"}))
        return false;

    const QString prefix = QString::number(options_.prefixLength);
    for (Box& box : boxes_) {
        // Creates both ends directly in their namespaces, which is why short fixed names such as
        // zt-pc1 do not clash with those of another bridge.
        if (!step({"link", "add", box.port, "netns", pc, "type", "veth", "peer", "name", box.device, "netns", box.ns}))
            return false;
        // Set before the remaining steps, so that a failure in one of them still gets the link
        // deleted.
        box.linkAdded = true;
        // The MAC is set before the interface goes up, so the box does not first appear with a
        // kernel-chosen one.
        const QList<QStringList> steps = {
            {"-n", box.ns, "link", "set", box.device, "address", box.mac},
            {"-n", pc, "link", "set", box.port, "master", bridgeDev_},
            {"-n", box.ns, "addr", "add", box.ip + "/" + prefix, "dev", box.device},
            {"-n", box.ns, "link", "set", "lo", "up"},
            {"-n", pc, "link", "set", box.port, "up"},
            {"-n", box.ns, "link", "set", box.device, "up"},
        };
        for (const QStringList& args : steps)
            if (!step(args))
                return false;
    }
    return true;
}

// Runs after a failed construction and again from the destructor; each flag is cleared once
// handled, so the second run does nothing. The thread must leave the PC namespace first, or it
// would keep that namespace alive. Deleting a port also removes its veth peer in the box.
void NetnsBridge::teardown()
{
    if (savedNs_ >= 0) {
        ::setns(savedNs_, CLONE_NEWNET);
        ::close(savedNs_);
        savedNs_ = -1;
    }
    // Delete the links first: namespace deletion removes them asynchronously,
    // and not at all while a thread still lives in the namespace.
    for (Box& box : boxes_) {
        if (box.linkAdded)
            run({QStringLiteral("-n"), pcNs_, QStringLiteral("link"), QStringLiteral("del"), box.port});
        box.linkAdded = false;
    }
    if (bridgeAdded_)
        run({QStringLiteral("-n"), pcNs_, QStringLiteral("link"), QStringLiteral("del"), bridgeDev_});
    bridgeAdded_ = false;
    if (pcNsAdded_)
        run({QStringLiteral("netns"), QStringLiteral("del"), pcNs_});
    pcNsAdded_ = false;
    for (Box& box : boxes_) {
        if (box.nsAdded)
            run({QStringLiteral("netns"), QStringLiteral("del"), box.ns});
        box.nsAdded = false;
    }
    ok_ = false;
}

QString NetnsBridge::boxNamespace(int i) const
{
    // An index out of range gives an empty string, here and in the accessors below.
    return i >= 0 && i < boxes_.size() ? boxes_[i].ns : QString();
}

QString NetnsBridge::boxDevice(int i) const
{
    return i >= 0 && i < boxes_.size() ? boxes_[i].device : QString();
}

QString NetnsBridge::portDevice(int i) const
{
    return i >= 0 && i < boxes_.size() ? boxes_[i].port : QString();
}

QString NetnsBridge::boxIp(int i) const
{
    return i >= 0 && i < boxes_.size() ? boxes_[i].ip : QString();
}

QString NetnsBridge::boxMac(int i) const
{
    return i >= 0 && i < boxes_.size() ? boxes_[i].mac : QString();
}

// Does not remember where the thread came from: the destructor puts back only the thread it runs
// on, so any other thread stays in the PC namespace until it ends or moves itself.
bool NetnsBridge::enterPcNamespace(QString* error) const
{
    if (!ok_) {
        if (error)
            *error = QStringLiteral("the bridge is not set up");
        return false;
    }
    return netns::Enter(pcNs_, error);
}

bool NetnsBridge::run(const QStringList& args, QString* output, int timeoutMs)
{
    return netns::RunPumping(ip_, args, output, timeoutMs);
}

// A refused call leaves *output untouched. A command that runs longer than run()'s default of 15 s
// is killed and counts as failed.
bool NetnsBridge::runInBox(int i, const QStringList& command, QString* output)
{
    if (!ok_ || command.isEmpty() || i < 0 || i >= boxes_.size())
        return false;
    return run(QStringList{QStringLiteral("netns"), QStringLiteral("exec"), boxes_[i].ns} + command, output);
}

// The caller owns the process and teardown() does not stop it, so it should be gone before the
// bridge is: a process still inside keeps the box's namespace alive.
std::unique_ptr<QProcess> NetnsBridge::startInBox(int i, const QStringList& command)
{
    if (!ok_ || command.isEmpty() || i < 0 || i >= boxes_.size())
        return nullptr;
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(ip_, QStringList{QStringLiteral("netns"), QStringLiteral("exec"), boxes_[i].ns} + command);
    // Null means that ip itself did not start. A command that ip cannot find still returns a
    // process, which then ends early with an error code.
    if (!p->waitForStarted(5000))
        return nullptr;
    return p;
}

} // namespace zt::test
