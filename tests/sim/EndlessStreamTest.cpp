// Answers that never end, and the box's stale junk.
#include "common/BoxConstants.h"
#include "sim/EndlessStream.h"
#include "sim/StaleJunk.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

using namespace boxsim;

TEST(BoxSimEndless, HeaderNeverReachesItsEmptyLine)
{
    // Each take() continues where the last one stopped. The piece sizes below run 1, 4, 7 up to
    // 97, then 3, 6 up to 99, then 5, 8 up to 98, and then start again from 4.
    EndlessText header = EndlessHeaderText();
    std::string text;
    // Odd piece sizes, so that every cut through "\r\n" occurs.
    for (std::size_t n = 1; text.size() < 200000; n = n % 97 + 3)
        text += header.take(n);
    // rfind with position 0 tests for a prefix without searching the rest of the long text.
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The search runs over the joined text, so an empty line split between two pieces would be
    // found too. The bare form needs its own search because "\r\n\r\n" doesn't contain "\n\n".
    EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "not even a bare empty line";
}

TEST(BoxSimEndless, LineNeverEnds)
{
    // The caller's text comes first, then a run of characters without a line end. The pieces below
    // have 1 to 61 bytes, then start again at 1.
    EndlessText line = EndlessLineText("--- 009 progress: ");
    std::string text;
    for (std::size_t n = 1; text.size() < 100000; n = n % 61 + 1)
        text += line.take(n);
    EXPECT_EQ(text.rfind("--- 009 progress: 0123456789abcdef", 0), 0u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(BoxSimEndless, StreamHoldsBackWhileTheToolDoesNotRead)
{
    EventLoop loop;
    // The stream's callbacks hold references to written and backlog. Both are declared before the
    // stream so that they outlive it.
    std::string written;
    std::size_t backlog = 0;
    EndlessStream stream(loop, 8192, [&] { return backlog; }, [&](const std::string& b) { written += b; });
    stream.start(EndlessLineText("x"));
    // The rate is in bytes a second, so this is one tick's share, rounded down by the integer
    // division.
    const std::size_t perTick = 8192 * EndlessStream::TickMs / 1000;
    EXPECT_EQ(written.size(), perTick) << "the first piece at once, a tick's worth";

    // A backlog equal to the maximum already holds the stream back; it needn't be exceeded.
    backlog = EndlessStream::MaxBacklog;
    loop.sleep(3 * EndlessStream::TickMs);
    EXPECT_EQ(written.size(), perTick) << "nothing more while the tool's side is full";

    // Once the backlog is gone the stream goes on by itself, without another start(). sent() must
    // match what was really written, so ticks that were held back don't count.
    backlog = 0;
    EXPECT_TRUE(loop.runUntil([&] { return written.size() >= 3 * perTick; }, 2000));
    EXPECT_EQ(stream.sent(), written.size());
    stream.stop();
    const std::size_t stopped = written.size();
    // Two ticks are long enough for a timer that survived stop() to show itself by writing more.
    loop.sleep(2 * EndlessStream::TickMs);
    EXPECT_EQ(written.size(), stopped);
}

TEST(BoxSimStaleJunk, ItemsAndTheirPackets)
{
    // The seed is fixed, so the 600 draws are the same in each run and the checks for all kinds
    // and variants can't fail now and then by chance.
    Rng rng(3, "junk");
    std::map<std::string, int> items;
    std::set<std::string> variants;
    for (int i = 0; i < 600; ++i) {
        const JunkItem j = MakeJunk(rng, 10, true, true);
        ++items[j.item];
        if (j.item == "stale-ack") {
            // With 10 as the last number, a stale answer carries that number or one of the three
            // before it.
            EXPECT_GE(j.seq, 7);
            EXPECT_LE(j.seq, 10);
            EXPECT_EQ(CheckPacket(j.bytes.data(), j.bytes.size()), PacketCheck::Ok);
            EXPECT_EQ(j.bytes[4], zt::OP_ACK);
        } else if (j.item == "early-ack") {
            // An early answer is a well-formed packet, so a checksum can't tell it from a real
            // one. Its number stands both in seq and in byte 5 of the packet.
            EXPECT_EQ(j.seq, 11) << "the number the tool uses next";
            EXPECT_EQ(j.bytes[5], 11);
            EXPECT_EQ(CheckPacket(j.bytes.data(), j.bytes.size()), PacketCheck::Ok);
        } else if (j.item == "noise") {
            EXPECT_EQ(j.transport, Transport::Serial);
            EXPECT_GE(j.bytes.size(), 1u);
            EXPECT_LE(j.bytes.size(), 32u);
            for (std::uint8_t b : j.bytes)
                EXPECT_NE(b, zt::QxMagic0) << "noise starts no frame";
        } else {
            // The last branch takes any other name, so this check also catches a kind that the
            // test doesn't know.
            ASSERT_EQ(j.item, "bad-datagram");
            EXPECT_EQ(j.transport, Transport::Udp);
            EXPECT_NE(CheckPacket(j.bytes.data(), j.bytes.size()), PacketCheck::Ok) << j.variant;
            variants.insert(j.variant);
        }
    }
    EXPECT_EQ(items.size(), 4u);
    EXPECT_EQ(variants, (std::set<std::string>{"bad-checksum", "cut-short", "tiny-length"}));
}

TEST(BoxSimStaleJunk, TransportsAndWrapOfTheSequence)
{
    // Sequence numbers are one byte wide. After 255 the next is 0, and counting back from 1 gives
    // 0, 255 and 254.
    Rng rng(4, "junk");
    for (int i = 0; i < 300; ++i) {
        const JunkItem serialOnly = MakeJunk(rng, 255, false, true);
        EXPECT_EQ(serialOnly.transport, Transport::Serial);
        EXPECT_NE(serialOnly.variant, "cut-short") << "a cut-short frame would swallow the next one";
        if (serialOnly.item == "early-ack") {
            EXPECT_EQ(serialOnly.seq, 0);
        }
        const JunkItem udpOnly = MakeJunk(rng, 1, true, false);
        EXPECT_EQ(udpOnly.transport, Transport::Udp);
        EXPECT_NE(udpOnly.item, "noise");
        if (udpOnly.item == "stale-ack") {
            // The allowed numbers lie on both sides of the wrap, so a single lower and upper bound
            // wouldn't do.
            EXPECT_TRUE(udpOnly.seq <= 1 || udpOnly.seq >= 254) << udpOnly.seq;
        }
    }
    // Two generators with the same seed and label must give the same junk, byte for byte. That is
    // what makes a run with a given seed repeatable.
    Rng a(8, "junk"), b(8, "junk");
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(MakeJunk(a, 5, true, true).bytes, MakeJunk(b, 5, true, true).bytes);
}
