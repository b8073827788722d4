// Request builders and the send-and-wait engine.
#include "ScriptedLink.h"

#include "common/BoxConstants.h"
#include "qxtest/qxtest.h"

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Engine : public ::testing::Test {
protected:
    Engine()
    {
        c.link_state = 1;
        box.install(link);
    }

    // A NOP request, sent and waited for.
    std::int32_t Nop(int transport = -1)
    {
        std::uint8_t packet[QxLenNop];
        qxtest_build_nop(c, packet, sizeof packet);
        return qxtest_request(c, packet, sizeof packet, transport);
    }

    std::vector<int> Transports() const
    {
        std::vector<int> t;
        for (const Sent& s : link.sent)
            if (s.opcode() != OP_ACK)
                t.push_back(s.transport);
        return t;
    }

    Rig rig;
    qx_context& c = rig.c;
    ScriptedLink& link = rig.link;
    RecordingView& view = rig.view;
    BoxScript box;
};

} // namespace

// ---------------------------------------------------------------- builders

TEST_F(Engine, BuildersWriteTheLayoutAndCountTheSequence)
{
    std::uint8_t buf[64];
    c.tx_seq = 9;
    const Bytes data = {1, 2, 3};
    struct Case {
        const char* name;
        std::function<int()> build;
        Bytes expected;
    };
    const Case cases[] = {
        {"nop", [&] { return qxtest_build_nop(c, buf, sizeof buf); }, MakeRequest(OP_NOP, 10, {})},
        {"upload", [&] { return qxtest_build_upload(c, buf, sizeof buf, 0x80001000, 3, data.data()); },
         MakeUpload(11, 0x80001000, data)},
        {"download", [&] { return qxtest_build_download(c, buf, sizeof buf, 0x7F800000, 0x7C0000); },
         MakeRequest(OP_DOWNLOAD, 12, Cat({Be32(0x7F800000), Be32(0x7C0000)}))},
        {"calccrc32", [&] { return qxtest_build_calccrc32(c, buf, sizeof buf, 0x100, 0x200); },
         MakeRequest(OP_CALCCRC32, 13, Cat({Be32(0x100), Be32(0x200)}))},
        {"flasherase", [&] { return qxtest_build_flasherase(c, buf, sizeof buf, 0x300, 0x400); },
         MakeRequest(OP_FLASHERASE, 14, Cat({Be32(0x300), Be32(0x400)}))},
        {"flashcopy", [&] { return qxtest_build_flashcopy(c, buf, sizeof buf, 0x7F800000, 0x80000000, 77); },
         MakeRequest(OP_FLASHCOPY, 15, Cat({Be32(0x7F800000), Be32(0x80000000), Be32(77)}))},
        {"flashlock", [&] { return qxtest_build_flashlock(c, buf, sizeof buf, 1, 0x7FFE0000, 1); },
         MakeRequest(OP_FLASHLOCK, 16, Cat({Bytes{1}, Be32(0x7FFE0000), Be32(1)}))},
        {"ack", [&] { return qxtest_build_ack(c, buf, sizeof buf, 0x33, -2); }, MakeAck(0x33, -2)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int length = k.build();
        ASSERT_EQ(length, int(k.expected.size()));
        EXPECT_EQ(Bytes(buf, buf + length), k.expected);
    }
    EXPECT_EQ(c.tx_seq, 16); // the ACK builder does not count
}

TEST_F(Engine, UploadBuiltAheadTakesTheSequenceNumberWhoseTurnItIs)
{
    // Built while other requests still take numbers, it gets the one that
    // is next when it is sent, and its checksum follows.
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(1024)}) {
        SCOPED_TRACE(size);
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = std::uint8_t(i * 37 + 11);
        std::uint8_t ahead[QxLenUploadHeader + 1024];
        const int length = qxtest_build_upload_ahead(ahead, sizeof ahead, 0x80002000, std::uint32_t(size), data.data());
        ASSERT_EQ(length, QxLenUploadHeader + int(size));
        c.tx_seq = 254;
        std::uint8_t nop[QxLenNop];
        qxtest_build_nop(c, nop, sizeof nop); // 255
        qxtest_take_sequence(c, ahead);
        EXPECT_EQ(c.tx_seq, 0);
        EXPECT_EQ(Bytes(ahead, ahead + length), MakeUpload(0, 0x80002000, data));
        EXPECT_EQ(qxtest_checksum(ahead), 0);

        std::uint8_t direct[QxLenUploadHeader + 1024];
        c.tx_seq = 255;
        ASSERT_EQ(qxtest_build_upload(c, direct, sizeof direct, 0x80002000, std::uint32_t(size), data.data()), length);
        EXPECT_EQ(Bytes(direct, direct + length), Bytes(ahead, ahead + length));
    }
    // A packet that was not written (too large for its buffer) stays
    // unsendable and takes no number.
    std::uint8_t small[64];
    const Bytes big(100, 1);
    EXPECT_EQ(qxtest_build_upload_ahead(small, sizeof small, 0, std::uint32_t(big.size()), big.data()), 0);
    c.tx_seq = 5;
    qxtest_take_sequence(c, small);
    EXPECT_EQ(c.tx_seq, 5);
    EXPECT_EQ(qxtest_request(c, small, sizeof small, 0), -1);
}

TEST_F(Engine, AttachBuilderRestartsTheSequenceNumbers)
{
    std::uint8_t buf[QxLenAttach];
    c.tx_seq = 7;
    c.acked_seq = 7;
    c.rx_expected = 4;
    c.baud = 115200;
    const Bytes mac = {0x02, 0x5A, 0x7E, 0x00, 0x00, 0xFF};
    std::copy(mac.begin(), mac.end(), c.mac);
    const std::uint8_t box[4] = {192, 168, 1, 20}, pc[4] = {192, 168, 1, 10};
    std::copy(box, box + 4, c.box_ip);
    std::copy(pc, pc + 4, c.pc_ip);
    ASSERT_EQ(qxtest_build_attach(c, buf, sizeof buf), QxLenAttach);
    EXPECT_EQ(Bytes(buf, buf + QxLenAttach),
              MakeRequest(OP_ATTACH, 0, Cat({Bytes{0x01, 0xC2, 0x00}, mac, Bytes(box, box + 4), Bytes(pc, pc + 4)})));
    EXPECT_EQ(c.tx_seq, 0);
    EXPECT_EQ(c.acked_seq, 255);
    EXPECT_EQ(c.rx_expected, 0);
}

TEST_F(Engine, PacketThatDoesNotFitItsBufferIsNeitherWrittenNorSent)
{
    std::uint8_t buf[1024];
    std::fill(buf, buf + sizeof buf, 0x51);
    const Bytes data(1024, 7);
    c.tx_seq = 3;
    EXPECT_EQ(qxtest_build_upload(c, buf, sizeof buf, 0, 1024, data.data()), 0);
    EXPECT_EQ(c.tx_seq, 3);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(buf[20], 0x51); // nothing copied
    EXPECT_EQ(qxtest_request(c, buf, sizeof buf, 0), -1);
    EXPECT_EQ(link.sendCount, 0);

    std::uint8_t big[2100];
    const Bytes tooMuch(2048 - 14, 7); // 2049 bytes: beyond the protocol's maximum
    EXPECT_EQ(qxtest_build_upload(c, big, sizeof big, 0, std::uint32_t(tooMuch.size()), tooMuch.data()), 0);
    EXPECT_EQ(qxtest_request(c, big, sizeof big, 0), -1);
    const Bytes fits(2048 - 15, 7);
    EXPECT_EQ(qxtest_build_upload(c, big, sizeof big, 0, std::uint32_t(fits.size()), fits.data()), 2048);
    EXPECT_EQ(qxtest_request(c, big, sizeof big, 0), 0);
    EXPECT_EQ(link.sendCount, 1);
}

// ------------------------------------------------------------------ engine

TEST_F(Engine, AnsweredRequestReturnsTheResultWithoutSleeping)
{
    box.result = 1234;
    std::uint8_t buf[QxLenCalcCrc32];
    qxtest_build_calccrc32(c, buf, sizeof buf, 0, 16);
    EXPECT_EQ(qxtest_request(c, buf, sizeof buf, -1), 1234);
    EXPECT_EQ(Nop(), std::int32_t(QxNopAnswer));
    EXPECT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(link.waits, 0); // the answer ends the wait at once
}

TEST_F(Engine, QueuedInputIsTakenWithoutSleepingBetweenPackets)
{
    // A burst of the box's packets arrives before the ACK: the wait takes
    // them one per poll without sleeping on the event in between.
    for (int udp = 0; udp <= 1; ++udp) {
        SCOPED_TRACE(udp);
        Rig r;
        r.c.link_state = 1;
        r.c.udp_on = udp == 1;
        r.c.device = udp;
        r.c.timeout_s = 5;
        std::uint8_t seq = 0;
        r.link.onSend = [&](const Sent& s) {
            if (s.opcode() != OP_NOP)
                return;
            for (int i = 0; i < 50; ++i)
                r.link.deliver(udp, MakeProgress(seq++, std::uint32_t(i)));
            r.link.deliver(udp, MakeAck(s.seq(), std::int32_t(QxNopAnswer)));
        };
        std::uint8_t packet[QxLenNop];
        qxtest_build_nop(r.c, packet, sizeof packet);
        EXPECT_EQ(qxtest_request(r.c, packet, sizeof packet, -1), std::int32_t(QxNopAnswer));
        EXPECT_EQ(r.view.progress, 49);
        EXPECT_EQ(r.link.sentWith(OP_ACK).size(), 50u);
        EXPECT_EQ(r.link.waits, 0);
    }
}

TEST_F(Engine, BoxRequestRightBehindTheAckDoesNotChangeTheResult)
{
    // The box answers and at once sends a request of its own; both are
    // dispatched before the wait returns.  The handler's result (0) goes
    // into the box's ACK, the tool's request still returns the ACK's result.
    for (std::uint8_t opcode : {std::uint8_t(OP_DETACH), std::uint8_t(OP_PROGRESS), std::uint8_t(0x0C)}) {
        SCOPED_TRACE(int(opcode));
        Rig r;
        r.c.link_state = 1;
        r.c.rx_expected = 1;
        r.link.consoleParses = true; // the receive handler frames the ACK, the poll the request
        r.link.onSend = [&](const Sent& s) {
            if (s.opcode() != OP_NOP)
                return;
            const Bytes request = opcode == OP_PROGRESS ? MakeProgress(1, 50) : MakeRequest(opcode, 1, Be32(0));
            Bytes both = MakeAck(s.seq(), std::int32_t(QxNopAnswer));
            both.insert(both.end(), request.begin(), request.end());
            r.link.queueSerial(both);
        };
        std::uint8_t packet[QxLenNop];
        qxtest_build_nop(r.c, packet, sizeof packet);
        EXPECT_EQ(qxtest_request(r.c, packet, sizeof packet, -1), std::int32_t(QxNopAnswer));
        const std::vector<Sent> acks = r.link.sentWith(OP_ACK);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].seq(), 1);
        EXPECT_EQ(acks[0].ackResult(), opcode == 0x0C ? -1 : 0);
    }
}

TEST_F(Engine, WorkWhileWaitingRunsOnceBetweenTheFirstSendAndTheAnswer)
{
    // Two transmissions are lost, and during the first wait the box sends a
    // request of its own (whose dispatch starts the retry count afresh):
    // the work still runs once, after the first transmission left.
    c.timeout_s = 1;
    c.rx_expected = 1;
    box.dropNext = 2;
    box.before = [](ScriptedLink& l, const Sent& s) {
        if (s.opcode() == OP_NOP && l.sentWith(OP_NOP).size() == 1)
            l.queueSerial(MakeProgress(1, 50));
    };
    int runs = 0;
    std::size_t sentWhenRun = 0;
    bool answeredWhenRun = true;
    std::uint8_t packet[QxLenNop];
    qxtest_build_nop(c, packet, sizeof packet);
    const std::int32_t result = qxtest_request(c, packet, sizeof packet, 0, [&] {
        ++runs;
        sentWhenRun = link.sentWith(OP_NOP).size();
        answeredWhenRun = c.acked_seq == c.tx_seq;
    });
    EXPECT_EQ(result, std::int32_t(QxNopAnswer));
    EXPECT_EQ(link.sentWith(OP_NOP).size(), 3u);
    EXPECT_EQ(view.progress, 50); // the box's request was handled in the first wait
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sentWhenRun, 1u);
    EXPECT_FALSE(answeredWhenRun);

    // A request that is not sent (no connection) does not run it.
    link.connectionFlag = false;
    runs = 0;
    qxtest_build_nop(c, packet, sizeof packet);
    EXPECT_EQ(qxtest_request(c, packet, sizeof packet, 0, [&] { ++runs; }), -1);
    EXPECT_EQ(runs, 0);
}

TEST_F(Engine, UnansweredRequestGoesOutSevenTimes)
{
    LogCapture log(1);
    box.dropNext = 1000;
    c.timeout_s = 1;
    const std::int64_t start = link.now;
    EXPECT_EQ(Nop(), -1);
    const std::int64_t elapsed = link.now - start;
    EXPECT_EQ(link.sent.size(), 7u);
    for (const Sent& s : link.sent)
        EXPECT_EQ(s.bytes, link.sent[0].bytes); // the same packet each time
    QStringList retries;
    for (const QString& l : log.lines())
        if (l.startsWith("server: retry"))
            retries << l;
    EXPECT_EQ(retries, (QStringList{"server: retry  1", "server: retry  2", "server: retry  3",
                                    "server: retry  4", "server: retry  5", "server: retry  6",
                                    "server: retry  7"}));
    EXPECT_EQ(log.count("timeout resending packets.."), 1);
    EXPECT_FALSE(log.contains("trying other device"));
    EXPECT_GE(elapsed, 7000);         // each wait lasts its second of silence
    EXPECT_GT(link.waits, 7);         // and sleeps on the event between polls
}

TEST_F(Engine, TransportSwitchingOnTheLastThreeTransmissions)
{
    struct Case {
        const char* name;
        bool udpOn;
        bool tryOther;
        int answeredAt;          // transmission the box answers; 0: none
        std::vector<int> transports;
        int deviceAfter;
        std::int32_t result;
    };
    const Case cases[] = {
        {"switching, silent", true, true, 0, {1, 1, 1, 1, 0, 1, 0}, 1, -1},
        {"switching, answer 4", true, true, 4, {1, 1, 1, 1}, 1, std::int32_t(QxNopAnswer)},
        {"switching, answer 5", true, true, 5, {1, 1, 1, 1, 0}, 0, std::int32_t(QxNopAnswer)},
        {"switching, answer 6", true, true, 6, {1, 1, 1, 1, 0, 1}, 1, std::int32_t(QxNopAnswer)},
        {"switching, answer 7", true, true, 7, {1, 1, 1, 1, 0, 1, 0}, 0, std::int32_t(QxNopAnswer)},
        {"no switching allowed", true, false, 0, {1, 1, 1, 1, 1, 1, 1}, 1, -1},
        {"no udp", false, true, 0, {0, 0, 0, 0, 0, 0, 0}, 0, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        BoxScript b;
        b.install(r.link);
        b.dropNext = k.answeredAt > 0 ? k.answeredAt - 1 : 1000;
        LogCapture log(1);
        r.c.link_state = 1;
        r.c.timeout_s = 0; // no waiting: the answer, if any, arrives at once
        r.c.udp_on = k.udpOn;
        r.c.device = k.udpOn ? 1 : 0;
        r.c.try_other_device = k.tryOther;
        std::uint8_t packet[QxLenNop];
        qxtest_build_nop(r.c, packet, sizeof packet);
        EXPECT_EQ(qxtest_request(r.c, packet, sizeof packet, -1), k.result);
        std::vector<int> t;
        for (const Sent& s : r.link.sent)
            t.push_back(s.transport);
        EXPECT_EQ(t, k.transports);
        if (k.answeredAt > 0) {
            EXPECT_EQ(r.c.device, k.deviceAfter);
        }
        int switches = 0;
        if (k.udpOn && k.tryOther)
            switches = k.answeredAt > 0 ? std::max(0, k.answeredAt - 4) : 4;
        EXPECT_EQ(log.count("server: trying other device"), switches);
    }
}

TEST_F(Engine, SequenceWrapsFrom255To0)
{
    c.tx_seq = 255;
    c.acked_seq = 255;
    EXPECT_EQ(Nop(), std::int32_t(QxNopAnswer));
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].seq(), 0);
    EXPECT_EQ(c.acked_seq, 0);
}

TEST_F(Engine, OnlyAnAckWithSequenceZeroCompletesAnAttach)
{
    box.dropNext = 1000;
    c.timeout_s = 2;
    c.tx_seq = 0;
    c.acked_seq = 0; // a previous exchange ended with sequence 0
    std::uint8_t packet[QxLenAttach];
    qxtest_build_attach(c, packet, sizeof packet);
    int pumps = 0;
    link.onPump = [&] {
        ++pumps;
        if (pumps == 1)
            link.queueSerial(MakeAck(255, 5)); // carries the number the wait starts from
        if (pumps == 3)
            link.queueSerial(MakeAck(1, 6));
        if (pumps == 5) {
            EXPECT_EQ(c.acked_seq, 1);
            EXPECT_EQ(c.result, 6);
            link.queueSerial(MakeAck(0, 0));
        }
    };
    EXPECT_EQ(qxtest_request(c, packet, sizeof packet, -1), 0);
    EXPECT_GE(pumps, 5);
    EXPECT_EQ(link.sent.size(), 1u);
}

TEST_F(Engine, WrongSequenceAckDoesNotEndTheWaitButTheRightOneDoes)
{
    LogCapture log(1);
    c.timeout_s = 3;
    box.dropNext = 1000;
    int pumps = 0;
    link.onPump = [&] {
        ++pumps;
        const std::uint8_t mine = c.tx_seq;
        if (pumps == 2)
            link.queueSerial(MakeAck(std::uint8_t(mine - 1), 99));
        if (pumps == 20) {
            EXPECT_EQ(c.acked_seq, std::uint8_t(mine - 1));
            EXPECT_EQ(c.result, 99);
            link.queueSerial(MakeAck(mine, 42));
        }
    };
    std::uint8_t buf[QxLenFlashErase];
    qxtest_build_flasherase(c, buf, sizeof buf, 0, 0x10000);
    EXPECT_EQ(qxtest_request(c, buf, sizeof buf, -1), 42);
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_FALSE(log.contains("retry"));
}

TEST_F(Engine, ConnectionFlagClearedDuringTheWaitFailsAtOnce)
{
    LogCapture log(1);
    c.timeout_s = 20;
    box.dropNext = 1000;
    int pumps = 0;
    link.onPump = [&] {
        if (++pumps == 3)
            link.connectionFlag = false; // the Connect button, pressed during the job
    };
    const std::int64_t start = link.now;
    EXPECT_EQ(Nop(), -1);
    EXPECT_LT(link.now - start, 10000); // long before the 20 s time-out
    EXPECT_EQ(pumps, 3);
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_FALSE(log.contains("retry"));
    EXPECT_FALSE(log.contains("timeout resending"));
}

TEST_F(Engine, DisconnectedRequestSendsNothing)
{
    link.connectionFlag = false;
    EXPECT_EQ(Nop(), -1);
    EXPECT_EQ(link.sendCount, 0);
}

TEST_F(Engine, ClosingLinkFailsEveryWaitAtOnce)
{
    c.link_state = -1;
    c.result = 5;
    EXPECT_EQ(qxtest_wait_ack(c), -1);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(Nop(), -1);
    EXPECT_EQ(link.sendCount, 0);
}

TEST_F(Engine, ArrivingPacketsKeepAWaitAliveBeyondItsTimeout)
{
    LogCapture log(1);
    c.timeout_s = 1;
    c.dl_base = 0x1000;
    c.dl_size = 8 * 256;
    c.dl_buffer.assign(std::size_t(c.dl_size), 0);
    c.rx_expected = 0;
    box.dropNext = 1000; // the box answers through the script below
    // The box sends a block every 400 ms for 2.4 s, then acknowledges.
    std::int64_t start = 0;
    int blocks = 0;
    std::uint8_t downloadSeq = 0;
    link.onPump = [&] {
        const std::int64_t now = link.now;
        if (blocks < 6 && now - start >= 400 * (blocks + 1)) {
            link.queueSerial(MakeUpload(std::uint8_t(blocks), 0x1000 + 256 * blocks, Bytes(256, std::uint8_t(blocks + 1))));
            ++blocks;
        } else if (blocks == 6 && now - start >= 2400) {
            link.queueSerial(MakeAck(downloadSeq, 6 * 256));
            ++blocks;
        }
    };
    std::uint8_t buf[QxLenDownload];
    qxtest_build_download(c, buf, sizeof buf, 0x1000, 6 * 256);
    downloadSeq = buf[5];
    start = link.now;
    EXPECT_EQ(qxtest_request(c, buf, sizeof buf, -1), 6 * 256);
    EXPECT_GE(link.now - start, 2400);
    EXPECT_EQ(link.sentWith(OP_DOWNLOAD).size(), 1u); // never resent
    EXPECT_EQ(link.sentWith(OP_ACK).size(), 6u);      // every block acknowledged
    EXPECT_FALSE(log.contains("retry"));
    EXPECT_EQ(c.dl_buffer[0], 1);
    EXPECT_EQ(c.dl_buffer[5 * 256 + 255], 6);
    EXPECT_EQ(c.dl_buffer[6 * 256], 0);
}

TEST_F(Engine, RequestGoesOutOnTheTransportAskedFor)
{
    c.udp_on = true;
    c.device = 0;
    EXPECT_EQ(Nop(1), std::int32_t(QxNopAnswer));
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].transport, 1);
}

TEST_F(Engine, AckOverUdpCompletesARequest)
{
    c.udp_on = true;
    c.device = 1;
    EXPECT_EQ(Nop(), std::int32_t(QxNopAnswer));
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].transport, 1);
    EXPECT_EQ(link.waits, 0);
}

// ------------------------------------------------- connections and forgeries

TEST_F(Engine, ReconnectInsideOnePumpFailsTheRequestInFlight)
{
    // Disconnect and Connect, queued while the window was frozen, run in one
    // pump: the context starts over with equal sequence numbers, in a new
    // generation.  The old connection's request must not take that for its
    // acknowledgement, nor go out again into the new connection.
    box.dropNext = 1000;
    c.timeout_s = 5;
    int pumps = 0;
    link.onPump = [&] {
        if (++pumps == 2) {
            link.reconnect();
            qxtest_zero(c);
        }
    };
    EXPECT_EQ(Nop(), -1);
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(pumps, 2);
}

TEST_F(Engine, ForgedAnswersFromAnotherPortDoNotCompleteARequest)
{
    c.udp_on = true;
    c.device = QxUdp;
    c.timeout_s = 1;
    box.dropNext = 1000; // the box itself is dead
    // Something else on the segment answers every transmission, from the
    // box's address but not from the protocol's port.
    box.before = [](ScriptedLink& l, const Sent& s) {
        l.queueUdp(MakeAck(s.seq(), std::int32_t(QxNopAnswer)), l.remote, 40000);
    };
    EXPECT_EQ(Nop(), -1);
    EXPECT_EQ(link.sentWith(OP_NOP).size(), 7u);
}

TEST_F(Engine, FlushDiscardsDatagramsThatQueuedUpBetweenExchanges)
{
    c.udp_on = true;
    c.device = QxUdp;
    box.dropNext = 1000;
    // A late answer to an earlier exchange, carrying the sequence number the
    // next request will use.
    link.queueUdp(MakeAck(std::uint8_t(c.tx_seq + 1), 0));
    link.queueUdp(MakeAck(std::uint8_t(c.tx_seq + 2), 0));
    qxtest_flush(c);
    EXPECT_TRUE(link.udpIn.empty());
    EXPECT_EQ(Nop(), -1); // only the box could have answered it
}

TEST_F(Engine, FlushLeavesTheSocketAloneWithoutTheNetworkPath)
{
    link.queueUdp(MakeAck(1, 0));
    qxtest_flush(c);
    EXPECT_EQ(link.udpIn.size(), 1u);
    EXPECT_EQ(link.udpRecvCalls, 0);
}

// ------------------------------------------------------------ typed answer

// What a request comes back with tells the box's value, every one of the
// 32 bits included, from the box's silence and from the end of the
// connection; its time-out is its own, and the record's stays as it was.
namespace {

// A request's scene: the record, its scripted link and the box behind it.
struct AskScene {
    AskScene()
    {
        c.link_state = 1;
        box.install(link);
    }
    Rig rig;
    qx_context& c = rig.c;
    ScriptedLink& link = rig.link;
    BoxScript box;
};

} // namespace

TEST(EngineAnswer, TellsTheValueFromSilenceAndFromTheEndOfTheConnection)
{
    struct Case {
        const char* name;
        std::function<void(AskScene&)> arrange;
        int timeoutS;
        QxAnswer::Kind kind;
        std::int32_t value;     // when answered
        std::size_t sent;       // transmissions
        std::int64_t minMs, maxMs; // of the link's clock
    };
    const Case cases[] = {
        {"a CRC of all ones is an answer", [](AskScene& e) { e.box.result = std::int32_t(0xFFFFFFFF); }, 1,
         QxAnswer::Kind::Answered, std::int32_t(0xFFFFFFFF), 1, 0, 100},
        {"a zero is an answer", [](AskScene& e) { e.box.result = 0; }, 1, QxAnswer::Kind::Answered, 0, 1, 0, 100},
        {"silence, one second each", [](AskScene& e) { e.box.dropNext = 1000; }, 1, QxAnswer::Kind::NoAnswer, 0, 7,
         7000, 8000},
        {"silence, three seconds each", [](AskScene& e) { e.box.dropNext = 1000; }, 3, QxAnswer::Kind::NoAnswer, 0, 7,
         21000, 22000},
        {"the connection ends during the wait",
         [](AskScene& e) {
             e.box.dropNext = 1000;
             e.link.onPump = [&e] { e.link.connectionFlag = false; };
         },
         20, QxAnswer::Kind::Aborted, 0, 1, 0, 1000},
        {"the link is closing", [](AskScene& e) { e.c.link_state = -1; }, 1, QxAnswer::Kind::Aborted, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AskScene e;
        e.c.timeout_s = 9; // the record's, left as it is
        k.arrange(e);
        std::uint8_t buf[QxLenCalcCrc32];
        qxtest_build_calccrc32(e.c, buf, sizeof buf, 0, 16);
        const std::int64_t start = e.link.now;
        const QxAnswer answer = qxtest_ask(e.c, buf, sizeof buf, -1, k.timeoutS);
        const std::int64_t took = e.link.now - start;
        EXPECT_EQ(int(answer.kind), int(k.kind));
        if (k.kind == QxAnswer::Kind::Answered)
            EXPECT_EQ(answer.value, k.value);
        EXPECT_EQ(answer.answered(), k.kind == QxAnswer::Kind::Answered);
        EXPECT_EQ(answer.aborted(), k.kind == QxAnswer::Kind::Aborted);
        EXPECT_EQ(e.link.sent.size(), k.sent);
        EXPECT_GE(took, k.minMs);
        EXPECT_LE(took, k.maxMs);
        EXPECT_EQ(e.c.timeout_s, 9);
    }
}
