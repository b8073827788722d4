// Which erase blocks of an image the box's flash does not hold yet, found by
// the box's CRC-32 over ranges of blocks, and the ranges a flash of only
// those blocks writes.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace zt {

// What the box's CRC of a range of blocks said against the image's.
enum class RangeCheck {
    Same,    // equal: the box holds these bytes
    Differs, // not equal
    Unknown, // the box gave no CRC: counts as differing
};

// Asks about the blocks [first, end).
using BlockRangeCheck = std::function<RangeCheck(int first, int end)>;

// The blocks of [0, count) that differ, in ascending order.  The whole
// range is asked first; a range that differs is halved, and of its halves
// the second is not asked when the first was found equal (it must differ).
// A range whose CRC is unknown counts as differing as a whole, without
// being narrowed down.  For an image of n blocks with k that differ that
// takes about 1 + 1.5 k log2(n / k) requests: 1 when nothing differs, about
// 10 for one block of 62, 2n - 1 when every block differs.
std::vector<int> FindDifferingBlocks(int count, const BlockRangeCheck& check);

// A piece of the image to write, in bytes from its start.
struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool operator==(const ByteRange& o) const { return offset == o.offset && length == o.length; }
};

// The erase blocks of an image of `size` bytes (the last one may be short).
int BlockCount(std::int64_t size, std::uint32_t eraseBlock);
// The bytes of the blocks [first, end) of such an image.
ByteRange BlocksBytes(int first, int end, std::int64_t size, std::uint32_t eraseBlock);
// The differing blocks (ascending) as byte ranges, neighbours merged into one.
std::vector<ByteRange> MergeBlocks(const std::vector<int>& blocks, std::int64_t size, std::uint32_t eraseBlock);
// Kibibytes for the summary line, rounded up (a short block of 1234 bytes is 2 KiB).
std::int64_t KiB(std::int64_t bytes);

struct ChangedBlocksReport;
// "3 of 62 blocks differed: 384 KiB sent instead of 7936 KiB", in the
// current language.
QString ChangedBlocksSummary(const ChangedBlocksReport& report);

} // namespace zt
