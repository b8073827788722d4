// The session's UDP link over the process's shared port: two sessions of
// one process each open the service protocol's port and get their own
// box's datagrams; a port another socket holds is said as the session's
// own UDP component says it; Disconnect gives the share back.
#include "common/AutoResetEvent.h"
#include "net/SharedUdpPort.h"
#include "common/DebugLog.h"
#include "net/UdpSocket.h"
#include "qxtest/QxLink.h"
#include "qxtest/qxtest.h"
#include "session/BoxSession.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zt;

namespace {

// A front end that shows nothing and answers nothing.
class QuietFrontEnd : public SessionFrontEnd {
public:
    void logAppend(const QString& text) override { log += text; }
    void logCleared() override {}
    void statusChanged(const QString&) override {}
    void progressChanged(int, int, int) override {}
    void figuresChanged(const QString&) override {}
    void boxTypeChanged(const QString&) override {}
    void repaint() override {}
    void commandsChanged(bool) override {}
    void flashCommandChanged(bool) override {}
    void message(MsgType, const QString&) override {}
    MsgResult ask(MsgType, const QString&) override { return MsgResult::No; }
    QString openFile(const TFileDialog&) override { return QString(); }
    QString saveFile(const TFileDialog&) override { return QString(); }
    void processMessages() override { QCoreApplication::processEvents(); }
    void ended() override {}
    QString log;
};

// A box on loopback: a socket bound to its own address and the port.
struct LoopbackBox {
    int fd = -1;
    explicit LoopbackBox(const char* address, std::uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "cannot bind the box's socket on " << address;
    }
    ~LoopbackBox() { ::close(fd); }
    void sendTo(std::uint16_t port, const QByteArray& bytes) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

struct Session {
    QuietFrontEnd frontEnd;
    std::unique_ptr<BoxSession> session;
    explicit Session(bool shared)
    {
        SessionOptions options;
        options.sharedUdp = shared;
        session = std::make_unique<BoxSession>(frontEnd, options);
        session->open();
    }
    QxLink& link() { return *session->qx().link; }
};

QByteArray ReceiveWithin(QxLink& link, int ms, Ipv4Address* sender)
{
    std::uint8_t buffer[QxMaxPacket];
    for (int waited = 0; waited < ms; waited += 10) {
        std::uint16_t senderPort = 0;
        const int n = link.udpReceive(buffer, int(sizeof buffer), *sender, senderPort);
        if (n > 0)
            return QByteArray(reinterpret_cast<const char*>(buffer), n);
        link.waitEvent(10);
    }
    return QByteArray();
}

Ipv4Address Lo(int last)
{
    return Ipv4Address::FromValue(0x7F000000u | std::uint32_t(last));
}

// Ports of each test's own (ctest runs the tests side by side), so that no
// test meets another's socket; the boxes' port is another one, as on one
// host a box cannot share the PC's.
constexpr std::uint16_t TwoSessionsPort = 28417;
constexpr std::uint16_t HeldPort = 28427;
constexpr std::uint16_t SameAddressPort = 28437;
constexpr std::uint16_t StrangerPort = 28447;

} // namespace

TEST(SessionSharedUdp, TwoSessionsOfOneProcessEachTalkToTheirOwnBox)
{
    const std::uint16_t TestPort = TwoSessionsPort, BoxPort = TwoSessionsPort + 1;
    Session a(true), b(true);
    a.link().udpConfigure(Lo(2), BoxPort, TestPort);
    b.link().udpConfigure(Lo(3), BoxPort, TestPort);
    ASSERT_TRUE(a.link().udpOpen()) << a.link().udpOpenFailure().toStdString();
    ASSERT_TRUE(b.link().udpOpen()) << b.link().udpOpenFailure().toStdString();
    EXPECT_TRUE(b.link().udpOpenFailure().isEmpty());
    EXPECT_EQ(a.link().udpRemote(), Lo(2));
    EXPECT_EQ(SharedUdpPort::OpenCount(), 1);

    LoopbackBox boxA("127.0.0.2", BoxPort), boxB("127.0.0.3", BoxPort);
    boxB.sendTo(TestPort, "to b");
    boxA.sendTo(TestPort, "to a");
    Ipv4Address sender;
    EXPECT_EQ(ReceiveWithin(a.link(), 2000, &sender), QByteArray("to a"));
    EXPECT_EQ(sender, Lo(2));
    EXPECT_EQ(ReceiveWithin(b.link(), 2000, &sender), QByteArray("to b"));
    EXPECT_EQ(ReceiveWithin(a.link(), 100, &sender), QByteArray()) << "b's datagram reached a";

    // What a session sends goes to its own box.
    const std::uint8_t hello[] = {'h', 'i'};
    EXPECT_EQ(b.link().udpSend(hello, 2), 2);
    char got[8] = {};
    for (int i = 0; i < 200 && ::recv(boxB.fd, got, sizeof got, MSG_DONTWAIT) <= 0; ++i)
        ::usleep(10000);
    EXPECT_EQ(QByteArray(got), QByteArray("hi"));
    EXPECT_LT(::recv(boxA.fd, got, sizeof got, MSG_DONTWAIT), 0);

    // Disconnect gives the session's share back; the last one closes the socket.
    a.session->Disconnect();
    EXPECT_EQ(SharedUdpPort::OpenCount(), 1);
    b.session->Disconnect();
    EXPECT_EQ(SharedUdpPort::OpenCount(), 0);
}

TEST(SessionSharedUdp, APortHeldElsewhereIsSaidAsTheComponentSaysIt)
{
    const std::uint16_t TestPort = HeldPort;
    // Without the shared port, the session's own component binds the port
    // and a second session cannot; with it, a socket of another program
    // (here: the component) holds it and the shared port cannot bind.
    struct Case {
        bool firstShared, secondShared;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(testing::Message() << "first shared " << c.firstShared << ", second shared " << c.secondShared);
        Session first(c.firstShared), second(c.secondShared);
        first.link().udpConfigure(Lo(2), TestPort, TestPort);
        ASSERT_TRUE(first.link().udpOpen());
        second.link().udpConfigure(Lo(3), TestPort, TestPort);
        EXPECT_FALSE(second.link().udpOpen());
        EXPECT_EQ(second.link().udpOpenFailure(), UdpBindFailureText(TestPort, EADDRINUSE));
    }
    EXPECT_EQ(SharedUdpPort::OpenCount(), 0);
}

TEST(SessionSharedUdp, TwoSessionsForOneBoxAddressAreRefused)
{
    const std::uint16_t TestPort = SameAddressPort;
    Session a(true), b(true);
    a.link().udpConfigure(Lo(2), TestPort, TestPort);
    b.link().udpConfigure(Lo(2), TestPort, TestPort);
    ASSERT_TRUE(a.link().udpOpen());
    EXPECT_FALSE(b.link().udpOpen());
    EXPECT_TRUE(b.link().udpOpenFailure().contains(QStringLiteral("another box of this run has the address 127.0.0.2")))
        << b.link().udpOpenFailure().toStdString();
}

// A datagram of no session is dropped by the port and told at level 2 in
// the log of the session that looks next.
TEST(SessionSharedUdp, ADatagramOfNoSessionIsDroppedAndToldAtLevelTwo)
{
    const std::uint16_t TestPort = StrangerPort, BoxPort = StrangerPort + 1;
    DebugLevel = 2;
    Session a(true);
    a.link().udpConfigure(Lo(2), BoxPort, TestPort);
    ASSERT_TRUE(a.link().udpOpen());
    LoopbackBox stranger("127.0.0.4", BoxPort), box("127.0.0.2", BoxPort);
    stranger.sendTo(TestPort, "nobody's");
    box.sendTo(TestPort, "to a");
    Ipv4Address sender;
    EXPECT_EQ(ReceiveWithin(a.link(), 2000, &sender), QByteArray("to a"));
    // The box's datagram comes on its own socket, the stranger's through the
    // port's reader: the session that looks after the reader dropped it
    // tells it.
    const QString told = QStringLiteral("UDP: 1 datagram(s) of no session dropped, the last from 127.0.0.4:%1").arg(BoxPort);
    for (int waited = 0; waited < 5000 && !a.frontEnd.log.contains(told); waited += 10)
        EXPECT_EQ(ReceiveWithin(a.link(), 10, &sender), QByteArray()) << "the stranger's datagram reached the session";
    DebugLevel = 0;
    EXPECT_TRUE(a.frontEnd.log.contains(told)) << a.frontEnd.log.toStdString();
    EXPECT_EQ(ReceiveWithin(a.link(), 100, &sender), QByteArray()) << "the stranger's datagram reached the session";
}
