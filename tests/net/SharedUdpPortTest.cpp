// The UDP port shared by the box sessions of one process, on loopback in the
// test process's own network namespace (PrivateNetEnv.cpp): the boxes are
// plain sockets bound to 127.0.0.2, 127.0.0.3 ..., so that their sender
// addresses differ.
#include "net/SharedUdpPort.h"

#include "NetTestUtil.h"
#include "TestSupport.h"
#include "common/AutoResetEvent.h"
#include "common/Clock.h"

#include <QDir>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace zt;
using zt::test::BoundPort;
using zt::test::OpenDescriptorCount;
using zt::test::UdpPeer;
using zt::test::UnusedUdpPort;
using zt::test::WaitUntil;

constexpr std::uint32_t kLoopback = 0x7F000001u;

std::uint32_t BoxAddress(int k) // 127.0.0.2 for k = 0
{
    return kLoopback + 1 + std::uint32_t(k);
}

MacAddress BoxMac(std::uint8_t last)
{
    return MacAddress{0x02, 0x5A, 0x7E, 0x00, 0x00, last};
}

// A box's socket: bound to one loopback address, sending to the shared port.
class BoxSocket {
public:
    explicit BoxSocket(std::uint32_t address, std::uint16_t port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        port_ = BoundPort(fd_);
    }
    ~BoxSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    bool send(const std::vector<std::uint8_t>& data, std::uint16_t toPort)
    {
        const sockaddr_in to = [&] {
            sockaddr_in a;
            std::memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(toPort);
            a.sin_addr.s_addr = htonl(kLoopback);
            return a;
        }();
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to)
            == static_cast<ssize_t>(data.size());
    }
    // One datagram within timeoutMs; empty on time-out.
    std::vector<std::uint8_t> receive(int timeoutMs, std::uint16_t* fromPort = nullptr)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return {};
        std::vector<std::uint8_t> data(4096);
        sockaddr_in from;
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        data.resize(n > 0 ? std::size_t(n) : 0);
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        return data;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A packet with header, opcode, body and checksum.
std::vector<std::uint8_t> Packet(std::uint8_t opcode, const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> p = {QxMagic0, QxMagic1, 0, 0, opcode};
    p.insert(p.end(), body.begin(), body.end());
    p.push_back(0);
    p[2] = std::uint8_t(p.size() >> 8);
    p[3] = std::uint8_t(p.size());
    std::uint8_t x = 0;
    for (std::uint8_t b : p)
        x ^= b;
    p.back() = x;
    return p;
}

// An announcement: speed, hardware address, box address.
std::vector<std::uint8_t> Discover(const MacAddress& mac, std::uint32_t address)
{
    std::vector<std::uint8_t> body = {0x01, 0xC2, 0x00};
    body.insert(body.end(), mac.begin(), mac.end());
    for (int shift = 24; shift >= 0; shift -= 8)
        body.push_back(std::uint8_t(address >> shift));
    return Packet(OP_DISCOVER, body);
}

// A numbered datagram of box k.
std::vector<std::uint8_t> Numbered(int box, int number)
{
    return Packet(OP_PROGRESS, {std::uint8_t(number), std::uint8_t(box), std::uint8_t(number >> 8),
                                std::uint8_t(number >> 16), std::uint8_t(number >> 24)});
}

// UDP sockets of the process bound to port.
int SocketsOnPort(std::uint16_t port)
{
    int count = 0;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& name : fds) {
        char target[64] = {};
        const QByteArray path = QByteArrayLiteral("/proc/self/fd/") + name.toLatin1();
        if (::readlink(path.constData(), target, sizeof target - 1) <= 0 || std::strncmp(target, "socket:", 7) != 0)
            continue;
        const int fd = name.toInt();
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM && BoundPort(fd) == port)
            ++count;
    }
    return count;
}

// The address and port a socket is connected to; (0, 0) when it is not.
std::pair<std::uint32_t, std::uint16_t> PeerOf(int fd)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    socklen_t length = sizeof a;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return {0, 0};
    return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

int ThreadCount()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

bool PlainBindWorks(std::uint16_t port)
{
    UdpPeer probe(port);
    return probe.ok();
}

UdpSubscription::Options Box(std::uint32_t address, AutoResetEvent* event = nullptr)
{
    UdpSubscription::Options o;
    o.boxAddress = Ipv4Address::FromValue(address);
    o.wakeUp = event;
    return o;
}

// Waits until the reader thread has taken count datagrams in all.
bool ReaderTook(const UdpSubscription& s, std::uint64_t count)
{
    return WaitUntil([&] { return s.port().stats().received >= count; }, 10000);
}

class SharedUdpPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = UnusedUdpPort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(SharedUdpPort::OpenCount(), 0) << "a shared socket outlived its test";
    }
    std::uint16_t port = 0;
};

TEST_F(SharedUdpPortTest, ManySessionsOnTheirOwnThreadsEachGetOnlyTheirBox)
{
    constexpr int kBoxes = 4;
    constexpr int kDatagrams = 3000;
    constexpr int kWindow = 32; // sent but not yet taken: below the queue depth and the socket's buffer

    std::vector<std::unique_ptr<BoxSocket>> boxes;
    for (int k = 0; k < kBoxes; ++k) {
        boxes.push_back(std::make_unique<BoxSocket>(BoxAddress(k)));
        ASSERT_TRUE(boxes.back()->ok()) << k;
    }

    std::atomic<int> opened{0};
    std::atomic<bool> go{false};
    std::atomic<int> taken[kBoxes] = {};
    std::atomic<int> misrouted{0};
    std::atomic<int> duplicates{0};
    std::atomic<int> failedOpens{0};
    std::atomic<int> badSender{0};
    std::atomic<SharedUdpPort*> shared[kBoxes] = {};

    std::vector<std::thread> sessions;
    for (int k = 0; k < kBoxes; ++k) {
        sessions.emplace_back([&, k] {
            AutoResetEvent event(QStringLiteral("wake-up"));
            int error = 0;
            auto sub = UdpSubscription::Open(port, Box(BoxAddress(k), &event), &error);
            if (!sub) {
                ++failedOpens;
                ++opened;
                return;
            }
            shared[k] = &sub->port();
            ++opened;
            std::vector<bool> seen(kDatagrams, false);
            std::uint8_t buffer[SharedUdpPort::SlotSize];
            const std::int64_t deadline = NowMs() + 60000;
            while (taken[k] < kDatagrams && NowMs() < deadline) {
                event.wait(10);
                Ipv4Address sender;
                std::uint16_t senderPort = 0;
                int n;
                while ((n = sub->receive(buffer, sizeof buffer, sender, senderPort)) > 0) {
                    if (sender.value() != BoxAddress(k) || senderPort != boxes[k]->port())
                        ++badSender;
                    const int box = buffer[6];
                    const int number = buffer[5] | (buffer[7] << 8) | (buffer[8] << 16) | (buffer[9] << 24);
                    if (box != k || number < 0 || number >= kDatagrams) {
                        ++misrouted;
                        continue;
                    }
                    if (seen[std::size_t(number)])
                        ++duplicates;
                    seen[std::size_t(number)] = true;
                    ++taken[k];
                }
            }
            // The answer goes to the box's address and the remote port.
            sub->setRemotePort(boxes[k]->port());
            const std::vector<std::uint8_t> answer = Numbered(k, 7);
            sub->send(answer.data(), int(answer.size()));
            while (!go) // the port stays open until every box has its answer
                SleepMs(1);
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return opened == kBoxes; }, 10000));
    ASSERT_EQ(failedOpens, 0);

    std::vector<std::thread> senders;
    std::atomic<int> sendFailures{0};
    for (int k = 0; k < kBoxes; ++k) {
        senders.emplace_back([&, k] {
            for (int i = 0; i < kDatagrams; ++i) {
                const std::int64_t deadline = NowMs() + 20000;
                while (i - taken[k] >= kWindow && NowMs() < deadline)
                    SleepMs(1);
                if (!boxes[k]->send(Numbered(k, i), port))
                    ++sendFailures;
            }
        });
    }
    for (auto& t : senders)
        t.join();

    std::vector<std::vector<std::uint8_t>> answers(kBoxes);
    std::vector<std::uint16_t> answerPorts(kBoxes);
    for (int k = 0; k < kBoxes; ++k)
        answers[k] = boxes[k]->receive(20000, &answerPorts[k]);
    const SharedUdpPort::Stats stats = shared[0].load()->stats();
    go = true;
    for (auto& t : sessions)
        t.join();

    EXPECT_EQ(sendFailures, 0);
    EXPECT_EQ(misrouted, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(badSender, 0);
    for (int k = 0; k < kBoxes; ++k) {
        EXPECT_EQ(taken[k], kDatagrams) << "box " << k;
        EXPECT_EQ(shared[k].load(), shared[0].load()) << "box " << k << " has a socket of its own";
        EXPECT_EQ(answers[k], Numbered(k, 7)) << "box " << k;
        EXPECT_EQ(answerPorts[k], port) << "box " << k;
    }
    EXPECT_EQ(stats.received, std::uint64_t(kBoxes * kDatagrams));
    EXPECT_EQ(stats.delivered, std::uint64_t(kBoxes * kDatagrams));
    EXPECT_EQ(stats.unrouted, 0u);
    EXPECT_EQ(stats.overflow, 0u);
    EXPECT_EQ(SharedUdpPort::OpenCount(), 0);
}

// Announcements from an address that is no session's box: routed by the
// hardware address they carry, else by the box address they carry.
TEST_F(SharedUdpPortTest, AnnouncementsGoToTheBoxTheyNameOthersOfNobodyAreDropped)
{
    const std::uint32_t a = BoxAddress(0), b = BoxAddress(1), stranger = BoxAddress(7);
    UdpSubscription::Options optionsA = Box(a);
    optionsA.boxMac = BoxMac(0x0A);
    int error = 0;
    auto subA = UdpSubscription::Open(port, optionsA, &error);
    ASSERT_TRUE(subA) << error;
    auto subB = UdpSubscription::Open(port, Box(b), &error);
    ASSERT_TRUE(subB) << error;
    subB->setBoxMac(BoxMac(0x0B));

    BoxSocket fromStranger(stranger);
    BoxSocket fromB(b);
    ASSERT_TRUE(fromStranger.ok() && fromB.ok());

    std::vector<std::uint8_t> shortDiscover = Discover(BoxMac(0x0B), b);
    shortDiscover.resize(17);
    std::vector<std::uint8_t> nopNamingB = Discover(BoxMac(0x0B), b);
    nopNamingB[4] = OP_NOP;

    struct Case {
        const char* what;
        BoxSocket* from;
        std::vector<std::uint8_t> datagram;
        UdpSubscription* to; // null: dropped
    };
    const Case cases[] = {
        {"by hardware address", &fromStranger, Discover(BoxMac(0x0B), 0), subB.get()},
        {"by box address", &fromStranger, Discover(BoxMac(0x99), a), subA.get()},
        {"hardware address before box address", &fromStranger, Discover(BoxMac(0x0A), b), subA.get()},
        {"the sender before what it names", &fromB, Discover(BoxMac(0x0A), a), subB.get()},
        {"naming nobody", &fromStranger, Discover(BoxMac(0x99), BoxAddress(8)), nullptr},
        {"not an announcement", &fromStranger, nopNamingB, nullptr},
        {"too short to name a box", &fromStranger, shortDiscover, nullptr},
        {"no packet of nobody", &fromStranger, {1, 2, 3}, nullptr},
    };
    std::uint64_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SharedUdpPort::Stats before = subA->port().stats();
        ASSERT_TRUE(c.from->send(c.datagram, port));
        ASSERT_TRUE(ReaderTook(*subA, ++sent));
        const SharedUdpPort::Stats after = subA->port().stats();

        for (UdpSubscription* s : {subA.get(), subB.get()}) {
            std::uint8_t buffer[SharedUdpPort::SlotSize];
            Ipv4Address sender;
            std::uint16_t senderPort = 0;
            const int n = s->receive(buffer, sizeof buffer, sender, senderPort);
            if (s == c.to) {
                ASSERT_EQ(n, int(c.datagram.size()));
                EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + n), c.datagram);
                EXPECT_EQ(senderPort, c.from->port());
            } else {
                EXPECT_EQ(n, 0) << (s == subA.get() ? "A" : "B") << " got it";
            }
        }
        EXPECT_EQ(after.unrouted - before.unrouted, c.to ? 0u : 1u);
        EXPECT_EQ(after.delivered - before.delivered, c.to ? 1u : 0u);
        if (!c.to) {
            EXPECT_EQ(after.lastUnroutedSender, Ipv4Address::FromValue(stranger));
            EXPECT_EQ(after.lastUnroutedPort, fromStranger.port());
        }
    }
}

TEST_F(SharedUdpPortTest, BoxAddressesAreUniqueAndMoveTheRouting)
{
    const std::uint32_t a = BoxAddress(0), b = BoxAddress(1), c = BoxAddress(2);
    int error = 0;
    auto subA = UdpSubscription::Open(port, Box(a), &error);
    ASSERT_TRUE(subA) << error;
    auto again = UdpSubscription::Open(port, Box(a), &error);
    EXPECT_FALSE(again);
    EXPECT_EQ(error, EEXIST);

    auto subB = UdpSubscription::Open(port, Box(0), &error); // address not known yet
    ASSERT_TRUE(subB) << error;
    EXPECT_FALSE(subB->setBoxAddress(Ipv4Address::FromValue(a)));
    EXPECT_EQ(subB->boxAddress(), Ipv4Address());
    EXPECT_EQ(subB->send("x", 1, &error), 0);
    EXPECT_EQ(error, EDESTADDRREQ);

    // The attach gives box B address c: from then on c's datagrams are B's,
    // and when A moves to b, b's are A's and a's nobody's.
    EXPECT_TRUE(subB->setBoxAddress(Ipv4Address::FromValue(c)));
    EXPECT_TRUE(subA->setBoxAddress(Ipv4Address::FromValue(b)));
    BoxSocket fromA(a), fromB(b), fromC(c);
    ASSERT_TRUE(fromA.ok() && fromB.ok() && fromC.ok());
    ASSERT_TRUE(fromC.send(Numbered(2, 1), port));
    ASSERT_TRUE(fromB.send(Numbered(1, 1), port));
    ASSERT_TRUE(fromA.send(Numbered(0, 1), port));
    ASSERT_TRUE(ReaderTook(*subA, 3));

    std::uint8_t buffer[SharedUdpPort::SlotSize];
    Ipv4Address sender;
    std::uint16_t senderPort = 0;
    ASSERT_EQ(subB->receive(buffer, sizeof buffer, sender, senderPort), int(Numbered(2, 1).size()));
    EXPECT_EQ(sender, Ipv4Address::FromValue(c));
    EXPECT_EQ(subB->receive(buffer, sizeof buffer, sender, senderPort), 0);
    ASSERT_GT(subA->receive(buffer, sizeof buffer, sender, senderPort), 0);
    EXPECT_EQ(sender, Ipv4Address::FromValue(b));
    EXPECT_EQ(subA->receive(buffer, sizeof buffer, sender, senderPort), 0);
    EXPECT_EQ(subA->port().stats().unrouted, 1u);
    EXPECT_EQ(subA->port().stats().lastUnroutedSender, Ipv4Address::FromValue(a));
}

TEST_F(SharedUdpPortTest, AFullQueueDropsAndCountsAndTheEventStaysSetWhileDatagramsWait)
{
    AutoResetEvent event(QStringLiteral("wake-up"));
    UdpSubscription::Options options = Box(BoxAddress(0), &event);
    options.queueDepth = 4;
    int error = 0;
    auto sub = UdpSubscription::Open(port, options, &error);
    ASSERT_TRUE(sub) << error;
    EXPECT_FALSE(event.wait(0));

    BoxSocket box(BoxAddress(0));
    ASSERT_TRUE(box.ok());
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(box.send(Numbered(0, i), port));
    ASSERT_TRUE(ReaderTook(*sub, 10));

    EXPECT_EQ(sub->queued(), 4);
    EXPECT_EQ(sub->overflow(), 6u);
    EXPECT_EQ(sub->port().stats().overflow, 6u);
    EXPECT_EQ(sub->port().stats().delivered, 4u);
    // One datagram taken per wake-up: the event wakes again as long as any
    // waits, the oldest first; a short buffer takes the datagram's start.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(event.wait(0)) << i;
        std::uint8_t buffer[6];
        Ipv4Address sender;
        std::uint16_t senderPort = 0;
        ASSERT_EQ(sub->receive(buffer, sizeof buffer, sender, senderPort), 6);
        EXPECT_EQ(buffer[5], i);
    }
    EXPECT_FALSE(event.wait(0));
    std::uint8_t buffer[8];
    Ipv4Address sender;
    std::uint16_t senderPort = 7;
    EXPECT_EQ(sub->receive(buffer, sizeof buffer, sender, senderPort), 0);
    EXPECT_EQ(sender.value(), 0xFFFFFFFFu);
    EXPECT_EQ(senderPort, 0);
}

TEST_F(SharedUdpPortTest, ASessionEndingWhileItsBoxSendsDisturbsNoOther)
{
    constexpr int kForB = 2000;
    int error = 0;
    auto subA = std::make_unique<std::unique_ptr<UdpSubscription>>(UdpSubscription::Open(port, Box(BoxAddress(0)), &error));
    ASSERT_TRUE(*subA) << error;
    AutoResetEvent eventB(QStringLiteral("wake-up"));
    auto subB = UdpSubscription::Open(port, Box(BoxAddress(1), &eventB), &error);
    ASSERT_TRUE(subB) << error;
    SharedUdpPort& shared = subB->port();

    BoxSocket boxA(BoxAddress(0)), boxB(BoxAddress(1));
    ASSERT_TRUE(boxA.ok() && boxB.ok());
    // The boxes send no faster than the reader takes, so that the socket's
    // own buffer never drops anything.
    std::atomic<std::uint64_t> sent{0};
    auto paced = [&](BoxSocket& box, const std::vector<std::uint8_t>& datagram) {
        const std::int64_t deadline = NowMs() + 20000;
        while (sent - shared.stats().received >= 32 && NowMs() < deadline)
            SleepMs(1);
        box.send(datagram, port);
        ++sent;
    };
    std::atomic<bool> stop{false};
    std::thread senderA([&] {
        for (int i = 0; !stop; ++i)
            paced(boxA, Numbered(0, i));
    });
    std::thread senderB([&] {
        for (int i = 0; i < kForB; ++i) {
            paced(boxB, Numbered(1, i));
            if (i % 8 == 7)
                SleepMs(1);
        }
    });

    int takenA = 0, takenB = 0;
    std::uint8_t buffer[SharedUdpPort::SlotSize];
    Ipv4Address sender;
    std::uint16_t senderPort = 0;
    auto drainB = [&] {
        while (subB->receive(buffer, sizeof buffer, sender, senderPort) > 0)
            ++takenB;
    };
    // A takes some, then its session ends with datagrams queued and more
    // arriving.
    ASSERT_TRUE(WaitUntil([&] {
        while (takenA < 100 && (*subA)->receive(buffer, sizeof buffer, sender, senderPort) > 0)
            ++takenA;
        drainB();
        return takenA >= 100 && (*subA)->queued() > 0;
    }, 20000));
    subA.reset();
    const std::uint64_t unroutedAtEnd = shared.stats().unrouted;
    EXPECT_TRUE(WaitUntil([&] {
        drainB();
        return shared.stats().unrouted >= unroutedAtEnd + 200;
    }, 20000));
    stop = true;
    senderA.join();
    const std::int64_t deadline = NowMs() + 30000;
    while (takenB < kForB && NowMs() < deadline) {
        eventB.wait(10);
        drainB();
    }
    senderB.join();
    EXPECT_TRUE(WaitUntil([&] { return shared.stats().received == sent; }, 10000)) << "the socket lost datagrams";
    drainB();

    const SharedUdpPort::Stats stats = shared.stats();
    EXPECT_EQ(takenB, kForB);
    EXPECT_EQ(subB->overflow(), 0u);
    EXPECT_GT(stats.discarded, 0u);
    EXPECT_GE(stats.unrouted, 200u);
    EXPECT_EQ(stats.received, stats.delivered + stats.unrouted + stats.overflow);
    EXPECT_EQ(stats.delivered, std::uint64_t(takenA) + std::uint64_t(takenB) + stats.discarded);
    EXPECT_EQ(shared.subscriptionCount(), 1);
}

// A box that sends from the port its subscription sends to has its
// datagrams on its own socket, straight from the kernel, and its session's
// wake-up event wakes for them; everything else takes the reader's way as
// before: from the box's address but another port (queued for it),
// announcements naming a box (queued for that one), strangers (dropped and
// counted), also a stranger on a box's port.
TEST_F(SharedUdpPortTest, ABoxsOwnSocketCarriesItsDatagramsTheRestTakesTheReadersWay)
{
    const std::uint32_t a = BoxAddress(0), b = BoxAddress(1), stranger = BoxAddress(7);
    BoxSocket boxA(a), boxB(b), otherPortOfA(a), strangerSocket(stranger);
    ASSERT_TRUE(boxA.ok() && boxB.ok() && otherPortOfA.ok() && strangerSocket.ok());
    BoxSocket strangerOnAsPort(stranger, boxA.port());
    ASSERT_TRUE(strangerOnAsPort.ok());

    AutoResetEvent eventA(QStringLiteral("wake-up A")), eventB(QStringLiteral("wake-up B"));
    UdpSubscription::Options optionsA = Box(a, &eventA), optionsB = Box(b, &eventB);
    optionsA.remotePort = boxA.port();
    optionsB.remotePort = boxB.port();
    int error = 0;
    auto subA = UdpSubscription::Open(port, optionsA, &error);
    ASSERT_TRUE(subA) << error;
    auto subB = UdpSubscription::Open(port, optionsB, &error);
    ASSERT_TRUE(subB) << error;
    ASSERT_GE(subA->boxSocket(), 0);
    ASSERT_GE(subB->boxSocket(), 0);

    struct Case {
        const char* what;
        BoxSocket* from;
        std::vector<std::uint8_t> datagram;
        UdpSubscription* to; // null: dropped
        bool direct;         // on the box's own socket
    };
    const Case cases[] = {
        {"box A from its port", &boxA, Numbered(0, 1), subA.get(), true},
        {"box B from its port", &boxB, Numbered(1, 1), subB.get(), true},
        {"box A's address, another port", &otherPortOfA, Numbered(0, 2), subA.get(), false},
        {"a stranger's announcement naming B", &strangerSocket, Discover(BoxMac(0x99), b), subB.get(), false},
        {"a stranger", &strangerSocket, Numbered(7, 1), nullptr, false},
        {"a stranger on box A's port", &strangerOnAsPort, Numbered(7, 2), nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SharedUdpPort::Stats before = subA->port().stats();
        ASSERT_TRUE(c.from->send(c.datagram, port));
        if (!c.to) {
            ASSERT_TRUE(WaitUntil([&] { return subA->port().stats().unrouted == before.unrouted + 1; }, 10000));
            EXPECT_EQ(subA->port().stats().lastUnroutedSender, Ipv4Address::FromValue(stranger));
            EXPECT_EQ(subA->port().stats().lastUnroutedPort, c.from->port());
        } else {
            AutoResetEvent& event = c.to == subA.get() ? eventA : eventB;
            ASSERT_TRUE(WaitUntil([&] { event.wait(50); return !event.readySources().empty(); }, 10000));
            EXPECT_TRUE(event.sourceReady(c.direct ? c.to->boxSocket() : c.to->readyFd()));
            std::uint8_t buffer[SharedUdpPort::SlotSize];
            Ipv4Address sender;
            std::uint16_t senderPort = 0;
            const int n = c.to->receiveWait(buffer, sizeof buffer, 2000, sender, senderPort);
            ASSERT_EQ(n, int(c.datagram.size()));
            EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + n), c.datagram);
            EXPECT_EQ(senderPort, c.from->port());
        }
        // (The reader counts a datagram received once it has woken its
        // session, which may already have taken it.)
        EXPECT_TRUE(ReaderTook(*subA, before.received + 1));
        const SharedUdpPort::Stats after = subA->port().stats();
        EXPECT_EQ(after.direct - before.direct, c.direct ? 1u : 0u);
        EXPECT_EQ(after.delivered - before.delivered, c.to ? 1u : 0u);
        EXPECT_EQ(after.received - before.received, 1u);
        // Nothing more for either session.
        for (UdpSubscription* s : {subA.get(), subB.get()}) {
            std::uint8_t buffer[SharedUdpPort::SlotSize];
            Ipv4Address sender;
            std::uint16_t senderPort = 0;
            EXPECT_EQ(s->receiveWait(buffer, sizeof buffer, 20, sender, senderPort), 0)
                << (s == subA.get() ? "A" : "B") << " got more";
        }
    }

    // Another remote port gives box A a socket connected to it: what the
    // old port sends now takes the reader's way, the new one's comes
    // straight.
    subA->setRemotePort(otherPortOfA.port());
    ASSERT_GE(subA->boxSocket(), 0);
    const SharedUdpPort::Stats before = subA->port().stats();
    ASSERT_TRUE(boxA.send(Numbered(0, 3), port));
    ASSERT_TRUE(otherPortOfA.send(Numbered(0, 4), port));
    std::vector<int> numbers;
    for (int i = 0; i < 2; ++i) {
        std::uint8_t buffer[SharedUdpPort::SlotSize];
        Ipv4Address sender;
        std::uint16_t senderPort = 0;
        int n = 0;
        for (int tries = 0; tries < 200 && n == 0; ++tries)
            n = subA->receiveWait(buffer, sizeof buffer, 10, sender, senderPort);
        ASSERT_GT(n, 5) << i;
        numbers.push_back(buffer[5]);
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{3, 4}));
    EXPECT_EQ(subA->port().stats().direct - before.direct, 1u);
    // And what the session sends goes to the new port.
    const std::vector<std::uint8_t> answer = Numbered(0, 9);
    EXPECT_EQ(subA->send(answer.data(), int(answer.size())), int(answer.size()));
    EXPECT_EQ(otherPortOfA.receive(2000), answer);
}

// One socket of the port for all sessions, and one more for each box with
// an address, connected to it; the last session closes them all.
TEST_F(SharedUdpPortTest, OneSharedSocketAndOnePerBoxTheLastSessionClosesThem)
{
    const int threadsBefore = ThreadCount();
    int error = 0;
    auto first = UdpSubscription::Open(port, Box(BoxAddress(0)), &error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(PlainBindWorks(port)) << "not bound on all addresses";
    EXPECT_EQ(ThreadCount(), threadsBefore + 1) << "one reader thread";
    EXPECT_EQ(SocketsOnPort(port), 2);
    EXPECT_EQ(PeerOf(first->boxSocket()), std::make_pair(BoxAddress(0), QxUdpPort));

    // A second session, on a thread of its own, shares the port's socket.
    std::unique_ptr<UdpSubscription> second;
    std::thread([&] { second = UdpSubscription::Open(port, Box(BoxAddress(1)), &error); }).join();
    ASSERT_TRUE(second) << "second open failed with errno " << error;
    EXPECT_EQ(&second->port(), &first->port());
    EXPECT_EQ(SocketsOnPort(port), 3);
    EXPECT_EQ(PeerOf(second->boxSocket()), std::make_pair(BoxAddress(1), QxUdpPort));
    EXPECT_EQ(SharedUdpPort::OpenCount(), 1);
    EXPECT_EQ(first->port().subscriptionCount(), 2);
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);
    EXPECT_EQ(BoundPort(first->port().socket()), port);
    EXPECT_EQ(PeerOf(first->port().socket()).first, 0u) << "the port's own socket is connected";

    first.reset();
    EXPECT_TRUE(SharedUdpPort::IsOpen(port));
    EXPECT_EQ(SocketsOnPort(port), 2);
    EXPECT_FALSE(PlainBindWorks(port));

    second.reset();
    EXPECT_FALSE(SharedUdpPort::IsOpen(port));
    EXPECT_EQ(SharedUdpPort::OpenCount(), 0);
    EXPECT_EQ(SocketsOnPort(port), 0);
    EXPECT_EQ(ThreadCount(), threadsBefore) << "reader thread not joined";
    EXPECT_TRUE(PlainBindWorks(port));

    // And it opens again afterwards; a session without a box address yet
    // has no socket of its own until it gets one.
    auto third = UdpSubscription::Open(port, Box(0), &error);
    ASSERT_TRUE(third) << error;
    EXPECT_EQ(SocketsOnPort(port), 1);
    EXPECT_EQ(third->boxSocket(), -1);
    ASSERT_TRUE(third->setBoxAddress(Ipv4Address::FromValue(BoxAddress(2))));
    EXPECT_EQ(SocketsOnPort(port), 2);
    EXPECT_EQ(PeerOf(third->boxSocket()), std::make_pair(BoxAddress(2), QxUdpPort));
}

TEST_F(SharedUdpPortTest, AHeldPortIsReportedWithItsErrorNumber)
{
    struct Case {
        const char* what;
        std::uint32_t holderAddress;
    };
    const Case cases[] = {
        {"held on all addresses", INADDR_ANY},
        {"held on the loopback address", kLoopback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoxSocket holder(c.holderAddress, port);
        ASSERT_TRUE(holder.ok());
        const int descriptors = OpenDescriptorCount();
        const int threads = ThreadCount();
        int error = 0;
        auto sub = UdpSubscription::Open(port, Box(BoxAddress(0)), &error);
        EXPECT_FALSE(sub);
        EXPECT_EQ(error, EADDRINUSE);
        EXPECT_FALSE(SharedUdpPort::IsOpen(port));
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_EQ(ThreadCount(), threads);
    }
    int error = 0;
    EXPECT_FALSE(UdpSubscription::Open(0, Box(BoxAddress(0)), &error));
    EXPECT_EQ(error, EINVAL);
}

} // namespace
