// The UDP component against real sockets, in the test process's own network
// namespace (PrivateNetEnv.cpp); where that is not allowed, everything but
// the broadcast cases runs on the host's loopback with free ports.
#include "net/UdpSocket.h"

#include "NetTestUtil.h"
#include "TestSupport.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "common/AutoResetEvent.h"

#include <QProcess>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace zt;
using zt::test::BoundPort;
using zt::test::OpenDescriptorCount;
using zt::test::PumpFor;
using zt::test::UdpPeer;
using zt::test::UnusedUdpPort;
using zt::test::WaitUntil;

constexpr std::uint32_t kLoopback = 0x7F000001u;

QString SocketErrorText(int error, const char* api)
{
    return Format(QStringLiteral("Windows socket error: %s (%d), on API '%s'"),
                  {QString::fromLocal8Bit(std::strerror(error)), error, api});
}

bool PortIsFree(std::uint16_t port)
{
    UdpPeer probe(port);
    return probe.ok();
}

class UdpSocketTest : public ::testing::Test {
protected:
    // A free local port of its own, the peer on loopback as the remote end.
    void aimAt(const UdpPeer& peer)
    {
        udp.SetLocalPort(UnusedUdpPort());
        udp.SetRemoteHost(QStringLiteral("127.0.0.1"));
        udp.RemotePort = peer.port();
    }
    void catchErrors()
    {
        udp.OnError = [this](UdpSocket* sender, int error) {
            EXPECT_EQ(sender, &udp);
            errors.push_back(error);
        };
    }

    AutoResetEvent event{QStringLiteral("QXHANDLE01")}; // outlives udp, which may hold it
    UdpSocket udp;
    std::vector<int> errors;
};

TEST_F(UdpSocketTest, StartsInactiveWithoutSockets)
{
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(udp.LocalPort(), 0);
    EXPECT_EQ(udp.RemotePort, 0);
    EXPECT_FALSE(udp.Broadcast());
    EXPECT_FALSE(udp.CloseInactiveSockets());
    EXPECT_TRUE(udp.RemoteHost().isEmpty());
    EXPECT_EQ(udp.RemoteAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(udp.MainSocket(), -1);
    EXPECT_EQ(udp.BroadcastSocket(), -1);
}

TEST_F(UdpSocketTest, ActivateOnPortZeroReportsInvalidArgument)
{
    catchErrors();
    udp.Activate();
    EXPECT_THAT(errors, ::testing::ElementsAre(EINVAL));
    EXPECT_EQ(EINVAL, 22);
    EXPECT_FALSE(udp.Active());
}

TEST_F(UdpSocketTest, ActivateOnPortZeroWithoutOnErrorRaises)
{
    try {
        udp.Activate();
        FAIL() << "no exception";
    } catch (const EUSUError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("UDP-Listen mit Port 0 nicht unterstützt!"));
    }
    EXPECT_FALSE(udp.Active());
}

TEST_F(UdpSocketTest, ActivateOnAPortInUseReportsBindAndClosesTheSocket)
{
    UdpPeer holder;
    ASSERT_TRUE(holder.ok());
    const int descriptors = OpenDescriptorCount();

    catchErrors();
    udp.SetLocalPort(holder.port());
    udp.Activate();
    EXPECT_THAT(errors, ::testing::ElementsAre(EADDRINUSE));
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(udp.MainSocket(), -1);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);

    udp.OnError = nullptr;
    try {
        udp.Activate();
        FAIL() << "no exception";
    } catch (const EUSUError& e) {
        EXPECT_EQ(e.message(), SocketErrorText(EADDRINUSE, "Bind"));
    }
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(udp.MainSocket(), -1);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(UdpSocketTest, SocketThatCannotBeCreated)
{
    UdpPeer peer;
    aimAt(peer);
    catchErrors();
    {
        zt::test::NoMoreDescriptors full;
        ASSERT_TRUE(full.ok());
        udp.Activate();
        EXPECT_EQ(udp.SendDatagram("x", 1, 0), 0); // nothing to send through, no abort
    }
    EXPECT_THAT(errors, ::testing::ElementsAre(EMFILE, EMFILE));
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(udp.MainSocket(), -1);

    // (Without OnError the same raises "Can't create new socket"; that path
    // is not run here because the sanitizers' own checks need descriptors
    // while the exception is being built.)
}

TEST_F(UdpSocketTest, SetActiveOpensAndClosesOnlyOnAChange)
{
    udp.SetLocalPort(UnusedUdpPort());
    udp.SetCloseInactiveSockets(true);
    udp.SetActive(true);
    ASSERT_TRUE(udp.Active());
    const int socket = udp.MainSocket();
    EXPECT_EQ(BoundPort(socket), udp.LocalPort());
    udp.SetActive(true);
    EXPECT_EQ(udp.MainSocket(), socket);
    udp.SetActive(false);
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(udp.MainSocket(), -1);
    EXPECT_TRUE(PortIsFree(udp.LocalPort()));
}

TEST_F(UdpSocketTest, DeactivateKeepsTheSocketUnlessIdleSocketsAreClosed)
{
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    udp.Deactivate();
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(BoundPort(udp.MainSocket()), udp.LocalPort());

    udp.Activate();
    ASSERT_TRUE(udp.Active());
    udp.SetCloseInactiveSockets(true); // the main socket of an active component stays
    EXPECT_EQ(BoundPort(udp.MainSocket()), udp.LocalPort());
    udp.Deactivate();
    EXPECT_EQ(udp.MainSocket(), -1);
    EXPECT_TRUE(PortIsFree(udp.LocalPort()));
}

TEST_F(UdpSocketTest, RecvDatagramWithNothingWaitingReturnsZeroQuietly)
{
    catchErrors();
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    char buffer[64];
    std::uint32_t sender = 0;
    EXPECT_EQ(udp.RecvDatagram(buffer, sizeof buffer, 0, sender), 0);
    EXPECT_EQ(sender, 0xFFFFFFFFu);
    EXPECT_TRUE(errors.empty());
}

TEST_F(UdpSocketTest, RecvDatagramWithoutSocketReturnsZeroAndAllOnes)
{
    catchErrors();
    char buffer[64];
    std::uint32_t sender = 0x01020304u;
    EXPECT_EQ(udp.RecvDatagram(buffer, sizeof buffer, 0, sender), 0);
    EXPECT_EQ(sender, 0xFFFFFFFFu);
    EXPECT_TRUE(errors.empty());
}

TEST_F(UdpSocketTest, RoundTripOnLoopbackWithTheSendersAddress)
{
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    catchErrors();
    aimAt(peer);
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    EXPECT_EQ(udp.RemoteAddress(), kLoopback);
    EXPECT_FALSE(udp.Broadcast());

    ASSERT_TRUE(peer.sendTo(QByteArrayLiteral("QX-hello"), kLoopback, udp.LocalPort()));
    char buffer[2048];
    std::uint32_t sender = 0;
    int n = 0;
    ASSERT_TRUE(WaitUntil([&] { return (n = udp.RecvDatagram(buffer, sizeof buffer, 0, sender)) > 0; }, 5000));
    EXPECT_EQ(QByteArray(buffer, n), QByteArrayLiteral("QX-hello"));
    EXPECT_EQ(sender, kLoopback);
    EXPECT_EQ(sender, udp.RemoteAddress());

    EXPECT_EQ(udp.SendDatagram("answer", 6, 0), 6);
    QByteArray got;
    std::uint32_t from = 0;
    std::uint16_t fromPort = 0;
    ASSERT_TRUE(peer.receive(got, from, fromPort, 5000));
    EXPECT_EQ(got, QByteArrayLiteral("answer"));
    EXPECT_EQ(from, kLoopback);
    EXPECT_EQ(fromPort, udp.LocalPort()); // through the main socket
    EXPECT_TRUE(errors.empty());
}

// The wait of the protocol's UDP path: one blocking receive with a
// time-out.  It takes a datagram that comes while it waits, gives 0 after
// its time when none comes, and leaves every other receive non-blocking.
TEST_F(UdpSocketTest, RecvDatagramWaitTakesWhatComesWithinItsTimeAndNothingElseBlocks)
{
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    catchErrors();
    aimAt(peer);
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    char buffer[2048];
    std::uint32_t sender = 0;
    std::uint16_t senderPort = 0;

    // Nothing comes: 0 after (at least) its time.
    auto start = zt::NowMs();
    EXPECT_EQ(udp.RecvDatagramWait(buffer, sizeof buffer, 30, sender, senderPort), 0);
    EXPECT_GE(zt::NowMs() - start, 29);
    EXPECT_EQ(sender, 0xFFFFFFFFu);

    // A datagram sent while it waits ends the wait with it.
    std::thread late([&] {
        zt::SleepMs(20);
        peer.sendTo(QByteArrayLiteral("late"), kLoopback, udp.LocalPort());
    });
    const int n = udp.RecvDatagramWait(buffer, sizeof buffer, 10000, sender, senderPort);
    late.join();
    EXPECT_EQ(QByteArray(buffer, std::max(n, 0)), QByteArrayLiteral("late"));
    EXPECT_EQ(sender, kLoopback);
    EXPECT_EQ(senderPort, peer.port());

    // The socket blocks only for the wait: the plain receive still returns
    // at once, and sends go out.
    start = zt::NowMs();
    EXPECT_EQ(udp.RecvDatagram(buffer, sizeof buffer, 0, sender), 0);
    EXPECT_LT(zt::NowMs() - start, 1000);
    EXPECT_EQ(udp.SendDatagram("answer", 6, 0), 6);
    QByteArray got;
    std::uint32_t from = 0;
    std::uint16_t fromPort = 0;
    ASSERT_TRUE(peer.receive(got, from, fromPort, 5000));
    EXPECT_EQ(got, QByteArrayLiteral("answer"));
    EXPECT_TRUE(errors.empty());
}

TEST_F(UdpSocketTest, ReceiveTakesAtMostTheBufferSize)
{
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    ASSERT_TRUE(peer.sendTo(QByteArray(100, 'a'), kLoopback, udp.LocalPort()));
    char buffer[16 + 8];
    std::memset(buffer, 'z', sizeof buffer);
    std::uint32_t sender = 0;
    int n = 0;
    ASSERT_TRUE(WaitUntil([&] { return (n = udp.RecvDatagram(buffer, 16, 0, sender)) > 0; }, 5000));
    EXPECT_EQ(n, 16);
    EXPECT_EQ(buffer[16], 'z');
}

TEST_F(UdpSocketTest, LocalPortChangeMovesAnActiveComponent)
{
    const std::uint16_t first = UnusedUdpPort();
    std::uint16_t second = UnusedUdpPort();
    while (second == first)
        second = UnusedUdpPort();

    udp.SetLocalPort(first);
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    udp.SetLocalPort(second);
    EXPECT_TRUE(udp.Active());
    EXPECT_EQ(udp.LocalPort(), second);
    EXPECT_EQ(BoundPort(udp.MainSocket()), second);
    EXPECT_TRUE(PortIsFree(first));

    UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(QByteArrayLiteral("moved"), kLoopback, second));
    char buffer[64];
    std::uint32_t sender = 0;
    EXPECT_TRUE(WaitUntil([&] { return udp.RecvDatagram(buffer, sizeof buffer, 0, sender) == 5; }, 5000));
}

TEST_F(UdpSocketTest, LocalPortChangeOnAnInactiveComponentDropsItsSocket)
{
    UdpPeer peer;
    aimAt(peer);
    ASSERT_EQ(udp.SendDatagram("x", 1, 0), 1); // makes the main socket
    const std::uint16_t old = udp.LocalPort();
    ASSERT_EQ(BoundPort(udp.MainSocket()), old);
    udp.SetLocalPort(static_cast<std::uint16_t>(old + 1));
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(udp.MainSocket(), -1);
    EXPECT_TRUE(PortIsFree(old));
}

struct RemoteHostCase {
    const char* text;
    std::uint32_t address;
    bool broadcast;
    const char* hostAfter;
};

void PrintTo(const RemoteHostCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class RemoteHostTest : public ::testing::TestWithParam<RemoteHostCase> {};

TEST_P(RemoteHostTest, ResolvesOrFallsBackToBroadcast)
{
    const RemoteHostCase c = GetParam();
    UdpSocket udp;
    udp.SetRemoteHost(QString::fromUtf8(c.text));
    EXPECT_EQ(udp.RemoteAddress(), c.address);
    EXPECT_EQ(udp.Broadcast(), c.broadcast);
    EXPECT_EQ(udp.RemoteHost(), QString::fromUtf8(c.hostAfter));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RemoteHostTest,
    ::testing::Values(RemoteHostCase{"192.168.0.15", 0xC0A8000Fu, false, "192.168.0.15"},
                      RemoteHostCase{"127.0.0.1", kLoopback, false, "127.0.0.1"},
                      RemoteHostCase{"localhost", kLoopback, false, "localhost"},
                      RemoteHostCase{"255.255.255.255", 0xFFFFFFFFu, true, "255.255.255.255"},
                      RemoteHostCase{"no-such-box.invalid", 0xFFFFFFFFu, true, "255.255.255.255"}),
    [](const ::testing::TestParamInfo<RemoteHostCase>& info) {
        std::string name;
        for (const char* p = info.param.text; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(UdpSocketProperties, BroadcastIsNotClearedByASpecificHost)
{
    UdpSocket udp;
    udp.SetBroadcast(true);
    EXPECT_EQ(udp.RemoteHost(), QStringLiteral("255.255.255.255"));
    EXPECT_EQ(udp.RemoteAddress(), 0xFFFFFFFFu);
    udp.SetRemoteHost(QStringLiteral("10.0.0.7"));
    EXPECT_TRUE(udp.Broadcast());
    EXPECT_EQ(udp.RemoteAddress(), 0x0A000007u);
    udp.SetBroadcast(false);
    EXPECT_FALSE(udp.Broadcast());
    EXPECT_EQ(udp.RemoteAddress(), 0x0A000007u); // false changes nothing else
    EXPECT_EQ(udp.RemoteHost(), QStringLiteral("10.0.0.7"));
}

TEST(UdpSocketProperties, RemoteAddressIsTakenAsItIsNeverLookedUp)
{
    UdpSocket udp;
    udp.SetRemoteHost(QStringLiteral("no-such-box.invalid")); // broadcast from now on
    ASSERT_TRUE(udp.Broadcast());
    udp.SetBroadcast(false);
    udp.SetRemoteAddress(0x0AFA0002u); // 10.250.0.2
    EXPECT_FALSE(udp.Broadcast());
    EXPECT_EQ(udp.RemoteAddress(), 0x0AFA0002u);
    EXPECT_EQ(udp.RemoteHost(), QStringLiteral("10.250.0.2"));
}

TEST_F(UdpSocketTest, BroadcastGoesThroughItsOwnSocket)
{
    if (!zt::test::ThePrivateNet().link)
        GTEST_SKIP() << "no private network for broadcasts: " << zt::test::ThePrivateNet().why.toStdString();
    UdpPeer listener;
    ASSERT_TRUE(listener.ok());
    catchErrors();
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    udp.SetRemoteHost(QStringLiteral("no-such-box.invalid"));
    ASSERT_TRUE(udp.Broadcast());
    udp.RemotePort = listener.port();

    EXPECT_EQ(udp.SendDatagram("everyone", 8, 0), 8);
    ASSERT_GE(udp.BroadcastSocket(), 0);
    EXPECT_NE(udp.BroadcastSocket(), udp.MainSocket());
    int permission = 0;
    socklen_t length = sizeof permission;
    ASSERT_EQ(::getsockopt(udp.BroadcastSocket(), SOL_SOCKET, SO_BROADCAST, &permission, &length), 0);
    EXPECT_EQ(permission, 1);

    QByteArray got;
    std::uint32_t from = 0;
    std::uint16_t fromPort = 0;
    ASSERT_TRUE(listener.receive(got, from, fromPort, 5000));
    EXPECT_EQ(got, QByteArrayLiteral("everyone"));
    EXPECT_EQ(fromPort, BoundPort(udp.BroadcastSocket()));
    EXPECT_NE(fromPort, udp.LocalPort());
    EXPECT_TRUE(errors.empty());

    // Idle sockets closed: the broadcast socket goes after each send, the
    // active main socket stays.
    udp.SetCloseInactiveSockets(true);
    EXPECT_EQ(udp.BroadcastSocket(), -1);
    EXPECT_EQ(udp.SendDatagram("again", 5, 0), 5);
    EXPECT_EQ(udp.BroadcastSocket(), -1);
    EXPECT_GE(udp.MainSocket(), 0);
    ASSERT_TRUE(listener.receive(got, from, fromPort, 5000));
    EXPECT_EQ(got, QByteArrayLiteral("again"));
}

TEST_F(UdpSocketTest, SendOnAnInactiveComponentWithIdleSocketsClosed)
{
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    const int descriptors = OpenDescriptorCount();
    udp.SetCloseInactiveSockets(true);
    aimAt(peer);

    EXPECT_EQ(udp.SendDatagram("one", 3, 0), 3);
    QByteArray got;
    std::uint32_t from = 0;
    std::uint16_t fromPort = 0;
    ASSERT_TRUE(peer.receive(got, from, fromPort, 5000));
    EXPECT_EQ(got, QByteArrayLiteral("one"));
    EXPECT_EQ(fromPort, udp.LocalPort()); // made on LocalPort ...
    EXPECT_EQ(udp.MainSocket(), -1);      // ... and closed again
    EXPECT_FALSE(udp.Active());
    EXPECT_TRUE(PortIsFree(udp.LocalPort()));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(UdpSocketTest, SendOnAnInactiveComponentKeepsItsSocketOtherwise)
{
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    aimAt(peer);

    EXPECT_EQ(udp.SendDatagram("one", 3, 0), 3);
    const int socket = udp.MainSocket();
    ASSERT_GE(socket, 0);
    EXPECT_EQ(BoundPort(socket), udp.LocalPort());
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(udp.SendDatagram("two", 3, 0), 3);
    EXPECT_EQ(udp.MainSocket(), socket);
    for (const char* expected : {"one", "two"}) {
        QByteArray got;
        std::uint32_t from = 0;
        std::uint16_t fromPort = 0;
        ASSERT_TRUE(peer.receive(got, from, fromPort, 5000));
        EXPECT_EQ(got, QByteArray(expected));
        EXPECT_EQ(fromPort, udp.LocalPort());
    }

    // Switching idle closing on now closes the socket that is left.
    udp.SetCloseInactiveSockets(true);
    EXPECT_EQ(udp.MainSocket(), -1);
    EXPECT_TRUE(PortIsFree(udp.LocalPort()));
}

TEST_F(UdpSocketTest, NotifiersDeliverReceiveAndOneWriteReady)
{
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    int writeReady = 0;
    QList<QByteArray> received;
    udp.OnWriteReady = [&](UdpSocket*) { ++writeReady; };
    udp.OnReceive = [&](UdpSocket* sender) {
        char buffer[256];
        std::uint32_t from = 0;
        const int n = sender->RecvDatagram(buffer, sizeof buffer, 0, from);
        if (n > 0)
            received.append(QByteArray(buffer, n));
    };
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());

    ASSERT_TRUE(WaitUntil([&] { return writeReady > 0; }, 5000));
    ASSERT_TRUE(peer.sendTo(QByteArrayLiteral("first"), kLoopback, udp.LocalPort()));
    ASSERT_TRUE(peer.sendTo(QByteArrayLiteral("second"), kLoopback, udp.LocalPort()));
    ASSERT_TRUE(WaitUntil([&] { return received.size() >= 2; }, 5000));
    EXPECT_EQ(received, (QList<QByteArray>{"first", "second"}));
    PumpFor(100);
    EXPECT_EQ(writeReady, 1); // once after activation, not while the socket stays writable
}

// A link that drains at 10 kB/s lets the send buffer fill up.
bool SlowLink()
{
    static const bool ok = zt::test::ThePrivateNet().entered
        && zt::test::Ip({"link", "add", "ztw0", "type", "veth", "peer", "name", "ztw1"})
        && zt::test::Ip({"addr", "add", "10.78.0.1/24", "dev", "ztw0"})
        && zt::test::Ip({"link", "set", "ztw0", "up"}) && zt::test::Ip({"link", "set", "ztw1", "up"})
        && zt::test::Ip({"neigh", "add", "10.78.0.2", "lladdr", "02:00:00:00:00:02", "dev", "ztw0"})
        && QProcess::execute(QStringLiteral("tc"), {"qdisc", "add", "dev", "ztw0", "root", "tbf", "rate", "80kbit",
                                                     "burst", "1600", "limit", "100000"})
            == 0;
    return ok;
}

TEST_F(UdpSocketTest, WriteReadyComesAgainAfterASendThatWouldBlock)
{
    if (!SlowLink())
        GTEST_SKIP() << "no private network with traffic control";
    catchErrors();
    int writeReady = 0;
    udp.OnWriteReady = [&](UdpSocket*) { ++writeReady; };
    udp.SetLocalPort(UnusedUdpPort());
    udp.SetRemoteHost(QStringLiteral("10.78.0.2"));
    udp.RemotePort = 9;
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    ASSERT_TRUE(WaitUntil([&] { return writeReady == 1; }, 5000));

    const int small = 4096;
    ASSERT_EQ(::setsockopt(udp.MainSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::vector<char> data(1000, 'w');
    int sent = 0;
    while (sent < 1000 && udp.SendDatagram(data.data(), 1000, 0) == 1000)
        ++sent;
    ASSERT_LT(sent, 1000) << "the send buffer never filled";
    EXPECT_TRUE(errors.empty()); // would-block is no error
    EXPECT_EQ(writeReady, 1);

    EXPECT_TRUE(WaitUntil([&] { return writeReady == 2; }, 10000));
    PumpFor(200);
    EXPECT_EQ(writeReady, 2);
}

TEST_F(UdpSocketTest, ReadySignalTakesOverFromTheNotifiers)
{
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    int receives = 0;
    int writeReady = 0;
    udp.OnReceive = [&](UdpSocket*) { ++receives; };
    udp.OnWriteReady = [&](UdpSocket*) { ++writeReady; };
    ASSERT_TRUE(event.valid());
    udp.SetReadySignal(&event);
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());

    EXPECT_FALSE(event.wait(0));
    ASSERT_TRUE(peer.sendTo(QByteArrayLiteral("ping"), kLoopback, udp.LocalPort()));
    EXPECT_TRUE(event.wait(10000));
    PumpFor(100);
    EXPECT_EQ(receives, 0);
    EXPECT_EQ(writeReady, 0);

    char buffer[64];
    std::uint32_t sender = 0;
    EXPECT_EQ(udp.RecvDatagram(buffer, sizeof buffer, 0, sender), 4);
    EXPECT_FALSE(event.wait(0)); // drained

    // A datagram sent while the wait sleeps ends it long before its time-out.
    std::thread sender2([&] {
        zt::SleepMs(100);
        UdpPeer other;
        other.sendTo(QByteArrayLiteral("wake"), kLoopback, udp.LocalPort());
    });
    const auto start = NowMs();
    const bool woke = event.wait(30000);
    const auto elapsed = NowMs() - start;
    sender2.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(elapsed, 15000);
    EXPECT_EQ(udp.RecvDatagram(buffer, sizeof buffer, 0, sender), 4);

    // After Deactivate the socket no longer signals the event.
    udp.Deactivate();
    ASSERT_GE(udp.MainSocket(), 0);
    ASSERT_TRUE(peer.sendTo(QByteArrayLiteral("late"), kLoopback, udp.LocalPort()));
    PumpFor(50);
    EXPECT_FALSE(event.wait(100));
    EXPECT_EQ(udp.RecvDatagram(buffer, sizeof buffer, 0, sender), 4); // it was there all along
}

TEST_F(UdpSocketTest, ClosingTheSocketTakesItOutOfTheReadySignal)
{
    udp.SetReadySignal(&event);
    udp.SetCloseInactiveSockets(true);
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    const int socket = udp.MainSocket();
    udp.Deactivate();
    ASSERT_EQ(udp.MainSocket(), -1);

    // The number is free again; a readable stranger under it must not wake
    // the event.
    UdpPeer stranger;
    UdpPeer peer;
    if (stranger.fd() != socket)
        GTEST_SKIP() << "descriptor number was not reused";
    ASSERT_TRUE(peer.sendTo(QByteArrayLiteral("x"), kLoopback, stranger.port()));
    zt::SleepMs(50);
    EXPECT_FALSE(event.wait(50));
}

// Sending: a datagram the stack refuses, and a remote port of 0.
struct SendFailure {
    int length;
    std::uint16_t port;
    int error;
};

void PrintTo(const SendFailure& c, std::ostream* os)
{
    *os << c.length << " bytes to port " << c.port;
}

class SendFailureTest : public ::testing::TestWithParam<SendFailure> {};

TEST_P(SendFailureTest, ReportsThroughOnErrorThenAbortsSilently)
{
    const SendFailure c = GetParam();
    UdpPeer peer;
    UdpSocket udp;
    std::vector<int> errors;
    udp.OnError = [&](UdpSocket*, int error) { errors.push_back(error); };
    udp.SetRemoteHost(QStringLiteral("127.0.0.1"));
    udp.RemotePort = c.port ? peer.port() : 0;
    std::vector<char> data(static_cast<std::size_t>(c.length), 'd');
    EXPECT_THROW(udp.SendDatagram(data.data(), c.length, 0), EAbort);
    EXPECT_THAT(errors, ::testing::ElementsAre(c.error));

    udp.OnError = nullptr;
    try {
        udp.SendDatagram(data.data(), c.length, 0);
        FAIL() << "no exception";
    } catch (const EUSUError& e) {
        EXPECT_EQ(e.message(), SocketErrorText(c.error, "SendTo"));
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, SendFailureTest,
                         ::testing::Values(SendFailure{70000, 1, EMSGSIZE}, SendFailure{4, 0, EINVAL}),
                         [](const ::testing::TestParamInfo<SendFailure>& info) {
                             return std::string(info.param.error == EMSGSIZE ? "TooLong" : "RemotePortZero");
                         });

// A socket that records ICMP errors (IP_RECVERR) learns that the peer's port
// is closed; the component then sees that error on its next receive or in
// its readiness notification.
void ProvokePortUnreachable(UdpSocket& udp)
{
    const int on = 1;
    ASSERT_EQ(::setsockopt(udp.MainSocket(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    udp.SetRemoteHost(QStringLiteral("127.0.0.1"));
    udp.RemotePort = UnusedUdpPort(); // nobody listens there
    ASSERT_EQ(udp.SendDatagram("knock", 5, 0), 5);
}

TEST_F(UdpSocketTest, ReceiveErrorReportsThenAbortsSilently)
{
    udp.SetReadySignal(&event); // no notifiers: the error waits for the receive
    catchErrors();
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    ProvokePortUnreachable(udp);
    ASSERT_TRUE(event.wait(5000)); // the error makes the socket ready

    char buffer[64];
    std::uint32_t sender = 0;
    EXPECT_THROW(udp.RecvDatagram(buffer, sizeof buffer, 0, sender), EAbort);
    EXPECT_THAT(errors, ::testing::ElementsAre(ECONNREFUSED));
    EXPECT_EQ(sender, 0xFFFFFFFFu);

    udp.OnError = nullptr;
    ProvokePortUnreachable(udp);
    ASSERT_TRUE(event.wait(5000));
    try {
        udp.RecvDatagram(buffer, sizeof buffer, 0, sender);
        FAIL() << "no exception";
    } catch (const EUSUError& e) {
        EXPECT_EQ(e.message(), SocketErrorText(ECONNREFUSED, "RecvFrom"));
    }
}

TEST_F(UdpSocketTest, ErrorInANotificationGoesToOnError)
{
    int receives = 0;
    udp.OnReceive = [&](UdpSocket*) { ++receives; };
    catchErrors();
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    ProvokePortUnreachable(udp);
    ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); }, 5000));
    EXPECT_THAT(errors, ::testing::ElementsAre(ECONNREFUSED));
    EXPECT_EQ(receives, 0);
}

TEST_F(UdpSocketTest, ErrorInANotificationWithoutOnErrorIsShownNotThrownIntoTheEventLoop)
{
    QStringList log;
    SetDebugLogSink([&](const QString& text) { log.append(text); });
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    ProvokePortUnreachable(udp);
    const QString expected = SocketErrorText(ECONNREFUSED, "MessageHandler");
    EXPECT_TRUE(WaitUntil([&] { return log.join(QString()).contains(expected); }, 5000)) << log.join(u'|').toStdString();
    SetDebugLogSink(nullptr);
}

TEST_F(UdpSocketTest, AbortInAReceiveHandlerStopsAtTheNotification)
{
    // The handler's first read fails (a buffer the kernel cannot write to):
    // OnError is told, and the silent abort ends at the notification instead
    // of unwinding into the event loop, which goes on delivering.
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    catchErrors();
    bool badBuffer = true;
    int calls = 0;
    QList<QByteArray> received;
    udp.OnReceive = [&](UdpSocket* sender) {
        ++calls;
        char buffer[16];
        std::uint32_t from = 0;
        const bool bad = badBuffer;
        badBuffer = false;
        const int n = sender->RecvDatagram(bad ? nullptr : buffer, sizeof buffer, 0, from);
        received.append(QByteArray(buffer, n));
    };
    udp.SetLocalPort(UnusedUdpPort());
    udp.Activate();
    ASSERT_TRUE(udp.Active());
    ASSERT_TRUE(peer.sendTo(QByteArrayLiteral("lost"), kLoopback, udp.LocalPort()));
    ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); }, 5000));
    EXPECT_THAT(errors, ::testing::ElementsAre(EFAULT));
    EXPECT_EQ(calls, 1);

    ASSERT_TRUE(peer.sendTo(QByteArrayLiteral("more"), kLoopback, udp.LocalPort()));
    ASSERT_TRUE(WaitUntil([&] { return received.contains("more"); }, 5000));
    EXPECT_EQ(errors.size(), 1u);
}

TEST(UdpSocketLifetime, DestroyClosesEverySocket)
{
    const int descriptors = OpenDescriptorCount();
    const std::uint16_t port = UnusedUdpPort();
    {
        AutoResetEvent event(QStringLiteral("QXHANDLE01"));
        UdpSocket udp;
        udp.SetLocalPort(port);
        udp.Activate();
        ASSERT_TRUE(udp.Active());
        udp.SetBroadcast(true);
        udp.RemotePort = 9;
        try {
            udp.SendDatagram("x", 1, 0); // opens the broadcast socket (it may fail to route)
        } catch (const EUSUError&) {
        }
        EXPECT_GE(udp.BroadcastSocket(), 0);
    }
    EXPECT_TRUE(PortIsFree(port));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

} // namespace
