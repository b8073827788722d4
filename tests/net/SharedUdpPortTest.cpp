// The UDP port shared by the box sessions of one process, on loopback in the
// test process's own network namespace (PrivateNetEnv.cpp): the boxes are
// plain sockets bound to 127.0.0.2, 127.0.0.3 ..., so that their sender
// addresses differ.
#include "SharedUdpPortFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace sharedudptest;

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
