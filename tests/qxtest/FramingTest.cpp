// Packet layout, serial framing, the receive queue, the poll and transmit.
#include "ScriptedLink.h"

#include "common/BoxConstants.h"
#include "common/Clock.h"
#include "qxtest/qxtest.h"

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

class Framing : public ::testing::Test {
protected:
    Rig rig;
    qx_context& c = rig.c;
    ScriptedLink& link = rig.link;
    RecordingView& view = rig.view;
};

const Bytes NopSeq5 = {0x51, 0x58, 0x00, 0x07, 0x04, 0x05, 0x0F};

} // namespace

TEST_F(Framing, NopByteStreamFramesOnePacketAndIsAnswered)
{
    LogCapture log;
    c.rx_expected = 5;
    EXPECT_EQ(Feed(c, NopSeq5), (std::vector<int>{1, 1, 1, 1, 1, 1, -1}));
    EXPECT_EQ(c.rx_pos, 0);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].transport, 0);
    EXPECT_EQ(link.sent[0].bytes, MakeAck(5, std::int32_t(QxNopAnswer)));
    EXPECT_EQ(c.rx_expected, 6);
    EXPECT_TRUE(log.has("server: received packet with OpCode 4"));
    EXPECT_TRUE(log.has("server: REC (0) 51 58 00 07 04 05 0F "));
}

TEST_F(Framing, DoubledStartByteLosesThePacket)
{
    c.rx_expected = 5;
    Bytes stream = {0x51};
    stream.insert(stream.end(), NopSeq5.begin(), NopSeq5.end());
    // The second 0x51 is a wrong second byte; the rest is stray until a 0x51
    // starts a frame again.
    EXPECT_EQ(Feed(c, stream), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(Feed(c, NopSeq5).back(), -1);
    EXPECT_EQ(link.sent.size(), 1u);
}

TEST_F(Framing, LengthOf0x2000OrMoreIsRejectedAtTheThirdByte)
{
    for (std::uint8_t high : {std::uint8_t(0x20), std::uint8_t(0x7F), std::uint8_t(0xFF)}) {
        SCOPED_TRACE(int(high));
        LogCapture log(1);
        EXPECT_EQ(Feed(c, {0x51, 0x58, high}), (std::vector<int>{1, 1, 0}));
        EXPECT_EQ(c.rx_pos, 0);
        EXPECT_TRUE(log.has("server: ignoring packet, >= 0x2000 bytes."));
    }
}

TEST_F(Framing, OversizedLengthIsRejectedAtByte2049)
{
    for (int length : {2049, 0x1234, 8191}) {
        SCOPED_TRACE(length);
        LogCapture log(1);
        Bytes stream = {0x51, 0x58, std::uint8_t(length >> 8), std::uint8_t(length), 0x05};
        stream.resize(2048, 0xAA);
        for (int r : Feed(c, stream))
            ASSERT_EQ(r, 1);
        EXPECT_FALSE(log.contains("oversized"));
        EXPECT_EQ(qxtest_parse_byte(c, 0xAA), 1); // byte 2049
        EXPECT_TRUE(log.has("server: ignoring oversized packet"));
        EXPECT_EQ(c.rx_pos, 0);
        EXPECT_EQ(qxtest_parse_byte(c, 0xAA), 0); // stray now
    }
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(Framing, PacketOfExactly2048BytesCompletes)
{
    c.link_state = 1;
    c.dl_base = 0x1000;
    c.dl_size = 4096;
    c.dl_buffer.assign(4096, 0);
    const Bytes data(2048 - 15, 0x5A);
    const Bytes packet = MakeUpload(0, 0x1000, data);
    ASSERT_EQ(packet.size(), 2048u);
    EXPECT_EQ(Feed(c, packet).back(), -1);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].ackResult(), 0);
    EXPECT_EQ(c.dl_buffer[0], 0x5A);
    EXPECT_EQ(c.dl_buffer[2032], 0x5A);
    EXPECT_EQ(c.dl_buffer[2033], 0x00);
}

TEST_F(Framing, LengthBelowFiveIsDroppedAtTheFifthByte)
{
    for (int length : {0, 1, 4}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(Feed(c, {0x51, 0x58, 0x00, std::uint8_t(length)}), (std::vector<int>{1, 1, 1, 1}));
        EXPECT_EQ(qxtest_parse_byte(c, 0x04), 1);
        EXPECT_EQ(c.rx_pos, 0);
        EXPECT_EQ(qxtest_parse_byte(c, 0x05), 0);
    }
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(Framing, FrameWithAGapOfMoreThan500MsIsDropped)
{
    c.rx_expected = 5;
    EXPECT_EQ(Feed(c, {0x51, 0x58, 0x00, 0x07}), (std::vector<int>{1, 1, 1, 1}));
    link.now += 501;
    // The stale part is dropped; 0x04 then starts nothing.
    EXPECT_EQ(Feed(c, {0x04, 0x05, 0x0F}), (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(Feed(c, NopSeq5).back(), -1);
    EXPECT_EQ(link.sent.size(), 1u);
}

TEST_F(Framing, StrayBytesAreLoggedAtLevelTwo)
{
    LogCapture log(2);
    Feed(c, {'a', 'b'});
    EXPECT_EQ(log.text(), QStringLiteral("ab"));
    LogCapture quiet(1);
    Feed(c, {'c'});
    EXPECT_TRUE(quiet.text().isEmpty());
}

TEST_F(Framing, BadChecksumIsDroppedWithoutAnswer)
{
    LogCapture log(3);
    c.rx_expected = 5;
    Bytes bad = NopSeq5;
    bad[6] ^= 0x01;
    EXPECT_EQ(Feed(c, bad).back(), -1);
    EXPECT_TRUE(log.has("checksum error"));
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(c.rx_expected, 5);
}

TEST_F(Framing, WrongHeaderIsLoggedButAGoodChecksumStillDispatches)
{
    LogCapture log(3);
    c.rx_expected = 5;
    Bytes p = NopSeq5;
    p[0] = 0x52;
    p[6] ^= 0x51 ^ 0x52;
    qxtest_receive_packet(c, p.data(), 1);
    EXPECT_TRUE(log.has("server: wrong header"));
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].transport, 1);
}

TEST_F(Framing, ReceiveTraceDumpsOnlyShortPackets)
{
    LogCapture log(3);
    c.rx_expected = 0;
    c.link_state = 1;
    const Bytes progress = MakeProgress(0, 7); // 11 bytes: dumped
    qxtest_receive_packet(c, progress.data(), 0);
    EXPECT_TRUE(log.has("server: REC (0) " + Dump(progress))) << log.text().toStdString();
    EXPECT_TRUE(Dump(progress).startsWith("51 58 00 0B 0E 00 00 00 00 07 "));
    log.clear();
    const Bytes twenty = MakeUpload(1, 0, Bytes(5, 2)); // 20 bytes: not dumped
    ASSERT_EQ(twenty.size(), 20u);
    qxtest_receive_packet(c, twenty.data(), 1);
    EXPECT_TRUE(log.has("server: REC (1) ")) << log.text().toStdString();
    LogCapture quiet(2);
    qxtest_receive_packet(c, MakeProgress(2, 7).data(), 0);
    EXPECT_FALSE(quiet.contains("REC"));
}

// ------------------------------------------------------------ serial queue

TEST_F(Framing, TakeOnAFreshlyResetQueueIsFalse)
{
    std::uint8_t b = 0;
    c.ser_pending = true;
    EXPECT_FALSE(qxtest_serial_take(c, b));
    EXPECT_FALSE(c.ser_pending);
}

TEST_F(Framing, QueueKeepsOrderAcrossTheWrap)
{
    Bytes block(15000);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = std::uint8_t(i * 7);
    Bytes got;
    for (int round = 0; round < 3; ++round) {
        qxtest_serial_put(c, block.data(), int(block.size()));
        EXPECT_TRUE(c.ser_pending);
        std::uint8_t b = 0;
        Bytes taken;
        while (qxtest_serial_take(c, b))
            taken.push_back(b);
        EXPECT_EQ(taken, block) << "round " << round;
        EXPECT_FALSE(c.ser_pending);
    }
    EXPECT_EQ(link.signalCount, 3);
}

TEST_F(Framing, OverflowIsLoggedAndTheQueueThenReadsEmpty)
{
    struct Case {
        int takenFirst;   // bytes put and taken before
        int fill;         // bytes that fit without overflow
        int expectedPos;  // position logged with the overflow
    };
    for (const Case& k : {Case{0, 20480, 20480}, Case{10, 20480, 9}, Case{20480, 20480, 20479}}) {
        SCOPED_TRACE(k.takenFirst);
        Rig r;
        LogCapture log(1);
        Bytes first(k.takenFirst, 0x11);
        qxtest_serial_put(r.c, first.data(), int(first.size()));
        qxtest_flush(r.c);
        Bytes fill(k.fill, 0x22);
        qxtest_serial_put(r.c, fill.data(), int(fill.size()));
        EXPECT_FALSE(log.contains("PANIC"));
        const std::uint8_t extra = 0x33;
        qxtest_serial_put(r.c, &extra, 1);
        EXPECT_TRUE(log.has(QStringLiteral("PANIC, SER BUFFER OVERFLOW %1!").arg(k.expectedPos)))
            << log.text().toStdString();
        EXPECT_EQ(r.c.ser_ring[k.expectedPos], 0x33);
        std::uint8_t b = 0;
        EXPECT_FALSE(qxtest_serial_take(r.c, b));
    }
}

TEST_F(Framing, FullQueueHolds20480UnreadBytes)
{
    Bytes fill(20480);
    for (std::size_t i = 0; i < fill.size(); ++i)
        fill[i] = std::uint8_t(i);
    qxtest_serial_put(c, fill.data(), int(fill.size()));
    Bytes taken;
    std::uint8_t b = 0;
    while (qxtest_serial_take(c, b))
        taken.push_back(b);
    EXPECT_EQ(taken, fill);
}

TEST_F(Framing, FailedEventSignalIsLogged)
{
    LogCapture log(1);
    link.signalOk = false;
    const std::uint8_t b = 1;
    qxtest_serial_put(c, &b, 1);
    EXPECT_TRUE(log.has("Error setting qxhandle event for udp data"));
    EXPECT_TRUE(c.ser_pending);
}

TEST_F(Framing, FlushDiscardsEverythingQueued)
{
    Bytes b(500, 0x51);
    qxtest_serial_put(c, b.data(), int(b.size()));
    qxtest_flush(c);
    std::uint8_t x = 0;
    EXPECT_FALSE(qxtest_serial_take(c, x));
    EXPECT_FALSE(c.ser_pending);
}

// -------------------------------------------------------------------- poll

TEST_F(Framing, PollFramesAtMostOneSerialPacketAndThenSkipsUdp)
{
    c.link_state = 1;
    c.udp_on = true;
    link.queueSerial(MakeProgress(0, 100));
    link.queueSerial(MakeProgress(1, 200));
    link.queueUdp(MakeProgress(2, 300));

    qxtest_poll(c);
    EXPECT_EQ(view.progress, 100);
    EXPECT_EQ(link.udpRecvCalls, 0);
    EXPECT_TRUE(c.ser_pending);
    qxtest_poll(c);
    EXPECT_EQ(view.progress, 200);
    EXPECT_EQ(link.udpRecvCalls, 0);
    qxtest_poll(c);
    EXPECT_EQ(view.progress, 300);
    EXPECT_EQ(link.udpRecvCalls, 1);
    ASSERT_EQ(link.sent.size(), 3u);
    EXPECT_EQ(link.sent[0].transport, 0);
    EXPECT_EQ(link.sent[1].transport, 0);
    EXPECT_EQ(link.sent[2].transport, 1); // answered on the transport it came on
}

TEST_F(Framing, PollLeavesTheSocketAloneWhileTheLinkKnowsItEmpty)
{
    c.link_state = 1;
    c.udp_on = true;
    link.queueUdp(MakeProgress(0, 300));
    link.udpKnownEmpty = true; // no wait has seen it come yet
    qxtest_poll(c);
    EXPECT_EQ(link.udpRecvCalls, 0);
    EXPECT_EQ(view.progress, -1);
    link.udpKnownEmpty = false; // a wait saw the socket readable
    qxtest_poll(c);
    EXPECT_EQ(link.udpRecvCalls, 1);
    EXPECT_EQ(view.progress, 300);
}

TEST_F(Framing, PollTakesAnAnswerAlreadyHereBeforeTheEventPass)
{
    // The pass that is due runs in the next poll, after the request that
    // follows the answer is on its way.
    c.link_state = 1;
    c.udp_on = true;
    link.udpHeld = true;
    link.queueUdp(MakeProgress(0, 300));
    qxtest_poll(c);
    EXPECT_EQ(view.progress, 300);
    EXPECT_EQ(link.pumps, 0);
    qxtest_poll(c);
    EXPECT_EQ(link.pumps, 1);

    // Without the network path the socket is not the way answers come.
    c.udp_on = false;
    link.queueUdp(MakeProgress(1, 400));
    qxtest_poll(c);
    EXPECT_EQ(link.pumps, 2);
}

TEST_F(Framing, PollReadsNoDatagramWithoutUdp)
{
    link.queueUdp(MakeProgress(0, 300));
    qxtest_poll(c);
    EXPECT_EQ(link.udpRecvCalls, 0);
    EXPECT_EQ(view.progress, -1);
}

TEST_F(Framing, DatagramsAreCheckedBeforeDispatch)
{
    struct Case {
        const char* name;
        Bytes datagram;
        std::uint32_t sender;
        bool dispatched;
        std::uint16_t port = QxUdpPort;
    };
    const std::uint32_t box = 0xC0A80114;
    // Says 12 bytes, 11 arrived; with the receive buffer's next byte it
    // would even pass the checksum.
    Bytes longLength = MakeProgress(0, 5);
    longLength[3] = 12;
    longLength[10] = 0;
    std::uint8_t x = 0;
    for (std::uint8_t b : longLength)
        x ^= b;
    longLength[10] = x ^ 0xA5; // the fake's poison byte
    Bytes shortLength = MakeProgress(0, 5);
    shortLength[3] = 4;
    Bytes zeroLength = MakeProgress(0, 5);
    zeroLength[2] = zeroLength[3] = 0;
    Bytes hugeLength = MakeProgress(0, 5);
    hugeLength[2] = 0x09; // 2315
    Bytes extra = MakeProgress(0, 5);
    extra.push_back(0xEE); // trailing byte beyond the length field
    Bytes tooLong = MakeUpload(0, 0, Bytes(2100, 1)); // arrives cut to 2048 bytes
    const Case cases[] = {
        {"valid", MakeProgress(0, 5), box, true},
        {"other sender", MakeProgress(0, 5), 0xC0A80115, false},
        {"box address, another port", MakeProgress(0, 5), box, false, 20825},
        {"box address, port 0", MakeProgress(0, 5), box, false, 0},
        {"unset sender", MakeProgress(0, 5), 0xFFFFFFFF, false},
        {"length above bytes received", longLength, box, false},
        {"length below 5", shortLength, box, false},
        {"length 0", zeroLength, box, false},
        {"length above 2048", hugeLength, box, false},
        {"cut to 2048", tooLong, box, false},
        {"four bytes", Bytes{0x51, 0x58, 0x00, 0x04}, box, false},
        {"one byte", Bytes{0x51}, box, false},
        {"trailing byte", extra, box, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.c.udp_on = true;
        r.c.link_state = 1;
        r.link.queueUdp(k.datagram, Ipv4Address::FromValue(k.sender), k.port);
        qxtest_poll(r.c);
        EXPECT_EQ(r.link.udpRecvCalls, 1);
        EXPECT_EQ(r.view.progress == 5, k.dispatched);
        EXPECT_EQ(r.link.sent.size(), k.dispatched ? 1u : 0u);
        EXPECT_EQ(r.c.rx_expected, k.dispatched ? 1 : 0);
    }
}

// ---------------------------------------------------------------- transmit

TEST_F(Framing, SendTracesAndWritesOnePacketOnTheSerialLine)
{
    LogCapture log(4);
    c.link_state = 1;
    qxtest_send(c, NopSeq5.data(), 0);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].transport, 0);
    EXPECT_EQ(link.sent[0].bytes, NopSeq5);
    EXPECT_TRUE(log.has("server: send packet (0) len: 7, seq 0x5 : 51 58 00 07 04 05 0F "))
        << log.text().toStdString();
}

TEST_F(Framing, SendTraceOmitsTheDumpOfLongPackets)
{
    LogCapture log(4);
    std::uint8_t buf[64];
    c.tx_seq = 0xAB;
    qxtest_build_upload(c, buf, sizeof buf, 0x100, 15, Bytes(15, 9).data()); // 30 bytes
    qxtest_send(c, buf, 1);
    EXPECT_TRUE(log.has("server: send packet (1) len: 30, seq 0xAC : ")) << log.text().toStdString();
    LogCapture quiet(3);
    qxtest_send(c, buf, 1);
    EXPECT_TRUE(quiet.text().isEmpty());
    EXPECT_EQ(link.sent.size(), 2u);
}

TEST_F(Framing, SendUsesTheCurrentDeviceForTransportMinusOne)
{
    c.device = 1;
    qxtest_send(c, NopSeq5.data(), -1);
    c.device = 0;
    qxtest_send(c, NopSeq5.data(), -1);
    ASSERT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(link.sent[0].transport, 1);
    EXPECT_EQ(link.sent[1].transport, 0);
}

TEST_F(Framing, NothingIsSentWhileClosingOrDisconnected)
{
    c.link_state = -1;
    qxtest_send(c, NopSeq5.data(), 0);
    qxtest_send(c, NopSeq5.data(), 1);
    c.link_state = 1;
    link.connectionFlag = false;
    qxtest_send(c, NopSeq5.data(), 0);
    qxtest_send(c, NopSeq5.data(), 1);
    EXPECT_EQ(link.sendCount, 0);
}

TEST_F(Framing, ShortOrFailedSerialWriteIsLogged)
{
    LogCapture log(1);
    link.shortWrite = 1;
    qxtest_send(c, NopSeq5.data(), 0);
    EXPECT_EQ(log.count("COM - not all bytes written!"), 1);
    link.shortWrite = 0;
    qxtest_send(c, NopSeq5.data(), 0);
    EXPECT_EQ(log.count("COM - not all bytes written!"), 1);
    link.throwOnWrite = true;
    EXPECT_NO_THROW(qxtest_send(c, NopSeq5.data(), 0));
    EXPECT_EQ(log.count("COM - not all bytes written!"), 2);
}

// ------------------------------------------------------------------ layout

TEST(QxLayout, ByteAndChecksum)
{
    EXPECT_EQ(qxtest_byte(0x12345678, 1), 0x78);
    EXPECT_EQ(qxtest_byte(0x12345678, 2), 0x56);
    EXPECT_EQ(qxtest_byte(0x12345678, 3), 0x34);
    EXPECT_EQ(qxtest_byte(0x12345678, 4), 0x12);
    EXPECT_EQ(qxtest_checksum(NopSeq5.data()), 0);
    Bytes open = NopSeq5;
    open[6] = 0;
    EXPECT_EQ(qxtest_checksum(open.data()), 0x0F);
}

TEST(QxContext, ResetAndZero)
{
    Rig r;
    qx_context& c = r.c;
    // Everything the reset leaves alone, and everything it sets.
    c.pc_ip[0] = 10;
    c.mac[0] = 0xAA;
    c.rx_started = 1234;
    c.dl_base = 77;
    c.dl_buffer.assign(5, 1);
    c.dl_size = 5;
    c.last_activity = 999;
    c.retries = 3;
    c.ser_ring[7] = 0x42;
    c.box_ip[0] = 1;
    c.device = 1;
    c.baud = 9600;
    c.rx_pos = 3;
    c.rx_buf[0] = 0x51;
    c.udp_on = true;
    c.tx_seq = c.rx_expected = c.acked_seq = 9;
    c.link_state = 1;
    c.result = 5;
    c.timeout_s = 12;
    c.processing = 1;
    c.attach_allowed = 0;
    c.use_net = 1;
    c.ser_write = 100;
    c.ser_read = 50;
    c.ser_pending = c.try_other_device = c.ping_ok = true;

    qxtest_reset(c);
    EXPECT_EQ(c.pc_ip[0], 10);
    EXPECT_EQ(c.mac[0], 0xAA);
    EXPECT_EQ(c.rx_started, 1234);
    EXPECT_EQ(c.dl_base, 77);
    EXPECT_EQ(c.dl_buffer.size(), 5u);
    EXPECT_EQ(c.dl_size, 5);
    EXPECT_EQ(c.last_activity, 999);
    EXPECT_EQ(c.retries, 3);
    EXPECT_EQ(c.ser_ring[7], 0x42);
    EXPECT_EQ(c.box_ip[0], 0);
    EXPECT_EQ(c.device, 0);
    EXPECT_EQ(c.baud, 115200);
    EXPECT_EQ(c.rx_pos, 0);
    EXPECT_EQ(c.rx_buf[0], 0);
    EXPECT_FALSE(c.udp_on);
    EXPECT_EQ(c.tx_seq, 0);
    EXPECT_EQ(c.rx_expected, 0);
    EXPECT_EQ(c.acked_seq, 0);
    EXPECT_EQ(c.link_state, 0);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.timeout_s, 1);
    EXPECT_EQ(c.processing, 0);
    EXPECT_EQ(c.attach_allowed, 1);
    EXPECT_EQ(c.use_net, 0);
    EXPECT_EQ(c.ser_write, 0);
    EXPECT_EQ(c.ser_read, -1);
    EXPECT_FALSE(c.ser_pending);
    EXPECT_FALSE(c.try_other_device);
    EXPECT_FALSE(c.ping_ok);

    qxtest_zero(c);
    EXPECT_EQ(c.link, &r.link);
    EXPECT_EQ(c.view, &r.view);
    EXPECT_TRUE(c.clock);
    EXPECT_TRUE(c.dl_buffer.empty());
    EXPECT_EQ(c.pc_ip[0], 0);
    EXPECT_EQ(c.mac[0], 0);
    EXPECT_EQ(c.baud, 0);
    EXPECT_EQ(c.timeout_s, 0);
    EXPECT_EQ(c.attach_allowed, 0);
    EXPECT_EQ(c.ser_read, 0);
    EXPECT_EQ(c.ser_ring[7], 0);
    EXPECT_EQ(c.last_activity, 0);
}

TEST(QxContext, TouchSetsLastActivity)
{
    Rig r;
    r.c.last_activity = 0;
    r.link.now = 123456;
    qxtest_touch(r.c);
    EXPECT_EQ(r.c.last_activity, 123456);
}
