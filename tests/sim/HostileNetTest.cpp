// Hostile switches between two namespaces: stale junk by UDP, the whole
// firmware area over UDP, and the second stage over TCP (an image only
// checksummed, endless answers, a connection left open, no report).
#include "BoxSimProcess.h"
#include "NetnsPair.h"
#include "SimBoxes.h"
#include "SimClient.h"
#include "TcpClient.h"
#include "TestSupport.h"
#include "common/BoxConstants.h"
#include "loader/Crc32.h"
#include "sim/EventLog.h"

#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>

using namespace simtest;
using zt::test::NetnsPair;

namespace {

using namespace std::string_literals;

// A QX110 in the pair's box namespace, attached over the serial line with
// the pair's addresses, and a UDP link to it.
struct NetQxBox {
    QxBox box;
    UdpLink udp;

    // The box has to be up and attached before the UDP link is opened. On failure why holds the
    // reason and the box can't be used for the test.
    bool start(NetnsPair& pair, QStringList args, std::string* why)
    {
        if (!box.bootForNetwork(pair, std::move(args), why))
            return false;
        QString error;
        if (!udp.open(pair.options().boxIp, &error)) {
            *why = error.toStdString();
            return false;
        }
        // From here on requests go over UDP. Those made while booting used the serial line, which
        // is why ATTACH is logged as serial in the firmware test below.
        box.qx->setLink(udp);
        return true;
    }
};

// A second stage in the pair's box namespace, in its serial loop.
struct NetSecondStage {
    SecondStage box;
    TcpClient tcp;

    // Boots the box, waits for its server and then connects, in that order.
    bool start(NetnsPair& pair, const QString& model, const std::string& banner, QStringList args, std::string* why)
    {
        args << QStringLiteral("--net-if") << pair.boxDevice();
        if (!box.boot(args, why, true, model, banner, pair.options().boxIp, pair.boxNamespace()))
            return false;
        // A connection attempt before the box listens would be refused, so the event has to come
        // first.
        if (!box.sim->waitForEvent(QStringLiteral("http-listening"), 3000)) {
            *why = "not listening";
            return false;
        }
        return tcp.connect(pair.options().toolIp, pair.options().boxIp, why);
    }
};

} // namespace

TEST(BoxSimNetHostile, StaleJunkByUdp)
{
    NetnsPair pair;
    // A machine on which the namespaces can't be set up skips the test instead of failing it.
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    NetQxBox net;
    std::string why;
    ASSERT_TRUE(net.start(pair, {QStringLiteral("--stale-junk"), QStringLiteral("--seed"), QStringLiteral("5")}, &why))
        << why;
    // The box takes its junk's numbers from the last request. After request 1, an early answer
    // carries 2.
    ASSERT_EQ(net.box.qx->request(QxClient::Op(zt::OP_NOP, 1, {})), std::int32_t(zt::QxNopAnswer));

    int broken = 0, early = 0;
    QElapsedTimer timer;
    timer.start();
    // Junk comes at the box's own pace, so the loop runs until both kinds were seen, or 20 seconds
    // at most.
    while ((broken == 0 || early == 0) && timer.elapsed() < 20000) {
        const auto d = net.udp.receiveRaw(500);
        if (!d)
            continue;
        // The junk comes from the same address and port as real answers, so a tool can't sort it
        // out by its sender.
        EXPECT_EQ(net.udp.lastSender(), pair.options().boxIp.toStdString() + ":20824");
        // The packet is checked before its bytes 4 and 5 are read, as a broken datagram may be too
        // short to have them.
        if (boxsim::CheckPacket(d->data(), d->size()) != boxsim::PacketCheck::Ok)
            ++broken;
        else if ((*d)[4] == zt::OP_ACK && (*d)[5] == 2)
            ++early;
    }
    EXPECT_GT(broken, 0) << "broken datagrams from the box's port";
    EXPECT_GT(early, 0) << "an answer to the next request before it was sent";
    const QStringList junk = EventsWith(*net.box.sim, "fault", "kind", QStringLiteral("stale-junk"));
    std::set<QString> transports;
    for (const QString& j : junk)
        transports.insert(Field(j, "transport"));
    EXPECT_EQ(transports.size(), 2u) << "by UDP and on the serial line";

    // Clears both ways first. A leftover early answer has number 2 as well and could be taken for
    // the answer to the request that follows.
    net.udp.receiveRaw(50);
    net.box.qx->drain(30);
    EXPECT_EQ(net.box.qx->request(QxClient::Op(zt::OP_NOP, 2, {})), std::int32_t(zt::QxNopAnswer));
}

TEST(BoxSimNetHostile, WholeFirmwareAreaOverUdp)
{
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    NetQxBox net;
    std::string why;
    ASSERT_TRUE(net.start(pair, {QStringLiteral("--quiet")}, &why)) << why;
    QxClient& qx = *net.box.qx;
    QElapsedTimer timer;
    timer.start();
    // The answer's value is the number of bytes the box says it sent. It must equal the area asked
    // for; the data are checked separately below.
    ASSERT_EQ(qx.request(QxClient::Op(zt::OP_DOWNLOAD, 1, {Flash, FirmwareArea}), 60000), std::int32_t(FirmwareArea));
    const qint64 ms = timer.elapsed();
    // At least 1 ms is assumed, so a very fast run doesn't divide by zero.
    std::printf("whole firmware area over UDP: %lld ms (%.0f KiB/s)\n", static_cast<long long>(ms),
                FirmwareArea / 1024.0 / (std::max<qint64>(ms, 1) / 1000.0));
    Bytes image;
    for (const auto& [address, data] : qx.uploads) {
        // Each piece must start where the one before it ended. After 1024 bytes the next must be
        // at Flash + 1024, so a gap or an overlap ends the test here.
        ASSERT_EQ(address, Flash + image.size());
        image.insert(image.end(), data.begin(), data.end());
    }
    ASSERT_EQ(image.size(), FirmwareArea);
    // The box computes the checksum over its own memory, so a match proves the contents and not
    // just the length.
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_CALCCRC32, 2, {Flash, FirmwareArea}), 20000), std::int32_t(Crc(image)));
    // Guards against a quiet fall back to the serial line, with which the checks above could still
    // pass.
    for (const QString& r : net.box.sim->eventsNamed(QStringLiteral("request")))
        EXPECT_EQ(Field(r, "transport"), Field(r, "op") == QStringLiteral("ATTACH") ? QStringLiteral("serial")
                                                                                  : QStringLiteral("udp"));
}

TEST(BoxSimNetHostile, LargeImageOverTcpIsOnlyChecksummed)
{
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    NetSecondStage net;
    std::string why;
    // The banner has a NUL in the middle. The s suffix keeps its full length, where a plain C
    // string would end at the NUL.
    ASSERT_TRUE(net.start(pair, QStringLiteral("QX320"), "Sylvaran Q\0X320\r"s,
                          {QStringLiteral("--http-keep"), QStringLiteral("checksum"), QStringLiteral("--quiet")}, &why))
        << why;
    // 64 MiB, more than the 32 MiB of the other second-stage models.
    std::string block(1 << 20, '\0');
    // The checksum starts with all ones and is inverted at the end. It is carried on from slice to
    // slice, so neither the slices of 32768 nor the repeated block change the result, and 1 MiB of
    // memory is enough for 64 MiB of image.
    std::uint32_t crc = 0xFFFFFFFFu;
    constexpr int Blocks = 64;
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + (i >> 12));
    for (int i = 0; i < Blocks; ++i)
        for (std::size_t at = 0; at < block.size(); at += 32768)
            crc = zt::CalcCrc32Msb(crc, block.data() + at, 32768);
    crc = ~crc;
    ASSERT_TRUE(net.tcp.send(PutHeader(std::size_t(Blocks) << 20, crc)));
    // The answer is read before the body is sent, so the comparison below sees it alone, without
    // lines from the flashing.
    ASSERT_TRUE(net.tcp.readUntil("\r\n\r\n", 5000));
    EXPECT_EQ(net.tcp.received(), "HTTP/1.1 200 OK\r\n\r\n");
    for (int i = 0; i < Blocks; ++i)
        ASSERT_TRUE(net.tcp.send(block));
    ASSERT_TRUE(net.tcp.readUntil("*** 999", 20000)) << net.tcp.received();
    QString line;
    ASSERT_TRUE(net.box.sim->waitForEvent(QStringLiteral("flash-written"), 2000, &line));
    EXPECT_EQ(Field(line, "bytes"), QString::number(Blocks << 20));
    EXPECT_EQ(Field(line, "crc"), QString::number(crc));
    EXPECT_EQ(Field(line, "keep"), QStringLiteral("checksum"));
    EXPECT_FALSE(QFile::exists(net.box.sim->flashFile()));
    EXPECT_FALSE(QFile::exists(net.box.sim->flashFile() + QStringLiteral(".part")));
}

TEST(BoxSimNetHostile, EndlessAnswersOverTcpEndWithTheConnection)
{
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    struct Case {
        const char* option;
        const char* kind;
    } cases[] = {{"--http-endless-header", "header"}, {"--http-endless-line", "line"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        NetSecondStage net;
        std::string why;
        ASSERT_TRUE(net.start(pair, QStringLiteral("QX230"), Qx230Banner,
                              {QString::fromLatin1(c.option), QStringLiteral("--endless-rate"), QStringLiteral("50000")},
                              &why))
            << why;
        const std::string body = Body(3000);
        ASSERT_TRUE(net.tcp.send(PutHeader(body.size(), Bzip2Crc(body))));
        // start is the regular text before the endless part, and its length marks where that part
        // begins. For the header this is just the status line, so no body needs to be sent.
        std::string start = "HTTP/1.1 200 OK\r\n";
        if (std::string(c.kind) == "line") {
            ASSERT_TRUE(net.tcp.readUntil("\r\n\r\n", 5000));
            ASSERT_TRUE(net.tcp.send(body));
            ASSERT_TRUE(net.tcp.readUntil("+++ writing image\r\n", 5000));
            // The box reaches the endless line only after it has the body. The 19 added are the
            // length of the searched text, so start ends right after its line break.
            start = net.tcp.received().substr(0, net.tcp.received().find("+++ writing image\r\n") + 19);
        }
        QElapsedTimer timer;
        timer.start();
        // read() failing means the connection is gone; a short wait without data isn't a failure.
        while (net.tcp.received().size() < start.size() + 30000 && timer.elapsed() < 10000)
            ASSERT_TRUE(net.tcp.read(20)) << "the box keeps the connection";
        const std::string endless = net.tcp.received().substr(start.size());
        EXPECT_GE(endless.size(), 30000u);
        if (std::string(c.kind) == "header") {
            // The whole received text is searched here. In the other case only the part after
            // start can be, because start itself has line breaks.
            EXPECT_EQ(net.tcp.received().find("\r\n\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(endless.find_first_of("\r\n"), std::string::npos);
        }
        // The tool's hang-up is what ends the stream. The box must notice it, log how much it
        // sent, and then close its own side.
        net.tcp.close();
        QString line;
        ASSERT_TRUE(net.box.sim->waitForEvent(QStringLiteral("endless-stopped"), 3000, &line));
        EXPECT_EQ(Field(line, "kind"), QString::fromLatin1(c.kind));
        EXPECT_GE(Field(line, "bytes").toLongLong(), 30000);
        EXPECT_TRUE(net.box.sim->waitForEvent(QStringLiteral("http-closed"), 3000));
    }
}

TEST(BoxSimNetHostile, StayOpenAndNoReportOverTcp)
{
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    const std::string body = Body(3000);
    {
        NetSecondStage net;
        std::string why;
        ASSERT_TRUE(net.start(pair, QStringLiteral("QX230"), Qx230Banner, {QStringLiteral("--http-stay-open")}, &why))
            << why;
        ASSERT_TRUE(net.tcp.send(PutHeader(body.size(), Bzip2Crc(body)) + body));
        ASSERT_TRUE(net.tcp.readUntil("*** 999", 10000));
        // 25 reads of 20 ms watch the connection for about half a second after the report.
        for (int i = 0; i < 25; ++i)
            ASSERT_TRUE(net.tcp.read(20)) << "the box leaves the connection open";
        EXPECT_EQ(net.box.sim->eventCount(QStringLiteral("http-closed")), 0);
        net.tcp.close();
        EXPECT_TRUE(net.box.sim->waitForEvent(QStringLiteral("http-closed"), 3000)) << "until the tool hangs up";
    }
    NetSecondStage net;
    std::string why;
    ASSERT_TRUE(net.start(pair, QStringLiteral("QX230"), Qx230Banner, {QStringLiteral("--http-no-report")}, &why))
        << why;
    ASSERT_TRUE(net.tcp.send(PutHeader(body.size(), Bzip2Crc(body)) + body));
    QElapsedTimer timer;
    timer.start();
    // Reads until the connection ends or 5 seconds pass. The loop ends the same way in both cases,
    // so the next check tells a close by the box from a timeout.
    while (net.tcp.read(20) && timer.elapsed() < 5000) {
    }
    EXPECT_TRUE(net.tcp.closedByBox());
    EXPECT_EQ(net.tcp.received(), "HTTP/1.1 200 OK\r\n\r\n") << "closed without a line";
}
