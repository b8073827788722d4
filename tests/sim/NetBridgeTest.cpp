// Several simulated boxes on one network: the PC namespace with its bridge,
// a namespace per box, what reaches which box, which threads are where, and
// that nothing is left behind, nor taken from a helper of a running process.
#include "BoxSimProcess.h"
#include "NetnsBridge.h"
#include "NetnsPair.h"
#include "NetnsTools.h"
#include "SimClient.h"
#include "TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace simtest;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsBridge;
using zt::test::NetnsPair;

namespace {

constexpr int kPort = 20824;

// The network namespace of the calling thread, and that of a named one.
ino_t ThreadNamespace()
{
    struct stat s{};
    return ::stat("/proc/thread-self/ns/net", &s) == 0 ? s.st_ino : 0;
}

ino_t NamedNamespace(const QString& name)
{
    struct stat s{};
    return ::stat((QStringLiteral("/run/netns/") + name).toLocal8Bit().constData(), &s) == 0 ? s.st_ino : 0;
}

bool NamespaceExists(const QString& name)
{
    return QFile::exists(QStringLiteral("/run/netns/") + name);
}

// A thread that runs what it is given, one call at a time, and waits for
// the result.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    template <class F>
    auto call(F f) -> decltype(f())
    {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back([&task] { task(); });
        }
        wake_.notify_all();
        return result.get();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;

    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
};

// One datagram from this thread's namespace, from port 20824 as the tool
// sends, to the box's port 20824.
bool SendDatagram(const QString& from, const QString& to, const QByteArray& payload)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kPort);
    inet_pton(AF_INET, from.toLatin1().constData(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(kPort);
    inet_pton(AF_INET, to.toLatin1().constData(), &remote.sin_addr);
    const bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                      ::sendto(fd, payload.constData(), size_t(payload.size()), 0,
                               reinterpret_cast<sockaddr*>(&remote), sizeof remote) == payload.size();
    ::close(fd);
    return sent;
}

// A UDP listener on port 20824 in box i that writes what it receives.
std::unique_ptr<QProcess> Listen(NetnsBridge& bridge, int i, std::string* why)
{
    auto listener = bridge.startInBox(i, {QStringLiteral("socat"), QStringLiteral("-u"),
                                          QStringLiteral("UDP4-RECV:%1").arg(kPort), QStringLiteral("STDOUT")});
    if (!listener) {
        *why = "socat does not start (scripts/deps installs it)";
        return nullptr;
    }
    const bool bound = zt::test::WaitUntil(
        [&] {
            QString sockets;
            bridge.runInBox(i, {QStringLiteral("ss"), QStringLiteral("-Hlun")}, &sockets);
            return sockets.contains(QStringLiteral(":%1").arg(kPort)) || listener->state() == QProcess::NotRunning;
        },
        10000);
    if (!bound || listener->state() == QProcess::NotRunning) {
        *why = "no listener in box " + std::to_string(i + 1) + ": " + listener->readAll().toStdString();
        return nullptr;
    }
    return listener;
}

struct ArpEntry {
    QString mac;
    QString device;
    bool complete = false;
};

// The calling thread's ARP table by address (/proc/net is the main
// thread's; thread-self is this one's).
std::map<QString, ArpEntry> ArpTable()
{
    std::map<QString, ArpEntry> table;
    QFile file(QStringLiteral("/proc/thread-self/net/arp"));
    if (!file.open(QIODevice::ReadOnly))
        return table;
    const QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // IP address  HW type  Flags  HW address  Mask  Device
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList f = lines[i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f.size() >= 6)
            table[f[0]] = ArpEntry{f[3].toLower(), f[5], (f[2].toInt(nullptr, 16) & 0x2) != 0};
    }
    return table;
}

// Skips where namespaces cannot be made at all; any other failure to set
// up fails.
#define REQUIRE_BRIDGE(bridge)                                                                                 \
    do {                                                                                                       \
        if (!(bridge).ok()) {                                                                                  \
            if ((bridge).unavailable())                                                                        \
                GTEST_SKIP() << (bridge).error().toStdString();                                                \
            FAIL() << (bridge).error().toStdString();                                                          \
        }                                                                                                      \
    } while (false)

NetnsBridge::Options Boxes(int count)
{
    NetnsBridge::Options o;
    o.boxCount = count;
    return o;
}

} // namespace

TEST(BoxSimBridge, EveryBoxAnswersAtItsOwnAddressWithItsOwnMac)
{
    struct Case {
        const char* name;
        NetnsBridge::Options options;
        QStringList ips;
        QStringList macs;
    };
    NetnsBridge::Options given;
    given.pcIp = QStringLiteral("10.61.0.1");
    given.prefixLength = 16;
    given.boxCount = 4;
    given.boxIps = QStringList{QString(), QStringLiteral("10.61.7.9")};
    given.boxMacs = QStringList{QString(), QString(), QStringLiteral("02:5A:7E:AB:CD:EF")};
    const Case cases[] = {
        {"defaults", Boxes(4),
         {"192.168.250.2", "192.168.250.3", "192.168.250.4", "192.168.250.5"},
         {"02:5a:7e:00:00:01", "02:5a:7e:00:00:02", "02:5a:7e:00:00:03", "02:5a:7e:00:00:04"}},
        {"an address and a MAC of their own", given,
         {"10.61.0.2", "10.61.7.9", "10.61.0.4", "10.61.0.5"},
         {"02:5a:7e:00:00:01", "02:5a:7e:00:00:02", "02:5a:7e:ab:cd:ef", "02:5a:7e:00:00:04"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetnsBridge bridge(c.options);
        REQUIRE_BRIDGE(bridge);
        ASSERT_EQ(bridge.boxCount(), 4);
        QStringList ips, macs;
        for (int i = 0; i < bridge.boxCount(); ++i) {
            ips << bridge.boxIp(i);
            macs << bridge.boxMac(i);
            EXPECT_TRUE(Ping(bridge.boxIp(i), kAnswerMs)) << "box " << i + 1;
        }
        EXPECT_EQ(ips, c.ips);
        EXPECT_EQ(macs, c.macs);

        const std::map<QString, ArpEntry> arp = ArpTable();
        for (int i = 0; i < c.ips.size(); ++i) {
            SCOPED_TRACE("box " + std::to_string(i + 1));
            const auto entry = arp.find(c.ips[i]);
            ASSERT_NE(entry, arp.end()) << "no ARP entry in the PC namespace";
            EXPECT_EQ(entry->second.mac, c.macs[i]);
            EXPECT_EQ(entry->second.device, bridge.bridgeDevice());
            EXPECT_TRUE(entry->second.complete);
        }
    }
}

TEST(BoxSimBridge, EachDatagramArrivesOnlyInItsBox)
{
    NetnsBridge bridge(Boxes(4));
    REQUIRE_BRIDGE(bridge);
    std::vector<std::unique_ptr<QProcess>> listeners;
    for (int i = 0; i < bridge.boxCount(); ++i) {
        std::string why;
        listeners.push_back(Listen(bridge, i, &why));
        ASSERT_TRUE(listeners.back()) << why;
    }
    auto payload = [](int i) { return QByteArray("to box ") + QByteArray::number(i + 1) + '\n'; };
    for (int i = 0; i < bridge.boxCount(); ++i)
        ASSERT_TRUE(SendDatagram(bridge.pcIp(), bridge.boxIp(i), payload(i))) << std::strerror(errno);

    std::vector<QByteArray> received(listeners.size());
    auto readAll = [&] {
        for (std::size_t i = 0; i < listeners.size(); ++i)
            received[i] += listeners[i]->readAll();
    };
    EXPECT_TRUE(zt::test::WaitUntil(
        [&] {
            readAll();
            for (std::size_t i = 0; i < received.size(); ++i)
                if (!received[i].contains(payload(int(i))))
                    return false;
            return true;
        },
        10000));
    // A datagram that went astray would arrive as soon as the right ones.
    zt::test::PumpFor(200);
    readAll();
    for (std::size_t i = 0; i < received.size(); ++i)
        EXPECT_EQ(received[i].toStdString(), payload(int(i)).toStdString()) << "box " << i + 1;
}

TEST(BoxSimBridge, ThreadsAndThePcNamespace)
{
    const ino_t original = ThreadNamespace();
    Worker before; // runs before the bridge exists
    NetnsBridge bridge(Boxes(2));
    REQUIRE_BRIDGE(bridge);
    const ino_t pc = NamedNamespace(bridge.pcNamespace());
    ASSERT_NE(pc, 0u);
    ASSERT_NE(pc, original);
    EXPECT_EQ(ThreadNamespace(), pc) << "the constructing thread is in the PC namespace";

    // A thread takes the namespace of the thread that starts it.
    Worker after;
    EXPECT_EQ(after.call(ThreadNamespace), pc) << "started by the constructing thread after construction";
    EXPECT_EQ(before.call(ThreadNamespace), original) << "started before: stays where it was";
    EXPECT_EQ(before.call([] {
        Worker child;
        return child.call(ThreadNamespace);
    }),
              original)
        << "started now by a thread outside";

    // Any thread can enter; only that thread moves.
    QString error;
    EXPECT_TRUE(before.call([&] { return bridge.enterPcNamespace(&error); })) << error.toStdString();
    EXPECT_EQ(before.call(ThreadNamespace), pc);
    EXPECT_EQ(ThreadNamespace(), pc);
    EXPECT_TRUE(after.call([] { return ::unshare(CLONE_NEWNET) == 0; })) << "a fresh, empty namespace";
    EXPECT_NE(after.call(ThreadNamespace), pc);
    EXPECT_TRUE(after.call([&] { return bridge.enterPcNamespace(&error); })) << error.toStdString();
    EXPECT_EQ(after.call(ThreadNamespace), pc);

    // From there the thread reaches the boxes.
    std::string why;
    auto listener = Listen(bridge, 1, &why);
    ASSERT_TRUE(listener) << why;
    EXPECT_TRUE(after.call([&] { return SendDatagram(bridge.pcIp(), bridge.boxIp(1), "from a thread\n"); }));
    QByteArray received;
    EXPECT_TRUE(zt::test::WaitUntil(
        [&] {
            received += listener->readAll();
            return received == "from a thread\n";
        },
        10000))
        << received.toStdString();
}

TEST(BoxSimBridge, NamespacesAndLinksGoWithTheBridge)
{
    const ino_t original = ThreadNamespace();
    // Open handles keep the namespaces themselves alive, so that what is
    // left in them can be seen: the links must go before them.
    int pcHandle = -1;
    std::vector<int> boxHandles;
    QStringList names, portDevices, boxDevices;
    QString bridgeDevice;
    {
        NetnsBridge bridge(Boxes(4));
        REQUIRE_BRIDGE(bridge);
        names << bridge.pcNamespace();
        bridgeDevice = bridge.bridgeDevice();
        for (int i = 0; i < bridge.boxCount(); ++i) {
            names << bridge.boxNamespace(i);
            portDevices << bridge.portDevice(i);
            boxDevices << bridge.boxDevice(i);
            EXPECT_LE(bridge.boxDevice(i).size(), IFNAMSIZ - 1);
            EXPECT_LE(bridge.portDevice(i).size(), IFNAMSIZ - 1);
        }
        EXPECT_EQ(names.size(), QSet<QString>(names.begin(), names.end()).size()) << "names of their own";
        pcHandle = ::open(("/run/netns/" + bridge.pcNamespace()).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        for (int i = 0; i < bridge.boxCount(); ++i)
            boxHandles.push_back(
                ::open(("/run/netns/" + bridge.boxNamespace(i)).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC));
    }
    EXPECT_EQ(ThreadNamespace(), original) << "the thread is back where it was";
    for (const QString& name : names)
        EXPECT_FALSE(NamespaceExists(name)) << name.toStdString();

    auto deviceIn = [](int handle, const QString& device) {
        Worker w;
        return w.call([&] {
            if (::setns(handle, CLONE_NEWNET) != 0)
                return -1;
            return int(::if_nametoindex(device.toLatin1().constData()));
        });
    };
    ASSERT_GE(pcHandle, 0);
    EXPECT_EQ(deviceIn(pcHandle, QStringLiteral("lo")), 1) << "the check itself sees the namespace";
    EXPECT_EQ(deviceIn(pcHandle, bridgeDevice), 0);
    for (const QString& port : portDevices)
        EXPECT_EQ(deviceIn(pcHandle, port), 0) << port.toStdString();
    for (std::size_t i = 0; i < boxHandles.size(); ++i) {
        ASSERT_GE(boxHandles[i], 0);
        EXPECT_EQ(deviceIn(boxHandles[i], boxDevices[int(i)]), 0) << boxDevices[int(i)].toStdString();
        ::close(boxHandles[i]);
    }
    ::close(pcHandle);
}

TEST(BoxSimBridge, OptionsThatDoNotFitAreRefused)
{
    struct Case {
        const char* name;
        int count;
        QStringList ips;
        QStringList macs;
        const char* error;
    };
    const Case cases[] = {
        {"no box", 0, {}, {}, "1 to 250 boxes"},
        {"one address twice", 3, {"", "", "192.168.250.3"}, {}, "box 3: the address 192.168.250.3 is taken"},
        {"the PC's address", 2, {"192.168.250.1"}, {}, "box 1: the address 192.168.250.1 is taken"},
        {"outside the network", 2, {"", "192.168.251.2"}, {}, "box 2: 192.168.251.2 is not a host of 192.168.250.0/24"},
        {"the broadcast address", 1, {"192.168.250.255"}, {}, "is not a host"},
        {"not an address", 1, {"192.168.250"}, {}, "box 1: not an address"},
        {"one MAC twice, in either case", 2, {}, {"02:5A:7E:00:00:02"}, "box 2: the MAC 02:5a:7e:00:00:02 is taken"},
        {"not a MAC", 1, {}, {"02:5a:7e:00:01"}, "box 1: not a MAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetnsBridge::Options o = Boxes(c.count);
        o.boxIps = c.ips;
        o.boxMacs = c.macs;
        NetnsBridge bridge(o);
        EXPECT_FALSE(bridge.ok());
        EXPECT_FALSE(bridge.unavailable());
        EXPECT_TRUE(bridge.error().contains(QLatin1String(c.error))) << bridge.error().toStdString();
    }
}

TEST(BoxSimBridge, HelperNamespaceNames)
{
    const struct {
        const char* name;
        qint64 owner;
    } cases[] = {
        {"zt-12-3-tool", 12}, {"zt-12-3-box", 12},   {"zt-12-3-pc", 12},        {"zt-12-3-box4", 12},
        {"zt-12-3-box17", 12}, {"zt-12-3-tools", 0}, {"zt-12-3-pc1", 0},        {"zt-12-pc", 0},
        {"zt-12-3-box-x", 0}, {"x-zt-12-3-pc", 0},   {"zt-sleep-inhibitor-1", 0}, {"zt-12-3-", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zt::test::netns::OwnerOf(QString::fromLatin1(c.name)), c.owner) << c.name;
}

// Each helper removes the namespaces both kinds left behind when their
// process ended, and keeps those of running processes, the other kind's too.
TEST(BoxSimBridge, StaleNamespacesOfEitherKindGoAndLiveOnesStay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const QString ip = zt::test::netns::FindIp();
    ASSERT_FALSE(ip.isEmpty());
    auto ipRun = [&](const QStringList& args) { return zt::test::netns::RunPumping(ip, args, nullptr, 15000); };

    const QStringList staleRoles{"tool", "box", "pc", "box1", "box2"};
    QStringList stale;
    for (const QString& role : staleRoles)
        stale << QStringLiteral("zt-%1-7-%2").arg(gone).arg(role);
    // Not a helper's name: stays, whoever made it.
    const QString foreign = QStringLiteral("zt-%1-pc").arg(gone);
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        for (const QString& name : stale + QStringList{foreign})
            ipRun({"netns", "del", name});
    }};

    for (const bool bridgeRemoves : {false, true}) {
        SCOPED_TRACE(bridgeRemoves ? "a bridge removes" : "a pair removes");
        for (const QString& name : stale + QStringList{foreign})
            ASSERT_TRUE(ipRun({"netns", "add", name})) << name.toStdString();
        QStringList live;
        {
            std::unique_ptr<NetnsPair> pair;
            std::unique_ptr<NetnsBridge> bridge;
            if (bridgeRemoves) {
                pair = std::make_unique<NetnsPair>();
                ASSERT_TRUE(pair->ok()) << pair->error().toStdString();
                bridge = std::make_unique<NetnsBridge>(Boxes(2));
                ASSERT_TRUE(bridge->ok()) << bridge->error().toStdString();
            } else {
                bridge = std::make_unique<NetnsBridge>(Boxes(2));
                ASSERT_TRUE(bridge->ok()) << bridge->error().toStdString();
                pair = std::make_unique<NetnsPair>();
                ASSERT_TRUE(pair->ok()) << pair->error().toStdString();
            }
            live << pair->toolNamespace() << pair->boxNamespace() << bridge->pcNamespace() << bridge->boxNamespace(0)
                 << bridge->boxNamespace(1);
            for (const QString& name : stale)
                EXPECT_FALSE(NamespaceExists(name)) << name.toStdString();
            for (const QString& name : live)
                EXPECT_TRUE(NamespaceExists(name)) << name.toStdString();
            EXPECT_TRUE(NamespaceExists(foreign));
            // The later one goes first: each puts the thread back where it found it.
            if (bridgeRemoves)
                bridge.reset();
            else
                pair.reset();
        }
        cleanup.run();
        for (const QString& name : live)
            EXPECT_FALSE(NamespaceExists(name)) << name.toStdString();
    }
}

TEST(BoxSimBridge, TwoSimulatorsStartInTheirOwnBoxes)
{
    NetnsBridge bridge(Boxes(2));
    REQUIRE_BRIDGE(bridge);
    std::vector<std::unique_ptr<BoxSimProcess>> sims;
    for (int i = 0; i < bridge.boxCount(); ++i) {
        sims.push_back(std::make_unique<BoxSimProcess>(BoxSimOptions{
            QStringLiteral("QX110"), {QStringLiteral("--net-if"), bridge.boxDevice(i)}, bridge.boxNamespace(i), 50}));
        QString error;
        ASSERT_TRUE(sims.back()->start(&error)) << "box " << i + 1 << ": " << error.toStdString();
    }
    EXPECT_NE(sims[0]->ptyPath(), sims[1]->ptyPath());
    for (int i = 0; i < bridge.boxCount(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i + 1));
        EXPECT_TRUE(QFileInfo::exists(sims[i]->ptyPath()));
        EXPECT_TRUE(sims[i]->running());
        struct stat s{};
        const QByteArray ns = QByteArray("/proc/") + QByteArray::number(sims[i]->processId()) + "/ns/net";
        ASSERT_EQ(::stat(ns.constData(), &s), 0);
        EXPECT_EQ(s.st_ino, NamedNamespace(bridge.boxNamespace(i))) << "the simulator runs in its box's namespace";
        EXPECT_TRUE(Ping(bridge.boxIp(i), kAnswerMs));
    }
}
