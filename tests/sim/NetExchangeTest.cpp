// Exchanges with the simulator in its own network namespace: qxtest over
// UDP, the HTTP upload over TCP, the box's ICMP behaviour and its MAC.
#include "BoxSimProcess.h"
#include "NetnsPair.h"
#include "SimBoxes.h"
#include "SimClient.h"
#include "TestSupport.h"
#include "common/BoxConstants.h"
#include "loader/Crc32.h"
#include "sim/EventLog.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace simtest;
using boxsim::Bytes;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsPair;

namespace {

using namespace std::string_literals;

// A box in the pair's box namespace, with the pair's box interface.
std::unique_ptr<BoxSimProcess> StartBox(NetnsPair& pair, const QString& model, QStringList args, QString* error)
{
    args << QStringLiteral("--net-if") << pair.boxDevice();
    auto sim = std::make_unique<BoxSimProcess>(BoxSimOptions{model, args, pair.boxNamespace(), 50});
    if (!sim->start(error))
        return nullptr;
    return sim;
}

} // namespace

TEST(BoxSimNet, QxtestOverUdpAfterASerialAttach)
{
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    QString error;
    auto sim = StartBox(pair, QStringLiteral("QX210"), {}, &error);
    ASSERT_TRUE(sim) << error.toStdString();

    PtyClient pty;
    ASSERT_TRUE(pty.open(sim->ptyPath()));
    std::string why;
    ASSERT_TRUE(BootAndUpload(pty, "Sylvaran Q\0X210\r"s, PrepareLoader(QStringLiteral("QX210"), QString()), &why))
        << why;
    ASSERT_TRUE(sim->waitForEvent(QStringLiteral("loader-accepted"), 10000)) << sim->stderrLog().toStdString();

    SerialLink serial(pty);
    QxClient qx(serial);
    ASSERT_TRUE(qx.waitForPacket(zt::OP_DISCOVER, 5000));
    const std::uint8_t mac[6] = {0x02, 0x5A, 0x7E, 0x00, 0x00, 0xFF};
    std::uint8_t boxIp[4], pcIp[4];
    Octets(pair.options().boxIp, boxIp);
    Octets(pair.options().toolIp, pcIp);
    ASSERT_EQ(qx.request(QxClient::Attach(mac, boxIp, pcIp)), 0);

    UdpLink udp;
    ASSERT_TRUE(udp.open(pair.options().boxIp, &error)) << error.toStdString();
    qx.setLink(udp);
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_NOP, 1, {})), std::int32_t(zt::QxNopAnswer));
    EXPECT_EQ(udp.lastSender(), pair.options().boxIp.toStdString() + ":20824") << "answered from its own port";

    // A download over UDP: the box's own uploads come over UDP too.
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_DOWNLOAD, 2, {0x7F800000, 3000})), 3000);
    ASSERT_EQ(qx.uploads.size(), 3u);
    Bytes flashed;
    for (const auto& [address, data] : qx.uploads)
        flashed.insert(flashed.end(), data.begin(), data.end());
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_CALCCRC32, 3, {0x7F800000, 3000})),
              std::int32_t(zt::CalcCrc32Pieces(0xFFFFFFFFu, flashed.data(), flashed.size())))
        << "the download shows what the flash holds";

    // The same request on the serial line still works and is answered there.
    qx.setLink(serial);
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_NOP, 4, {})), std::int32_t(zt::QxNopAnswer));

    int udpRequests = 0, serialRequests = 0;
    for (const QString& r : sim->eventsNamed(QStringLiteral("request"))) {
        if (Field(r, "transport") == QStringLiteral("udp"))
            ++udpRequests;
        else if (Field(r, "transport") == QStringLiteral("serial"))
            ++serialRequests;
    }
    EXPECT_EQ(udpRequests, 3);
    EXPECT_EQ(serialRequests, 2); // ATTACH and the last NOP
}

TEST(BoxSimNet, HttpUploadOverTcp)
{
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    QString error;
    auto sim = StartBox(pair, QStringLiteral("QX110+"), {}, &error);
    ASSERT_TRUE(sim) << error.toStdString();
    PtyClient pty;
    ASSERT_TRUE(pty.open(sim->ptyPath()));
    std::string why;
    ASSERT_TRUE(BootAndUpload(pty, "Sylvaran Q\0X110+\r"s, PrepareLoader(QStringLiteral("QX110+"), pair.options().boxIp),
                              &why))
        << why;
    ASSERT_TRUE(pty.waitFor("2ND STAGE", 10000)) << sim->stderrLog().toStdString();
    pty.write("T");
    ASSERT_TRUE(pty.waitFor("entering serial loop...", 5000));
    ASSERT_TRUE(sim->waitForEvent(QStringLiteral("http-listening"), 2000));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, pair.options().toolIp.toLatin1().constData(), &local.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in box{};
    box.sin_family = AF_INET;
    box.sin_port = htons(80);
    inet_pton(AF_INET, pair.options().boxIp.toLatin1().constData(), &box.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&box), sizeof box), 0) << std::strerror(errno);

    std::string body(100000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i % 251);
    const std::string header = "PUT /FLASH HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nContent-Type: application/x-flash-image\r\nX-Content-CRC: " +
                               std::to_string(Bzip2Crc(body)) + "\r\n\n";
    ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), ssize_t(header.size()));

    // Answer first, then the body, then read until the box closes.
    std::string received;
    auto readSome = [&](int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    QDeadlineTimer answerDeadline(5000);
    while (received.find("\r\n\r\n") == std::string::npos && !answerDeadline.hasExpired()) {
        readSome(10);
        zt::test::PumpFor(1);
    }
    ASSERT_EQ(received, "HTTP/1.1 200 OK\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 1024)
        ASSERT_GT(::send(fd, body.data() + at, std::min<std::size_t>(1024, body.size() - at), MSG_NOSIGNAL), 0);
    QDeadlineTimer deadline(10000);
    bool open = true;
    while (open && !deadline.hasExpired()) {
        open = readSome(10);
        zt::test::PumpFor(1);
    }
    ::close(fd);
    EXPECT_FALSE(open) << "the box closes the connection after its last line";
    EXPECT_NE(received.find("--- 009 progress: 00000000 / 000186a0\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("*** 999"), std::string::npos) << received;
    EXPECT_EQ(received.find("entering serial loop"), std::string::npos) << "that line belongs to the serial loop";

    QString line;
    ASSERT_TRUE(sim->waitForEvent(QStringLiteral("http-request"), 2000, &line));
    EXPECT_EQ(Field(line, "transport"), QStringLiteral("tcp"));
    EXPECT_EQ(Field(line, "length"), QStringLiteral("100000"));
}

TEST(BoxSimNet, PingSkipAnswersOnlyOnceTheLoaderRunsAndForeignMac)
{
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    QString error;
    auto sim = StartBox(pair, QStringLiteral("QX230"), {QStringLiteral("--ping"), QStringLiteral("skip:2"),
                                                         QStringLiteral("--foreign-mac")},
                        &error);
    ASSERT_TRUE(sim) << error.toStdString();

    QString link;
    ASSERT_TRUE(pair.runInBox({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("show"), pair.boxDevice()},
                              &link));
    // A made-up prefix: locally administered (bit 1 of the first byte),
    // unicast (bit 0 clear), not the maker's 02:5a:7e.
    const QRegularExpressionMatch ether =
        QRegularExpression(QStringLiteral("link/ether ([0-9a-f]{2}):([0-9a-f]{2}:[0-9a-f]{2}):")).match(link);
    ASSERT_TRUE(ether.hasMatch()) << link.toStdString();
    const int first = ether.captured(1).toInt(nullptr, 16);
    EXPECT_EQ(first & 3, 2) << link.toStdString();
    EXPECT_NE(ether.captured(1) + u':' + ether.captured(2), QStringLiteral("02:5a:7e")) << link.toStdString();
    EXPECT_TRUE(link.contains(QStringLiteral("link/ether 0e:5e:4d:"))) << link.toStdString();

    // Before the box runs its loader nobody answers.
    EXPECT_FALSE(Ping(pair.options().boxIp, 500));

    PtyClient pty;
    ASSERT_TRUE(pty.open(sim->ptyPath()));
    std::string why;
    ASSERT_TRUE(BootAndUpload(pty, "Sylvaran Q\0X230\r"s, PrepareLoader(QStringLiteral("QX230"), pair.options().boxIp),
                              &why))
        << why;
    ASSERT_TRUE(sim->waitForEvent(QStringLiteral("loader-accepted"), 10000));
    EXPECT_FALSE(Ping(pair.options().boxIp, 500));
    EXPECT_FALSE(Ping(pair.options().boxIp, 500));
    EXPECT_TRUE(Ping(pair.options().boxIp, kAnswerMs)) << "the third request after the loader started is answered";
    EXPECT_TRUE(Ping(pair.options().boxIp, kAnswerMs));

    const QStringList echoes = sim->eventsNamed(QStringLiteral("echo-request"));
    ASSERT_EQ(echoes.size(), 5);
    EXPECT_EQ(Field(echoes[0], "loader"), QStringLiteral("0"));
    EXPECT_EQ(Field(echoes[0], "answered"), QStringLiteral("0"));
    EXPECT_EQ(Field(echoes[2], "n"), QStringLiteral("2"));
    EXPECT_EQ(Field(echoes[2], "answered"), QStringLiteral("0"));
    EXPECT_EQ(Field(echoes[3], "n"), QStringLiteral("3"));
    EXPECT_EQ(Field(echoes[3], "answered"), QStringLiteral("1"));

    sim->stop();
    ASSERT_TRUE(pair.runInBox({QStringLiteral("cat"), QStringLiteral("/proc/sys/net/ipv4/icmp_echo_ignore_all")},
                              &link));
    EXPECT_EQ(link.trimmed(), QStringLiteral("0")) << "put back when the box goes";
    ASSERT_TRUE(pair.runInBox({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("show"), pair.boxDevice()},
                              &link));
    EXPECT_TRUE(link.contains(QStringLiteral("link/ether ") + pair.options().boxMac)) << link.toStdString();
}

TEST(BoxSimNet, PingNeverAndAlways)
{
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    QString error;
    {
        auto sim = StartBox(pair, QStringLiteral("QX110"), {QStringLiteral("--ping"), QStringLiteral("never")}, &error);
        ASSERT_TRUE(sim) << error.toStdString();
        EXPECT_FALSE(Ping(pair.options().boxIp, 500));
    }
    auto sim = StartBox(pair, QStringLiteral("QX110"), {}, &error);
    ASSERT_TRUE(sim) << error.toStdString();
    EXPECT_TRUE(Ping(pair.options().boxIp, kAnswerMs));
}

TEST(BoxSimNet, PairsAreSeparateAndRemoved)
{
    QString toolNs, boxNs;
    {
        NetnsPair a;
        if (!a.ok())
            GTEST_SKIP() << a.error().toStdString();
        NetnsPair::Options o;
        o.toolIp = QStringLiteral("192.168.251.1");
        o.boxIp = QStringLiteral("192.168.251.2");
        // A second pair while the first exists; the thread then lives in
        // the second's tool namespace until it goes.
        {
            NetnsPair b(o);
            ASSERT_TRUE(b.ok()) << b.error().toStdString();
            EXPECT_NE(a.toolNamespace(), b.toolNamespace());
            EXPECT_TRUE(Ping(o.boxIp, kAnswerMs));
            EXPECT_FALSE(Ping(a.options().boxIp, 300)) << "the other pair's box is not reachable from here";
        }
        EXPECT_TRUE(Ping(a.options().boxIp, kAnswerMs)) << "back in the first pair's tool namespace";
        toolNs = a.toolNamespace();
        boxNs = a.boxNamespace();
    }
    EXPECT_FALSE(QFile::exists(QStringLiteral("/run/netns/") + toolNs));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/run/netns/") + boxNs));
}
