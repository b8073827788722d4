// The blocks of an OP_DOWNLOAD, regular and hostile: whatever a client does
// with hostile blocks, it must not end up with the range's bytes and the
// count it asked for.
#include "sim/DownloadPlan.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace boxsim;

namespace {

// Base is the first address of each range in these tests. It lies far from both 0 and the 32-bit
// limit, so blocks below it or past its end are still valid addresses.
constexpr std::uint32_t Base = 0x7F800000;

// Never 0, so a block that was not stored shows as a hole.
std::uint8_t MemoryByte(std::uint32_t address)
{
    // The lowest bit is forced to 1. An inverted byte therefore has it at 0 and differs from the
    // right byte at every address, so a wrong copy can't match by chance.
    return static_cast<std::uint8_t>((address ^ (address >> 8) ^ 0x5A) | 0x01);
}

// Takes blocks until the plan has no more or limit is reached. The limit matters for an endless
// plan, whose next() keeps giving blocks; the default is far above the 129 blocks of 1024 that the
// longest length here needs.
std::vector<DownloadBlock> All(DownloadPlan& plan, std::size_t limit = 100000)
{
    std::vector<DownloadBlock> blocks;
    while (blocks.size() < limit) {
        const auto b = plan.next();
        if (!b)
            break;
        blocks.push_back(*b);
    }
    return blocks;
}

// How a client may store download data.
enum class Policy {
    // The policies stand for the ways a client could treat overlapping and ill-fitting blocks. A
    // hostile mode has to fail under all three, since a test with one of them would say nothing
    // about the others.
    StrictLastWins,  // only blocks wholly inside the range whose packet holds the count; later data win
    StrictFirstWins, // the same; the first data for a byte stay
    Clamp,           // the part of each block inside the range, as much as the packet holds
};

// What the client ends up with: the buffer and the answer's count.
struct Outcome {
    std::vector<std::uint8_t> buffer;
    std::uint32_t answer = 0;
};

// Plays a whole download against one policy. The plan gives the blocks, MemoryByte gives their
// contents, and the policy decides what reaches the buffer. deliver is what the box hands out,
// which may be less than the length asked for.
Outcome Receive(HostileDownload mode, std::uint32_t length, std::uint32_t deliver, Policy policy)
{
    DownloadPlan plan(mode, Base, length, deliver);
    Outcome out;
    out.buffer.assign(length, 0);
    // Kept apart from the buffer because an inverted byte may be 0, so a 0 in the buffer doesn't
    // prove that nothing was stored there.
    std::vector<bool> written(length, false);
    for (const DownloadBlock& b : All(plan)) {
        out.answer += b.claims; // the box's count, whatever the client kept
        // The packet is filled by size, not by count. A block may promise more than it carries,
        // and reading by count would run past this vector.
        std::vector<std::uint8_t> data(b.size);
        for (std::uint32_t i = 0; i < b.size; ++i)
            data[i] = static_cast<std::uint8_t>(b.invert ? ~MemoryByte(b.source + i) : MemoryByte(b.source + i));
        // Signed 64-bit, so that a block below Base gets a negative offset instead of wrapping to
        // a huge one.
        const std::int64_t offset = std::int64_t(b.address) - Base;
        std::int64_t first = offset;
        std::int64_t count = b.count;
        if (policy == Policy::Clamp) {
            // A count larger than the packet is cut to what the packet holds, and a start below
            // the range moves to 0. A block of 1024 bytes at Base - 512 has offset -512, so it
            // stores its bytes 512 to 1023 at 0 to 511.
            count = std::min<std::int64_t>(count, b.size);
            first = std::max<std::int64_t>(offset, 0);
        } else if (offset < 0 || offset + count > length || count > b.size)
            continue;
        // Under Clamp the second bound cuts off what lies past the end. A block wholly below the
        // range gives no pass at all: with offset -2048 and count 1024, at starts at 0 and the
        // bound is -1024.
        for (std::int64_t at = first; at < offset + count && at < length; ++at) {
            const std::size_t k = static_cast<std::size_t>(at);
            if (policy == Policy::StrictFirstWins && written[k])
                continue;
            // The index counts from the block's own start, so the part cut off below the range is
            // skipped in the data as well.
            out.buffer[k] = data[static_cast<std::size_t>(at - offset)];
            written[k] = true;
        }
    }
    return out;
}

// A download is good only if the count and every byte are right. Checking one of them would let a
// mode through that spoils just the other.
bool LooksGood(const Outcome& o, std::uint32_t length)
{
    if (o.answer != length)
        return false;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (o.buffer[i] != MemoryByte(Base + i))
            return false;
    }
    return true;
}

// Lengths around the block size of 1024: shorter than a block, exactly one, one byte more, whole
// blocks and odd remainders. The last is 131073 bytes, 128 blocks and one byte.
const std::uint32_t Lengths[] = {1, 100, 512, 1024, 1025, 2048, 3000, 5000, 0x20001};
const Policy Policies[] = {Policy::StrictLastWins, Policy::StrictFirstWins, Policy::Clamp};

} // namespace

TEST(BoxSimDownloadPlan, RegularBlocksCoverTheRangeInOrder)
{
    // 2500 bytes make two blocks of 1024 and a last one of 452.
    DownloadPlan plan(HostileDownload::None, Base, 2500, 2500);
    const auto blocks = All(plan);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].address, Base);
    EXPECT_EQ(blocks[1].address, Base + 1024);
    EXPECT_EQ(blocks[2].address, Base + 2048);
    EXPECT_EQ(blocks[2].size, 452u);
    for (const auto& b : blocks) {
        EXPECT_EQ(b.count, b.size);
        EXPECT_EQ(b.source, b.address);
        EXPECT_FALSE(b.invert);
        EXPECT_EQ(b.hostile, nullptr);
    }
    EXPECT_TRUE(plan.answers());
    // An empty range ends at the first next(), without a block of size 0.
    DownloadPlan empty(HostileDownload::None, Base, 0, 0);
    EXPECT_FALSE(empty.next().has_value());
}

TEST(BoxSimDownloadPlan, NoClientPolicyTakesAHostileDownloadForGood)
{
    // The regular download is the control: if Receive or LooksGood failed for everything, the
    // hostile checks would pass without proving anything. Endless isn't in the list because it has
    // no last block and no answer; it has a test of its own.
    for (const std::uint32_t length : Lengths) {
        for (const Policy policy : Policies) {
            SCOPED_TRACE("length " + std::to_string(length) + ", policy " + std::to_string(int(policy)));
            EXPECT_TRUE(LooksGood(Receive(HostileDownload::None, length, length, policy), length))
                << "the regular download is good";
            for (const HostileDownload mode :
                 {HostileDownload::OutOfRange, HostileDownload::Overlap, HostileDownload::More,
                  HostileDownload::ShortPacket}) {
                SCOPED_TRACE(HostileDownloadName(mode));
                EXPECT_FALSE(LooksGood(Receive(mode, length, length, policy), length));
            }
            // The delivery stops one byte early while the client still expects length bytes. For
            // length 1 that means nothing is delivered.
            EXPECT_FALSE(LooksGood(Receive(HostileDownload::None, length, length - 1, policy), length))
                << "one byte short";
        }
    }
}

TEST(BoxSimDownloadPlan, OutOfRangeBlocksLieBelowAboveAndAcrossTheEnds)
{
    const std::uint32_t length = 5000;
    DownloadPlan plan(HostileDownload::OutOfRange, Base, length, length);
    // Keyed by the kind's name, so several blocks of one kind count once. Looking up a missing
    // name would add a default block, which is why the size is checked before the lookups.
    std::map<std::string, DownloadBlock> hostile;
    std::uint32_t claimed = 0;
    for (const DownloadBlock& b : All(plan)) {
        // The claims add up to exactly the length asked for. In this mode a client can't tell from
        // the count that something is wrong; the bytes have to show it.
        claimed += b.claims;
        if (b.hostile)
            hostile[b.hostile] = b;
    }
    EXPECT_EQ(claimed, length) << "the box claims the whole range";
    ASSERT_EQ(hostile.size(), 5u);
    // The sums are taken in 64 bits, so that a wrapping address can't slip past these comparisons.
    const std::uint64_t end = std::uint64_t(Base) + length;
    EXPECT_LE(std::uint64_t(hostile["below"].address) + hostile["below"].count, Base);
    EXPECT_LT(hostile["straddles-start"].address, Base);
    EXPECT_GT(std::uint64_t(hostile["straddles-start"].address) + hostile["straddles-start"].count, Base);
    EXPECT_LT(hostile["straddles-end"].address, end);
    EXPECT_GT(std::uint64_t(hostile["straddles-end"].address) + hostile["straddles-end"].count, end);
    EXPECT_GE(hostile["above"].address, end);
    // A client that checks address + count against the range's end in 32 bits could accept such a
    // block. For example, 0xFFFFFF00 + 0x200 gives 0x100, which is below the end.
    const DownloadBlock& wraps = hostile["wraps"];
    EXPECT_LT(static_cast<std::uint32_t>(wraps.address + wraps.count), wraps.address)
        << "address + count wraps in 32 bits";
}

TEST(BoxSimDownloadPlan, OverlapsShortPacketsAndMore)
{
    const std::uint32_t length = 5000;
    {
        DownloadPlan plan(HostileDownload::Overlap, Base, length, length);
        const auto blocks = All(plan);
        ASSERT_GE(blocks.size(), 7u);
        // A client that keeps the first data keeps this wrong copy. One that keeps the last data
        // is put right by the next block, so the loop below also counts the other overlaps of
        // wrong and right data.
        EXPECT_TRUE(blocks[0].invert) << "a wrong copy of the first block comes first";
        EXPECT_EQ(blocks[1].address, blocks[0].address);
        int overlapsLater = 0;
        for (std::size_t i = 1; i < blocks.size(); ++i) {
            for (std::size_t k = 0; k < i; ++k) {
                // Ranges are half-open, so blocks that merely touch don't overlap: one ending at
                // Base + 1024 and one starting there give false.
                const bool overlaps = blocks[i].address < blocks[k].address + blocks[k].size &&
                                      blocks[k].address < blocks[i].address + blocks[i].size;
                // Pairs with the same invert flag aren't counted, as they agree on the shared
                // bytes. Each pair is seen once because k stays below i.
                if (overlaps && blocks[i].invert != blocks[k].invert)
                    ++overlapsLater;
            }
        }
        EXPECT_GE(overlapsLater, 3);
    }
    {
        DownloadPlan plan(HostileDownload::ShortPacket, Base, length, length);
        std::set<std::string> seen;
        for (const DownloadBlock& b : All(plan)) {
            if (!b.hostile)
                continue;
            seen.insert(b.hostile);
            // This kind is checked as a signed number, the way a client that stores the count in
            // an int would see it.
            if (std::string(b.hostile) == "negative-count")
                EXPECT_LT(static_cast<std::int32_t>(b.count), 0);
            else
                EXPECT_GT(b.count, b.size) << "the count promises more than the packet holds";
        }
        // Without this comparison the test would pass if the plan gave no hostile blocks at all.
        EXPECT_EQ(seen, (std::set<std::string>{"count-beyond-packet", "negative-count"}));
    }
    {
        DownloadPlan plan(HostileDownload::More, Base, length, length);
        std::uint32_t claimed = 0, beyond = 0;
        for (const DownloadBlock& b : All(plan)) {
            claimed += b.claims;
            beyond += b.hostile ? 1 : 0;
        }
        EXPECT_EQ(claimed, length + DownloadPlan::MoreBytes) << "the answer says more than was asked for";
        EXPECT_GE(beyond, 1u);
    }
}

// A range of 3000 takes three blocks per round, of 1024, 1024 and 952 bytes. Blocks 0, 3, 6 and 9
// start at Base, and after ten blocks three rounds are complete and the fourth has begun.
TEST(BoxSimDownloadPlan, EndlessGoesRoundTheRangeAndNeverAnswers)
{
    DownloadPlan plan(HostileDownload::Endless, Base, 3000, 3000);
    EXPECT_FALSE(plan.answers());
    const auto blocks = All(plan, 10);
    ASSERT_EQ(blocks.size(), 10u);
    EXPECT_EQ(blocks[3].address, Base) << "starts again at the range's start";
    EXPECT_EQ(blocks[9].address, Base);
    EXPECT_EQ(plan.rounds(), 3);
    for (const auto& b : blocks) {
        EXPECT_GE(b.address, Base);
        EXPECT_LE(b.address + b.size, Base + 3000) << "every block inside the range";
    }
}
