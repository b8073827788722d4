// The shared UDP port's sockets: one of the port for all sessions, one of
// each box's own connected to it, and which datagrams each one carries.
#include "SharedUdpPortFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace sharedudptest;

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

} // namespace
