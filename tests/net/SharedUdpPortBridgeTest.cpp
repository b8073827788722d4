// The shared UDP port on the service protocol's own port between real
// network stacks: the PC's namespace with a bridge, and two boxes in
// namespaces of their own (NetnsBridge), each played by a socat that sends
// from port 20824 and prints what comes back.
#include "net/SharedUdpPort.h"

#include "NetnsBridge.h"
#include "TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using namespace zt;
using zt::test::NetnsBridge;
using zt::test::WaitUntil;

MacAddress MacOf(const QString& text)
{
    MacAddress mac{};
    const QStringList parts = text.split(QLatin1Char(':'));
    for (int i = 0; i < 6 && i < parts.size(); ++i)
        mac[std::size_t(i)] = std::uint8_t(parts[i].toUInt(nullptr, 16));
    return mac;
}

QByteArray Discover(const MacAddress& mac, std::uint32_t address)
{
    QByteArray p;
    p.append(char(QxMagic0)).append(char(QxMagic1)).append(char(0)).append(char(QxLenDiscover));
    p.append(char(OP_DISCOVER)).append(char(0x01)).append(char(0xC2)).append(char(0x00));
    for (std::uint8_t b : mac)
        p.append(char(b));
    for (int shift = 24; shift >= 0; shift -= 8)
        p.append(char(address >> shift));
    p.append(char(0));
    char x = 0;
    for (char c : p)
        x ^= c;
    p[p.size() - 1] = x;
    return p;
}

// The oldest datagram of the subscription within 10 s.
QByteArray Next(UdpSubscription& s, Ipv4Address* sender = nullptr, std::uint16_t* senderPort = nullptr)
{
    QByteArray data(SharedUdpPort::SlotSize, '\0');
    int n = 0;
    Ipv4Address from;
    std::uint16_t port = 0;
    WaitUntil([&] { return (n = s.receive(data.data(), int(data.size()), from, port)) > 0; }, 10000);
    if (sender)
        *sender = from;
    if (senderPort)
        *senderPort = port;
    return data.left(n);
}

TEST(SharedUdpPortBridge, TwoBoxesOnePortEachSessionItsOwnBox)
{
    NetnsBridge::Options options;
    options.boxCount = 2;
    NetnsBridge bridge(options);
    if (!bridge.ok()) {
        if (bridge.unavailable())
            GTEST_SKIP() << bridge.error().toStdString();
        FAIL() << bridge.error().toStdString();
    }
    const Ipv4Address box1 = *Ipv4Address::FromDottedQuad(bridge.boxIp(0));
    const Ipv4Address box2 = *Ipv4Address::FromDottedQuad(bridge.boxIp(1));

    // Session 1 knows its box's address; session 2 has only seen its box's
    // hardware address on the console so far.
    UdpSubscription::Options first;
    first.boxAddress = box1;
    int error = 0;
    auto session1 = UdpSubscription::Open(QxUdpPort, first, &error);
    ASSERT_TRUE(session1) << "errno " << error;
    UdpSubscription::Options second;
    second.boxMac = MacOf(bridge.boxMac(1));
    auto session2 = UdpSubscription::Open(QxUdpPort, second, &error);
    ASSERT_TRUE(session2) << "errno " << error;

    std::vector<std::unique_ptr<QProcess>> boxes;
    for (int i = 0; i < 2; ++i) {
        boxes.push_back(bridge.startInBox(
            i, {QStringLiteral("socat"), QStringLiteral("-b"), QStringLiteral("4096"),
                QStringLiteral("UDP4-DATAGRAM:%1:%2,bind=:%2").arg(bridge.pcIp()).arg(QxUdpPort),
                QStringLiteral("STDIO")}));
        ASSERT_TRUE(boxes.back()) << "socat does not start (scripts/deps installs it)";
        ASSERT_TRUE(boxes.back()->waitForStarted(10000));
    }

    // Box 1 speaks from its address; box 2 announces itself.
    boxes[0]->write("box 1 here");
    Ipv4Address sender;
    std::uint16_t senderPort = 0;
    EXPECT_EQ(Next(*session1, &sender, &senderPort), QByteArray("box 1 here"));
    EXPECT_EQ(sender, box1);
    EXPECT_EQ(senderPort, QxUdpPort);
    const QByteArray announcement = Discover(MacOf(bridge.boxMac(1)), 0);
    boxes[1]->write(announcement);
    EXPECT_EQ(Next(*session2, &sender), announcement);
    EXPECT_EQ(sender, box2);

    // The attach gives session 2 its box's address.
    ASSERT_TRUE(session2->setBoxAddress(box2));
    boxes[1]->write("box 2 attached");
    EXPECT_EQ(Next(*session2), QByteArray("box 2 attached"));

    // Each session's answers reach its own box only.
    EXPECT_EQ(session1->send("to box 1", 8, &error), 8) << "errno " << error;
    EXPECT_EQ(session2->send("to box 2", 8, &error), 8) << "errno " << error;
    QByteArray heard[2];
    for (int i = 0; i < 2; ++i) {
        WaitUntil([&] {
            heard[i] += boxes[std::size_t(i)]->readAll();
            return heard[i].contains("to box");
        }, 10000);
    }
    EXPECT_EQ(heard[0], QByteArray("to box 1"));
    EXPECT_EQ(heard[1], QByteArray("to box 2"));

    EXPECT_EQ(session1->queued() + session2->queued(), 0);
    const SharedUdpPort::Stats stats = session1->port().stats();
    EXPECT_EQ(stats.received, 3u);
    EXPECT_EQ(stats.delivered, 3u);
    EXPECT_EQ(stats.unrouted, 0u);
    for (auto& box : boxes) {
        box->kill();
        box->waitForFinished(5000);
    }
}

} // namespace
