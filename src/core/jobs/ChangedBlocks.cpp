#include "jobs/ChangedBlocks.h"

#include "common/Format.h"
#include "locale/Catalogue.h"
#include "session/SessionFrontEnd.h"

#include <algorithm>

namespace zt {

namespace {

void AddAll(int first, int end, std::vector<int>& out)
{
    for (int b = first; b < end; ++b)
        out.push_back(b);
}

// [first, end) is known to differ (proven: its own CRC, or its sibling's,
// said so).
void Narrow(int first, int end, const BlockRangeCheck& check, std::vector<int>& out)
{
    if (end - first <= 1) {
        AddAll(first, end, out);
        return;
    }
    const int mid = first + (end - first) / 2;
    const RangeCheck left = check(first, mid);
    if (left == RangeCheck::Differs)
        Narrow(first, mid, check, out);
    else if (left == RangeCheck::Unknown)
        AddAll(first, mid, out);
    if (left == RangeCheck::Same) {
        // The whole differs and its first half does not: the second does.
        Narrow(mid, end, check, out);
        return;
    }
    const RangeCheck right = check(mid, end);
    if (right == RangeCheck::Differs)
        Narrow(mid, end, check, out);
    else if (right == RangeCheck::Unknown)
        AddAll(mid, end, out);
}

} // namespace

std::vector<int> FindDifferingBlocks(int count, const BlockRangeCheck& check)
{
    std::vector<int> out;
    if (count <= 0)
        return out;
    const RangeCheck whole = check(0, count);
    if (whole == RangeCheck::Unknown)
        AddAll(0, count, out);
    else if (whole == RangeCheck::Differs)
        Narrow(0, count, check, out);
    return out;
}

int BlockCount(std::int64_t size, std::uint32_t eraseBlock)
{
    if (size <= 0 || eraseBlock == 0)
        return 0;
    return int((size + eraseBlock - 1) / eraseBlock);
}

ByteRange BlocksBytes(int first, int end, std::int64_t size, std::uint32_t eraseBlock)
{
    ByteRange r;
    r.offset = std::min<std::int64_t>(std::int64_t(first) * eraseBlock, size);
    r.length = std::min<std::int64_t>(std::int64_t(end) * eraseBlock, size) - r.offset;
    return r;
}

std::vector<ByteRange> MergeBlocks(const std::vector<int>& blocks, std::int64_t size, std::uint32_t eraseBlock)
{
    std::vector<ByteRange> ranges;
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i + 1;
        while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1)
            ++j;
        const ByteRange r = BlocksBytes(blocks[i], blocks[j - 1] + 1, size, eraseBlock);
        if (r.length > 0)
            ranges.push_back(r);
        i = j;
    }
    return ranges;
}

std::int64_t KiB(std::int64_t bytes)
{
    return (bytes + 1023) / 1024;
}

QString ChangedBlocksSummary(const ChangedBlocksReport& report)
{
    return Format(Translate(142, QStringLiteral("%d of %d blocks differed: %d KiB sent instead of %d KiB")),
                  {report.differing, report.blocks, static_cast<long long>(KiB(report.bytesSent)),
                   static_cast<long long>(KiB(report.size))});
}

} // namespace zt
