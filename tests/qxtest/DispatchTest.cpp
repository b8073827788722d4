// Dispatch of the box's packets: sequence rules, answers, handlers.
#include "ScriptedLink.h"

#include "common/BoxConstants.h"
#include "qxtest/qxtest.h"

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// Each test builds a fresh context with its link up, hands packets to the receive path and then
// compares the bytes recorded by the scripted link, the values shown in the recording view and the
// fields of the context. An in-order packet is handled and then answered; the order is judged by
// c.rx_expected, so a test that sends several packets must number them in step with it.
class Dispatch : public ::testing::Test {
protected:
    Dispatch() { c.link_state = 1; }

    // No size goes along, so the packet's own length field must match its bytes. Packets that are
    // short or claim a wrong length go through Feed or qxtest_dispatch instead.
    void Receive(const Bytes& packet, int transport = 0)
    {
        qxtest_receive_packet(c, packet.data(), transport);
    }

    // Lists the numbers in sending order, which is what the nesting test relies on.
    std::vector<int> AckSeqs() const
    {
        std::vector<int> out;
        for (const Sent& s : link.sentWith(OP_ACK))
            out.push_back(s.seq());
        return out;
    }

    // Must stay ahead of the three references: members are initialised in order of declaration,
    // and these bind to parts of the rig.
    Rig rig;
    qx_context& c = rig.c;
    ScriptedLink& link = rig.link;
    RecordingView& view = rig.view;
};

Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

TEST_F(Dispatch, InOrderRequestIsHandledARepeatOnlyAnsweredAgain)
{
    LogCapture log(2);
    Receive(MakeProgress(0, 500));
    EXPECT_EQ(view.progress, 500);
    // The expected number moves from 0 to 1 on the first receipt, so the same packet no longer
    // matches when it comes again.
    EXPECT_EQ(c.rx_expected, 1);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].bytes, MakeAck(0, 0));
    EXPECT_TRUE(log.has("server: received packet with OpCode 14"));

    // The box lost the ACK and repeats: not handled again, answered with the
    // same sequence and the current result.
    view.progress = -1;
    // A value no handler here produces: the first ACK carried 0, so 77 in the second shows that it
    // is read from the context when answering, not kept from the first time.
    c.result = 77;
    Receive(MakeProgress(0, 500));
    EXPECT_EQ(view.progress, -1);
    EXPECT_EQ(c.rx_expected, 1);
    EXPECT_TRUE(log.has("server: wrong sequence.. (mine is 1, remote says 0)"));
    ASSERT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(link.sent[1].bytes, MakeAck(0, 77));

    // Out of order the other way (a gap) is not handled either.
    Receive(MakeProgress(5, 600));
    EXPECT_EQ(view.progress, -1);
    EXPECT_TRUE(log.has("server: wrong sequence.. (mine is 1, remote says 5)"));
    // The answer echoes the packet's own 5, not the expected 1.
    EXPECT_EQ(link.sent.back().bytes, MakeAck(5, 77));
}

TEST_F(Dispatch, SequenceWrapsFrom255To0)
{
    // Packet 255 matches, and 255 + 1 is kept in eight bits as 0. Were it to become 256, packet 0
    // would be out of order and the progress would stay at 1.
    c.rx_expected = 255;
    Receive(MakeProgress(255, 1));
    EXPECT_EQ(c.rx_expected, 0);
    Receive(MakeProgress(0, 2));
    EXPECT_EQ(view.progress, 2);
    EXPECT_EQ(AckSeqs(), (std::vector<int>{255, 0}));
}

TEST_F(Dispatch, NestedDispatchWhileAHandlerRunsAnswersTheSequenceBefore)
{
    LogCapture log(1);
    c.rx_expected = 3;
    bool nested = false;
    view.onRepaint = [&] {
        // Handling packet 4 repaints too and so enters this callback again; without the flag it
        // would deliver both packets anew.
        if (nested)
            return;
        nested = true;
        // While PROGRESS 3 is being handled, the box repeats it and then
        // sends the next one.
        Receive(MakeProgress(3, 111));
        Receive(MakeProgress(4, 222));
    };
    Receive(MakeProgress(3, 100));
    // The repeat inside the handler is answered with 3 - 1 = 2, so the box does not take the
    // unfinished packet 3 for done. The next packet gets its own 4, and the ACK for 3 leaves last,
    // once the outer handler has returned.
    EXPECT_EQ(AckSeqs(), (std::vector<int>{2, 4, 3}));
    EXPECT_EQ(c.processing, 0);
    EXPECT_EQ(c.rx_expected, 5);
    EXPECT_EQ(view.progress, 222); // the nested handler ran inside the outer repaint

    const QStringList lines = log.lines();
    const int fatal = int(lines.indexOf("server: fatal error, already processing (should: 14)"));
    ASSERT_GE(fatal, 0) << log.text().toStdString();
    ASSERT_LT(fatal + 1, lines.size());
    EXPECT_EQ(lines[fatal + 1], "");
    // The expected number is already 4 while packet 3 is still being handled. That makes the
    // nested 3 a repeat and the nested 4 in order; counting only after the handler would turn both
    // round.
    EXPECT_TRUE(log.has("server: wrong sequence.. (mine is 4, remote says 3)"));
}

TEST_F(Dispatch, UnknownOpcodesAreAnsweredMinusOne)
{
    LogCapture log(1);
    // Rises once for each packet sent, not for each opcode, to keep all of them in order. Nine
    // opcodes are passed over, so 256 - 9 = 247 packets go out and the number does not wrap.
    std::uint8_t seq = 0;
    for (int op = 0; op < 256; ++op) {
        if (op <= 7 || op == 14)
            continue;
        SCOPED_TRACE(op);
        link.sent.clear();
        // Clears the -1 left by the opcode before, which would otherwise satisfy the check below
        // even if this packet set no result.
        c.result = 0;
        Receive(MakeRequest(std::uint8_t(op), seq, Bytes{1, 2, 3, 4}));
        ASSERT_EQ(link.sent.size(), 1u);
        EXPECT_EQ(link.sent[0].bytes, MakeAck(seq, -1));
        EXPECT_TRUE(log.has(QStringLiteral("unknown packet, type %1").arg(op)));
        ++seq;
    }
    EXPECT_EQ(c.link_state, 1);
}

TEST_F(Dispatch, DetachEndsTheLink)
{
    c.attach_allowed = 0;
    Receive(MakeRequest(OP_DETACH, 0, {}));
    EXPECT_EQ(c.link_state, 0);
    EXPECT_EQ(c.attach_allowed, 0);
    // The answer still goes out although handling the packet has taken the link down.
    EXPECT_EQ(link.sent.back().bytes, MakeAck(0, 0));
}

TEST_F(Dispatch, ReceivedAttachIsAlwaysInOrderAndRefused)
{
    c.tx_seq = 40;
    // Differs from the packet's 9 on purpose: an ATTACH sets the expected number from its own,
    // here 9 + 1 = 10, instead of being compared with it.
    c.rx_expected = 0;
    Receive(MakeRequest(OP_ATTACH, 9, Bytes(17, 0)));
    EXPECT_EQ(c.tx_seq, 0);
    EXPECT_EQ(c.rx_expected, 10);
    EXPECT_EQ(link.sent.back().bytes, MakeAck(9, -1));
}

TEST_F(Dispatch, NopIsAnsweredWithTheNopAnswer)
{
    // Arrives on transport 1, unlike the other tests' packets, to show that the answer leaves the
    // way the request came.
    Receive(MakeRequest(OP_NOP, 0, {}), 1);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].transport, 1);
    EXPECT_EQ(link.sent[0].bytes, MakeAck(0, std::int32_t(QxNopAnswer)));
}

TEST_F(Dispatch, DownloadAndCrcRequestsFromTheBoxAreLoggedOnly)
{
    LogCapture log(1);
    // Neither handler sets a result, so both ACKs carry this value on.
    c.result = 55;
    Receive(MakeRequest(OP_DOWNLOAD, 0, Bytes(8, 0)));
    Receive(MakeRequest(OP_CALCCRC32, 1, Bytes(8, 0)));
    EXPECT_TRUE(log.has("server: process qxtest_process_download"));
    EXPECT_TRUE(log.has("server: process qxtest_process_calccrc32"));
    EXPECT_EQ(link.sent[0].bytes, MakeAck(0, 55));
    EXPECT_EQ(link.sent[1].bytes, MakeAck(1, 55));
}

TEST_F(Dispatch, AckRecordsSequenceAndResultWithoutAnswer)
{
    // Start values that the ACK has to change: any such arrival stamps the time and restarts the
    // retry count, which is what keeps a running wait alive.
    c.last_activity = 0;
    c.retries = 5;
    Receive(MakeAck(0x21, -7));
    EXPECT_EQ(c.acked_seq, 0x21);
    EXPECT_EQ(c.result, -7);
    EXPECT_GT(c.last_activity, 0);
    EXPECT_EQ(c.retries, 0);
    // An ACK carries a number from the tool's own count, so it must not advance the count of the
    // box's requests.
    EXPECT_EQ(c.rx_expected, 0);
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(Dispatch, DiscoverIsRecordedNotAnsweredAndRefreshesNothing)
{
    LogCapture log(1);
    c.attach_allowed = 0;
    c.link_state = 0;
    c.last_activity = 0;
    c.retries = 4;
    const Bytes mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    Receive(MakeDiscover(57600, mac, {10, 1, 2, 3}));
    EXPECT_EQ(c.baud, 57600);
    EXPECT_EQ(Bytes(c.mac, c.mac + 6), mac);
    EXPECT_EQ(Bytes(c.box_ip, c.box_ip + 4), (Bytes{10, 1, 2, 3}));
    EXPECT_TRUE(log.has("server: got discover packet, ip 10.1.2.3, baud 57600"));
    EXPECT_TRUE(link.sent.empty());
    // Announcements leave the time stamp and the retry count alone, so they cannot prolong a wait
    // for an answer.
    EXPECT_EQ(c.last_activity, 0);
    EXPECT_EQ(c.retries, 4);
    EXPECT_EQ(c.result, 0);

    // A ready box's announcements start nothing either.
    c.link_state = 1;
    c.attach_allowed = 1;
    Receive(MakeDiscover(115200, mac, {10, 1, 2, 4}));
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(c.box_ip[3], 4);
}

TEST_F(Dispatch, DownloadDataIsStoredAndShowsProgressEvery10240Bytes)
{
    const std::uint32_t base = 0x7F800000;
    c.dl_base = std::int32_t(base);
    c.dl_size = 30000;
    c.dl_buffer.assign(30000, 0);

    // What counts is the offset from the base, not the number of bytes received: 20480 is 2 *
    // 10240 and is shown, after only 100 bytes. They fill 20480 to 20579.
    Receive(MakeUpload(0, base + 20480, Bytes(100, 0xA1)));
    EXPECT_EQ(view.progress, 20480);
    EXPECT_EQ(view.bytesPanel, " Bytes=20480");
    EXPECT_EQ(c.dl_buffer[20480], 0xA1);
    EXPECT_EQ(c.dl_buffer[20579], 0xA1);
    EXPECT_EQ(c.dl_buffer[20580], 0);

    view.progress = -1;
    view.bytesPanel.clear();
    // Offset 1024 is no multiple of 10240, so the data is stored while the view keeps the markers
    // set above.
    Receive(MakeUpload(1, base + 1024, Bytes(1024, 0xB2)));
    EXPECT_EQ(view.progress, -1);
    EXPECT_TRUE(view.bytesPanel.isEmpty());
    EXPECT_EQ(c.dl_buffer[1024], 0xB2);
    EXPECT_EQ(c.dl_buffer[2047], 0xB2);

    Receive(MakeUpload(2, base, Bytes(4, 0xC3)));
    EXPECT_EQ(view.progress, 0);
    EXPECT_EQ(view.bytesPanel, " Bytes=0");
    EXPECT_EQ(c.dl_buffer[0], 0xC3);

    // A packet may be longer than its count: only count bytes are stored.
    Receive(MakeRequest(OP_UPLOAD, 3, Cat(Cat(Be32(base + 29990), Be32(10)), Bytes(20, 0xD4))));
    EXPECT_EQ(c.dl_buffer[29999], 0xD4);

    EXPECT_EQ(AckSeqs(), (std::vector<int>{0, 1, 2, 3}));
    for (const Sent& s : link.sentWith(OP_ACK))
        EXPECT_EQ(s.ackResult(), 0);
}

TEST_F(Dispatch, DownloadDataOutsideTheBufferOrThePacketIsNotStored)
{
    const std::uint32_t base = 0x10000;
    struct Case {
        const char* name;
        Bytes packet;
        int bufferSize;
        int dlSize = 30000;
    };
    // Offset and count are held against three limits: dl_size, the bytes in the packet and the
    // real buffer. For example 29990 + 20 = 30010 exceeds 30000, and 20480 + 1 exceeds a dl_size
    // of 20480. The huge count is -1 when read as signed, which a plain upper limit would let
    // through. Several offsets are multiples of 10240, so progress would show if it were updated
    // before the checks.
    const Case cases[] = {
        {"below the base", MakeUpload(0, base - 10240, Bytes(16, 0xEE)), 30000},
        {"address wraps below", MakeUpload(0, 0x5, Bytes(16, 0xEE)), 30000},
        {"past dl_size", MakeUpload(0, base + 29990, Bytes(20, 0xEE)), 30000},
        {"one byte past dl_size", MakeUpload(0, base + 20480, Bytes(1, 0xEE)), 30000, 20480},
        {"count beyond the packet",
         MakeRequest(OP_UPLOAD, 0, Cat(Cat(Be32(base), Be32(100)), Bytes(50, 0xEE))), 30000},
        {"huge count", MakeRequest(OP_UPLOAD, 0, Cat(Cat(Be32(base), Be32(0xFFFFFFFF)), Bytes(50, 0xEE))),
         30000},
        {"buffer smaller than dl_size", MakeUpload(0, base + 20480, Bytes(16, 0xEE)), 1000},
        {"no buffer", MakeUpload(0, base, Bytes(16, 0xEE)), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Every case uses sequence 0 and needs its own context. In a shared one the second packet
        // would be a repeat, answered with the -1 left by the first, and would pass without
        // reaching the handler.
        Rig r;
        r.c.link_state = 1;
        r.c.dl_base = std::int32_t(base);
        r.c.dl_size = k.dlSize;
        r.c.dl_buffer.assign(std::size_t(k.bufferSize), 0);
        qxtest_receive_packet(r.c, k.packet.data(), 0);
        ASSERT_EQ(r.link.sent.size(), 1u);
        EXPECT_EQ(r.link.sent[0].ackResult(), -1);
        EXPECT_EQ(r.view.progressCalls, 0);
        EXPECT_TRUE(r.view.bytesPanel.isEmpty());
        // The buffer starts as zeros, so a single 0xEE reveals even a partial copy.
        EXPECT_EQ(std::count(r.c.dl_buffer.begin(), r.c.dl_buffer.end(), 0xEE), 0);
        EXPECT_EQ(r.c.dl_buffer.size(), std::size_t(k.bufferSize));
    }
}

TEST_F(Dispatch, ProgressMovesTheBarAndRepaints)
{
    Receive(MakeProgress(0, 12345));
    EXPECT_EQ(view.progress, 12345);
    EXPECT_EQ(view.repaints, 1);
    EXPECT_EQ(link.sent.back().bytes, MakeAck(0, 0));
}

TEST_F(Dispatch, PacketsTooShortForTheirFieldsAreDroppedWithoutReadingStaleBytes)
{
    struct Case {
        const char* name;
        Bytes packet;
    };
    const Case cases[] = {
        {"DISCOVER of 18", MakePacket(OP_DISCOVER, Bytes(12, 0x01))},
        {"ACK of 10", MakePacket(OP_ACK, Bytes{0, 0, 0, 1})},
        {"UPLOAD of 14", MakePacket(OP_UPLOAD, Bytes{0, 0, 0, 0, 0, 0, 0, 0})},
        {"PROGRESS of 10", MakePacket(OP_PROGRESS, Bytes{0, 0, 0, 9})},
        {"PROGRESS of 5", Bytes{0x51, 0x58, 0x00, 0x05, OP_PROGRESS}}, // the only 5-byte packet whose XOR is 0
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.c.link_state = 1;
        // A long frame first, so that rx_buf holds bytes beyond the short one.
        const Bytes filler = MakeRequest(200, 0, Bytes(40, 0x99));
        Feed(r.c, filler);
        r.link.sent.clear();
        // The filler was in order itself and moved the expected number to 1; back at 0, a change
        // can only come from the short packet.
        r.c.rx_expected = 0;
        r.c.acked_seq = 0x44;
        r.c.result = 0x55;
        ASSERT_EQ(Feed(r.c, k.packet).back(), -1);
        EXPECT_TRUE(r.link.sent.empty());
        EXPECT_EQ(r.c.link_state, 1);
        EXPECT_EQ(r.c.acked_seq, 0x44);
        EXPECT_EQ(r.c.result, 0x55);
        EXPECT_EQ(r.c.rx_expected, 0);
        // The value a fresh rig starts with, so the short DISCOVER has recorded nothing.
        EXPECT_EQ(r.c.baud, 115200);
        EXPECT_EQ(r.view.progressCalls, 0);
    }
}

TEST_F(Dispatch, SixBytePacketCarriesASequenceAndIsHandled)
{
    // Header and checksum only: the checksum byte is where the sequence is
    // read, which lies within what arrived.
    const Bytes six = MakePacket(OP_NOP, {});
    ASSERT_EQ(six.size(), 6u);
    // Makes the packet in order. With another number it would be answered with c.result, not with
    // the NOP answer.
    c.rx_expected = six[5];
    Receive(six);
    EXPECT_EQ(link.sent.back().bytes, MakeAck(six[5], std::int32_t(QxNopAnswer)));
}

TEST_F(Dispatch, FiveBytePacketHasNoSequenceAndIsDropped)
{
    const Bytes nop = {0x51, 0x58, 0x00, 0x05, OP_NOP};
    // Called directly to pass the true size. The sequence would be at index 5, while five bytes
    // end at index 4, so there is no number to compare or to answer with.
    qxtest_dispatch(c, nop.data(), int(nop.size()), 0);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(c.rx_expected, 0);
    // Dispatch reads no more than it is given, whatever the length field says.
    const Bytes claims = {0x51, 0x58, 0x00, 0x0B, OP_PROGRESS};
    qxtest_dispatch(c, claims.data(), int(claims.size()), 0);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(view.progressCalls, 0);
}
