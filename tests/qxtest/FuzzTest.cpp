// Random and mutated input from the wire: the framer, the datagram path and
// dispatch must neither crash nor read beyond what arrived (the sanitizers
// abort on that), and never act on stale bytes of an earlier frame.
#include "ScriptedLink.h"

#include "common/BoxConstants.h"
#include "common/DebugLog.h"
#include "qxtest/qxtest.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>

using namespace zt;
using namespace zt::test;

namespace {

// Each test uses a fixed seed, so one build repeats the same input in every run. All draws share
// rng_, so adding or removing a single call changes everything generated after it.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return uniform(0, 99) < percent; }
    std::uint8_t byte() { return std::uint8_t(uniform(0, 255)); }
    Bytes bytes(int n)
    {
        Bytes b(std::size_t(std::max(n, 0)));
        for (auto& x : b)
            x = byte();
        return b;
    }

    // A well-formed packet of some opcode, with plausible operands.
    Bytes valid()
    {
        // Picks 0 to 8 build known packets, with uploads taking two of them. Picks 9 to 19, eleven
        // in twenty, use a random opcode, still with a correct length and checksum.
        const int pick = uniform(0, 19);
        const std::uint8_t seq = std::uint8_t(uniform(0, 3));
        switch (pick) {
        case 0:
            return MakeDiscover(std::uint32_t(uniform(0, 0xFFFFFF)), bytes(6), bytes(4));
        case 1:
        case 2: {
            // Download data around the buffer's window.
            const std::uint32_t address = 0x1000 + std::uint32_t(uniform(-64, 9000));
            // Offsets run from -64 to 9000 against a 4096-byte buffer and a dl_size of 8192, so
            // data can start below the base, past the buffer or past the declared size. 2033 data
            // bytes plus 8 operand bytes and 7 of framing make a 2048-byte packet.
            return MakeUpload(seq, address, bytes(uniform(0, chance(10) ? 2033 : 300)));
        }
        case 3:
            return MakeProgress(seq, std::uint32_t(uniform(0, 1 << 30)));
        case 4:
            return MakeAck(std::uint8_t(uniform(0, 255)), std::int32_t(uniform(-5, 5)));
        case 5:
            return MakeRequest(OP_NOP, seq, {});
        case 6:
            return MakeRequest(OP_DETACH, seq, {});
        case 7:
            return MakeRequest(OP_ATTACH, seq, bytes(17));
        case 8:
            return MakeRequest(std::uint8_t(uniform(6, 13)), seq, bytes(uniform(0, 16)));
        default:
            return MakeRequest(byte(), seq, bytes(uniform(0, 40)));
        }
    }

    // A valid packet, often damaged.
    Bytes packet()
    {
        Bytes p = valid();
        // Values 5 to 9 leave the packet intact, so about half the input stays well formed and
        // gets past the framing checks.
        const int damage = uniform(0, 9);
        if (damage == 0) {
            // Flipping the same bit position in two different bytes leaves the XOR unchanged, so
            // some damaged packets still carry a matching checksum.
            for (int i = uniform(1, 3); i > 0; --i)
                p[std::size_t(uniform(0, int(p.size()) - 1))] ^= std::uint8_t(1 << uniform(0, 7));
        } else if (damage == 1) {
            p.resize(std::size_t(uniform(1, int(p.size()))));
        } else if (damage == 2 && p.size() >= 4) {
            // The length field lies while the byte count stays the same, either wildly or by at
            // most 8 either way, which probes the bounds around the true size.
            const int length = chance(50) ? uniform(0, 0xFFFF) : int(p.size()) + uniform(-8, 8);
            p[2] = std::uint8_t(length >> 8);
            p[3] = std::uint8_t(length);
            if (chance(50)) { // and a checksum that fits what arrived
                // The last byte is zeroed before the sum so that its old value doesn't count;
                // afterwards all bytes that arrived XOR to zero, whatever length the header
                // claims.
                p.back() = 0;
                std::uint8_t x = 0;
                for (std::uint8_t b : p)
                    x ^= b;
                p.back() = x;
            }
        } else if (damage == 3) {
            Bytes junk = bytes(uniform(1, 30));
            // The insert position may be the very start or the end, so junk can precede a packet,
            // split it or trail it.
            p.insert(p.begin() + uniform(0, int(p.size())), junk.begin(), junk.end());
        } else if (damage == 4) {
            p = bytes(uniform(1, 60));
            if (chance(50))
                p[0] = QxMagic0;
            if (p.size() > 1 && chance(50))
                p[1] = QxMagic1;
        }
        return p;
    }

private:
    std::mt19937 rng_;
};

void Prepare(Rig& r)
{
    r.c.link_state = 1;
    r.c.attach_allowed = 0; // an attach would wait for answers the fuzz never gives
    r.c.dl_base = 0x1000;
    r.c.dl_size = 8192;     // more than the buffer holds
    // Offsets 4096 to 8191 lie within dl_size but outside this buffer, so a bounds check against
    // dl_size alone would let a write run past the end.
    r.c.dl_buffer.assign(4096, 0);
    r.link.recordSent = true;
}

// Everything the dispatcher can change, to compare two runs.
struct Observed {
    std::vector<Bytes> sent;
    std::vector<std::uint8_t> dl;
    int progress;
    std::int32_t result;
    std::uint8_t rx_expected, acked_seq, tx_seq;
    std::int32_t link_state;
    bool operator==(const Observed& o) const
    {
        return sent == o.sent && dl == o.dl && progress == o.progress && result == o.result
               && rx_expected == o.rx_expected && acked_seq == o.acked_seq && tx_seq == o.tx_seq
               && link_state == o.link_state;
    }
};

Observed Observe(const Rig& r)
{
    Observed o;
    for (const Sent& s : r.link.sent)
        o.sent.push_back(s.bytes);
    o.dl = r.c.dl_buffer;
    o.progress = r.view.progress;
    o.result = r.c.result;
    o.rx_expected = r.c.rx_expected;
    o.acked_seq = r.c.acked_seq;
    o.tx_seq = r.c.tx_seq;
    o.link_state = r.c.link_state;
    return o;
}

// The empty sink discards log text while the level stays as given. The destructor body runs before
// hold is destroyed, so the sink is reset first.
struct QuietLog {
    explicit QuietLog(int level) : hold(level) { SetDebugLogSink([](const QString&) {}); }
    ~QuietLog() { SetDebugLogSink(nullptr); }
    DebugLevelHold hold;
};

} // namespace

TEST(QxFuzz, SerialStreamsNeverActOnStaleBytes)
{
    QuietLog quiet(4);
    Generator gen(0x5158u);
    // Two receivers fed the same stream; their frame buffers hold different
    // leftovers before every frame.  Any read beyond the frame shows up as a
    // difference.
    Rig a, b;
    Prepare(a);
    Prepare(b);
    long long total = 0;
    int frames = 0;
    while (total < 300000) {
        const Bytes stream = gen.packet();
        if (a.c.rx_pos == 0 && b.c.rx_pos == 0) {
            // Refilled only when both receivers are between frames, since a partly received frame
            // still needs its bytes. A stale read then yields 0x00 in one receiver and 0xFF in the
            // other.
            std::memset(a.c.rx_buf, 0x00, sizeof a.c.rx_buf);
            std::memset(b.c.rx_buf, 0xFF, sizeof b.c.rx_buf);
        }
        for (std::uint8_t x : stream) {
            const int ra = qxtest_parse_byte(a.c, x);
            const int rb = qxtest_parse_byte(b.c, x);
            // Comparing after each byte stops at the first one the two receivers treat
            // differently.
            ASSERT_EQ(ra, rb);
            frames += ra == -1;
            ASSERT_GE(a.c.rx_pos, 0);
            ASSERT_LE(a.c.rx_pos, QxMaxPacket);
        }
        total += (long long)stream.size();
        // Comparing in batches keeps the recorded packets from piling up and narrows down where a
        // difference arose. Both lists must be cleared together, or the next comparison fails for
        // no reason.
        if (a.link.sent.size() > 64) {
            ASSERT_TRUE(Observe(a) == Observe(b)) << "after " << total << " bytes";
            a.link.sent.clear();
            b.link.sent.clear();
        }
        if (gen.chance(2)) { // the box detaches now and then; keep it attached
            // Both receivers get the same value at the same point of the stream; setting only one
            // would itself make them differ.
            a.c.link_state = b.c.link_state = 1;
        }
    }
    // Covers the packets sent since the last batch was compared.
    EXPECT_TRUE(Observe(a) == Observe(b));
    EXPECT_EQ(a.c.dl_buffer.size(), 4096u);
    EXPECT_GT(frames, 1000); // the stream did reach dispatch
}

TEST(QxFuzz, QueuedSerialBytesThroughThePoll)
{
    QuietLog quiet(1);
    Generator gen(77);
    Rig r;
    Prepare(r);
    // Sent packets aren't kept here; sendCount still counts them for the final check.
    r.link.recordSent = false;
    long long total = 0;
    while (total < 200000) {
        Bytes block;
        for (int i = gen.uniform(1, 40); i > 0; --i) {
            const Bytes p = gen.packet();
            block.insert(block.end(), p.begin(), p.end());
        }
        r.link.queueSerial(block);
        total += (long long)block.size();
        // Between 0 and 50 polls follow a block of 1 to 40 packets, so the backlog varies from
        // round to round.
        for (int i = gen.uniform(0, 50); i > 0; --i)
            qxtest_poll(r.c);
        if (gen.chance(5))
            qxtest_flush(r.c);
        // The read index may be -1, the write index may not; both must stay below the ring size.
        ASSERT_GE(r.c.ser_read, -1);
        ASSERT_LE(r.c.ser_read, QxSerialRingSize - 1);
        ASSERT_GE(r.c.ser_write, 0);
        ASSERT_LE(r.c.ser_write, QxSerialRingSize - 1);
    }
    EXPECT_GT(r.link.sendCount, 100);
}

TEST(QxFuzz, DatagramsThroughThePoll)
{
    QuietLog quiet(4);
    Generator gen(2024);
    Rig r;
    Prepare(r);
    r.link.recordSent = false;
    r.c.udp_on = true;
    for (int i = 0; i < 30000; ++i) {
        Bytes d = gen.packet();
        // The range includes an empty datagram, for which udpReceive returns 0 just as it does
        // when nothing is waiting.
        if (gen.chance(3))
            d = gen.bytes(gen.uniform(0, 2100));
        const Ipv4Address sender
            = gen.chance(90) ? r.link.remote : Ipv4Address::FromValue(std::uint32_t(gen.uniform(0, 1 << 30)));
        // About 85 in 100 datagrams come from the expected address and port together; the others
        // vary the address, the port or both.
        r.link.queueUdp(d, sender, gen.chance(95) ? QxUdpPort : std::uint16_t(gen.uniform(0, 65535)));
        qxtest_poll(r.c);
        // One poll must take the datagram off the queue even if its content or sender is rejected.
        ASSERT_TRUE(r.link.udpIn.empty());
        if (gen.chance(2))
            r.c.link_state = 1;
    }
    EXPECT_GT(r.link.sendCount, 1000);
    EXPECT_EQ(r.c.dl_buffer.size(), 4096u);
}

TEST(QxFuzz, DispatchAndReceiveReadOnlyWhatTheyAreGiven)
{
    // Exact-size heap copies, so that the sanitizer sees any read past the end.
    QuietLog quiet(4);
    Generator gen(99);
    Rig r;
    Prepare(r);
    r.link.recordSent = false;
    for (int i = 0; i < 30000; ++i) {
        const Bytes p = gen.packet();
        // A packet shortened by resize can keep spare capacity, which could hide an overread;
        // building a new vector from the range avoids that.
        std::vector<std::uint8_t> exact(p.begin(), p.end());
        // Dispatch gets the true byte count even when the length field claims more, so it has to
        // bound its reads by the argument.
        qxtest_dispatch(r.c, exact.data(), int(exact.size()), gen.uniform(0, 1));
        // receive_packet takes a packet that holds its length field's bytes.
        if (exact.size() >= 4 && int((exact[2] << 8) | exact[3]) <= int(exact.size()))
            qxtest_receive_packet(r.c, exact.data(), gen.uniform(0, 1));
        if (gen.chance(2))
            r.c.link_state = 1;
    }
    EXPECT_EQ(r.c.dl_buffer.size(), 4096u);
    // Guards against a run that passes only because nearly everything was ignored.
    EXPECT_GT(r.link.sendCount, 1000);
}
