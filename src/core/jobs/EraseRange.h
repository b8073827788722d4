// Where a flash job looks for the image's JFFS2 start and which part of the
// firmware area it may erase behind the image.
#pragma once
#include <cstdint>
#include <functional>

namespace zt {

// Reads up to n bytes at offset: the count read (fewer at the end), or -1.
using ImageReader = std::function<int(std::int64_t offset, std::uint8_t* out, int n)>;

// Erase blocks of an image of `size` bytes, rounded to the nearest whole
// number (halves to the even one).
std::int64_t RoundedBlocks(std::int64_t size, std::uint32_t eraseBlock);

// Offset of the first erase block (of the rounded count) that starts with
// the JFFS2 node magic, 0 when none does.  A block whose start cannot be
// read in full (the rounding reaches past the end) holds no magic.
std::uint32_t FindJffs2(std::int64_t size, std::uint32_t eraseBlock, const ImageReader& read);

struct EraseRange {
    // Before the checks (logged as the job computes them).
    std::int64_t firstStart = 0;
    std::int64_t firstSize = 0;
    // The range erased at the end of the job, relative to the flash base;
    // both 0 when there is none.
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

// The range behind an image of `size` bytes whose JFFS2 starts at `jffs2`
// (0: none): from the JFFS2 start, or from the next block boundary above
// the image, up to the end of the firmware area of `osSize` bytes.  Only an
// image whose JFFS2 sits where the firmware's area begins gets one.
EraseRange ComputeEraseRange(std::int64_t size, std::uint32_t jffs2, std::uint32_t eraseBlock, std::uint32_t osSize);

} // namespace zt
