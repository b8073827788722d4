// The box's packet layer: layouts of what it sends, the datagram check and
// the serial framer.
#include "common/BoxConstants.h"
#include "sim/QxPacket.h"

#include <gtest/gtest.h>

using namespace boxsim;

namespace {

Bytes Nop(std::uint8_t seq)
{
    return BuildPacket(zt::OP_NOP, seq, {});
}

std::vector<Bytes> FeedAll(Framer& f, const Bytes& bytes, std::int64_t now = 0)
{
    std::vector<Bytes> packets;
    f.feed(bytes.data(), bytes.size(), now, packets);
    return packets;
}

} // namespace

TEST(QxPacket, NopFrameMatchesTheDocumentedBytes)
{
    EXPECT_EQ(Nop(5), (Bytes{0x51, 0x58, 0x00, 0x07, 0x04, 0x05, 0x0F}));
}

TEST(QxPacket, AckCarriesSequenceAndSignedResultBigEndian)
{
    const Bytes ack = BuildAck(0x2A, -2);
    ASSERT_EQ(ack.size(), std::size_t(zt::QxLenAck));
    EXPECT_EQ(ack[4], zt::OP_ACK);
    EXPECT_EQ(ack[5], 0x2A);
    EXPECT_EQ((Bytes(ack.begin() + 6, ack.begin() + 10)), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(XorSum(ack.data(), ack.size()), 0);
    const Bytes nop = BuildAck(1, static_cast<std::int32_t>(zt::QxNopAnswer));
    EXPECT_EQ(GetU32(nop.data() + 6), zt::QxNopAnswer);
}

TEST(QxPacket, DiscoverLayoutHasNoSequenceByte)
{
    const std::uint8_t mac[6] = {0x02, 0x5A, 0x7E, 0x00, 0x00, 0x01};
    const std::uint8_t ip[4] = {192, 168, 0, 20};
    const Bytes d = BuildDiscover(115200, mac, ip);
    ASSERT_EQ(d.size(), std::size_t(zt::QxLenDiscover));
    EXPECT_EQ(d[2], 0);
    EXPECT_EQ(d[3], 19);
    EXPECT_EQ(d[4], zt::OP_DISCOVER);
    EXPECT_EQ(GetU24(d.data() + 5), 115200u);
    EXPECT_EQ((Bytes(d.begin() + 8, d.begin() + 14)), Bytes(mac, mac + 6));
    EXPECT_EQ((Bytes(d.begin() + 14, d.begin() + 18)), Bytes(ip, ip + 4));
    EXPECT_EQ(XorSum(d.data(), d.size()), 0);
}

TEST(QxPacket, UploadProgressAndDetachLayouts)
{
    const std::uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    const Bytes up = BuildUpload(7, 0x7F800400, data, 3);
    ASSERT_EQ(up.size(), std::size_t(zt::QxLenUploadHeader + 3));
    EXPECT_EQ(GetU32(up.data() + 6), 0x7F800400u);
    EXPECT_EQ(GetU32(up.data() + 10), 3u);
    EXPECT_EQ(up[14], 0xAA);
    EXPECT_EQ(up[16], 0xCC);
    EXPECT_EQ(XorSum(up.data(), up.size()), 0);

    const Bytes pr = BuildProgress(9, 42);
    ASSERT_EQ(pr.size(), std::size_t(zt::QxLenProgress));
    EXPECT_EQ(pr[4], zt::OP_PROGRESS);
    EXPECT_EQ(GetU32(pr.data() + 6), 42u);

    const Bytes de = BuildDetach(3);
    ASSERT_EQ(de.size(), std::size_t(zt::QxLenDetach));
    EXPECT_EQ(de[4], zt::OP_DETACH);
    EXPECT_EQ(de[5], 3);
}

TEST(QxPacket, DatagramCheck)
{
    const Bytes nop = Nop(1);
    Bytes badSum = nop;
    badSum[6] ^= 1;
    Bytes badMagic = nop;
    badMagic[1] = 'Y';
    Bytes shortLength = nop;
    shortLength[3] = 4;
    Bytes longLength = nop;
    longLength[3] = 8; // one more than arrived
    Bytes huge = nop;
    huge[2] = 0x08;
    huge[3] = 0x01; // 2049
    Bytes trailing = nop;
    trailing.push_back(0x99); // bytes behind the length are not looked at

    struct Case {
        const char* name;
        Bytes bytes;
        PacketCheck want;
    } cases[] = {
        {"ok", nop, PacketCheck::Ok},
        {"trailing bytes", trailing, PacketCheck::Ok},
        {"bad checksum", badSum, PacketCheck::BadChecksum},
        {"bad magic", badMagic, PacketCheck::BadMagic},
        {"length below 5", shortLength, PacketCheck::BadLength},
        {"length beyond what arrived", longLength, PacketCheck::BadLength},
        {"length above 2048", huge, PacketCheck::BadLength},
        {"four bytes", Bytes(nop.begin(), nop.begin() + 4), PacketCheck::TooShort},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckPacket(c.bytes.data(), c.bytes.size()), c.want) << c.name;
}

TEST(QxFramer, FindsPacketsBetweenGarbageAndAcrossFeeds)
{
    Framer f;
    Bytes stream{'x', 'Q', 0x00, 'Q', 'X'}; // garbage, a stray Q, a broken start
    const Bytes a = Nop(1);
    const Bytes b = BuildAck(2, 7);
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), {'Z', 'Z'});
    stream.insert(stream.end(), b.begin(), b.end());

    std::vector<Bytes> packets;
    for (std::uint8_t byte : stream) // one byte per feed
        f.feed(&byte, 1, 0, packets);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], a);
    EXPECT_EQ(packets[1], b);
    EXPECT_EQ(f.buffered(), 0u);
}

TEST(QxFramer, BadChecksumOrWrongLengthDoesNotSwallowTheFollowingPackets)
{
    Framer f;
    Bytes stream = Nop(1);
    stream[3] = 0x40; // a length of 64 that is wrong: the frame spans what follows
    for (int i = 0; i < 10; ++i) {
        const Bytes n = Nop(static_cast<std::uint8_t>(10 + i));
        stream.insert(stream.end(), n.begin(), n.end());
    }
    const auto packets = FeedAll(f, stream);
    ASSERT_EQ(packets.size(), 10u);
    EXPECT_EQ(packets.front()[5], 10);
    EXPECT_EQ(packets.back()[5], 19);
    EXPECT_EQ(f.checksumErrors(), 1);
}

TEST(QxFramer, StalledFrameIsDroppedWhenTheNextByteArrives)
{
    Framer f;
    const Bytes a = Nop(1);
    std::vector<Bytes> packets;
    f.feed(a.data(), 4, 1000, packets);
    // 501 ms later the rest arrives: the old start is given up, so the
    // rest is garbage; the next packet is taken.
    Bytes rest(a.begin() + 4, a.end());
    const Bytes b = Nop(2);
    rest.insert(rest.end(), b.begin(), b.end());
    f.feed(rest.data(), rest.size(), 1000 + Framer::StallMs + 1, packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], b);

    // Within the limit the frame completes.
    Framer g;
    std::vector<Bytes> more;
    g.feed(a.data(), 4, 1000, more);
    g.feed(a.data() + 4, a.size() - 4, 1000 + Framer::StallMs, more);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0], a);
}

TEST(QxFramer, LargestPacketPasses)
{
    Framer f;
    const Bytes data(zt::QxMaxPacket - zt::QxLenUploadHeader, 0x5A);
    const Bytes big = BuildUpload(1, 0x00800000, data.data(), static_cast<std::uint32_t>(data.size()));
    ASSERT_EQ(big.size(), std::size_t(zt::QxMaxPacket));
    const auto packets = FeedAll(f, big);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], big);
}
