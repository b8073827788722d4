#include "jobs/EraseRange.h"

#include "common/BoxConstants.h"

#include <algorithm>

namespace zt {

std::int64_t RoundedBlocks(std::int64_t size, std::uint32_t eraseBlock)
{
    if (eraseBlock == 0 || size <= 0)
        return 0;
    const std::int64_t whole = size / eraseBlock;
    const std::int64_t twice = 2 * (size % eraseBlock);
    if (twice > std::int64_t(eraseBlock) || (twice == std::int64_t(eraseBlock) && whole % 2 == 1))
        return whole + 1;
    return whole;
}

std::uint32_t FindJffs2(std::int64_t size, std::uint32_t eraseBlock, const ImageReader& read)
{
    const std::int64_t blocks = RoundedBlocks(size, eraseBlock);
    for (std::int64_t i = 0; i < blocks; ++i) {
        std::uint8_t head[16] = {};
        const std::int64_t offset = i * eraseBlock;
        const int n = read(offset, head, int(sizeof head));
        if (n >= 2 && head[0] == Jffs2Magic0 && head[1] == Jffs2Magic1)
            return std::uint32_t(offset); // a match at offset 0 ends the search too
    }
    return 0;
}

EraseRange ComputeEraseRange(std::int64_t size, std::uint32_t jffs2, std::uint32_t eraseBlock, std::uint32_t osSize)
{
    EraseRange r;
    std::int64_t start = jffs2 != 0 ? std::int64_t(jffs2) : size + 1;
    // Up to the next block boundary, but not past the end of the firmware
    // area; a start already beyond it stays where it is.
    if (eraseBlock != 0 && start < std::int64_t(osSize) && start % eraseBlock != 0)
        start = std::min<std::int64_t>((start / eraseBlock + 1) * std::int64_t(eraseBlock), osSize);
    r.firstStart = start;
    r.firstSize = std::int64_t(osSize) - start;
    if (start >= std::int64_t(osSize) || (jffs2 != 0 && jffs2 != Jffs2AreaOffset))
        return r;
    r.start = std::uint32_t(start);
    r.size = std::uint32_t(r.firstSize);
    return r;
}

} // namespace zt
