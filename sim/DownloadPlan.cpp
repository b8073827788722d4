#include "sim/DownloadPlan.h"

#include <algorithm>

namespace boxsim {

DownloadPlan::DownloadPlan(HostileDownload mode, std::uint32_t address, std::uint32_t length, std::uint32_t deliver)
    : mode_(mode), address_(address), length_(length), deliver_(deliver)
{
    std::uint64_t total = deliver_;
    if (mode_ == HostileDownload::More)
        total += MoreBytes;
    blocks_ = static_cast<std::uint32_t>((total + Chunk - 1) / Chunk);
}

std::optional<DownloadBlock> DownloadPlan::next()
{
    while (queue_.empty()) {
        if (nextIndex_ >= blocks_) {
            if (mode_ != HostileDownload::Endless || blocks_ == 0)
                return std::nullopt;
            nextIndex_ = 0;
            ++rounds_;
        }
        plan(nextIndex_++);
    }
    const DownloadBlock block = queue_.front();
    queue_.erase(queue_.begin());
    return block;
}

DownloadBlock DownloadPlan::regular(std::uint32_t index) const
{
    const std::uint64_t total = deliver_ + (mode_ == HostileDownload::More ? MoreBytes : 0);
    const std::uint32_t offset = index * Chunk;
    DownloadBlock b;
    b.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(Chunk, total - offset));
    b.address = address_ + offset;
    b.count = b.size;
    b.source = b.address;
    b.claims = b.size;
    return b;
}

void DownloadPlan::plan(std::uint32_t index)
{
    DownloadBlock block = regular(index);
    switch (mode_) {
    case HostileDownload::OutOfRange: planOutOfRange(block, index); return;
    case HostileDownload::Overlap: planOverlap(block, index); return;
    case HostileDownload::ShortPacket: planShortPacket(block, index); return;
    case HostileDownload::More:
        if (std::uint64_t(index) * Chunk + block.size > length_)
            block.hostile = "beyond-range";
        break;
    case HostileDownload::None:
    case HostileDownload::Endless: break;
    }
    queue_.push_back(block);
}

// Five blocks carry their own data under a wrong address: the first one
// lies wholly below the range, the last one straddles its end, the one
// before it lies wholly above it, the second straddles its start, and the
// middle one wraps round the 32-bit address space.  Where the range has
// fewer blocks, the earlier ones in that list win.
void DownloadPlan::planOutOfRange(DownloadBlock block, std::uint32_t index)
{
    const std::uint32_t n = blocks_;
    const std::uint32_t half = std::max<std::uint32_t>(block.size / 2, 1);
    struct Displacement {
        bool exists;
        std::uint32_t index;
        const char* what;
        std::uint32_t address;
    };
    const Displacement list[] = {
        {true, 0, "below", address_ - Chunk},
        {n >= 2, n - 1, "straddles-end", address_ + length_ - half},
        {n >= 3, n - 2, "above", address_ + length_},
        {n >= 4, 1, "straddles-start", address_ - half},
        {n >= 5, n / 2, "wraps", WrapAddress},
    };
    for (const Displacement& d : list) {
        if (d.exists && d.index == index) {
            block.address = d.address;
            block.hostile = d.what;
            break;
        }
    }
    queue_.push_back(block);
}

// The first block comes twice, a wrong copy first; behind the middle block
// (the first of two) a block with wrong data starts in the middle of it and
// reaches into the next one.  Whichever copy a client keeps, some bytes
// are wrong.
void DownloadPlan::planOverlap(const DownloadBlock& block, std::uint32_t index)
{
    if (index == 0) {
        DownloadBlock wrong = block;
        wrong.invert = true;
        wrong.claims = 0;
        wrong.hostile = "wrong-first-copy";
        queue_.push_back(wrong);
    }
    queue_.push_back(block);
    if (index == (blocks_ - 1) / 2) {
        const std::uint32_t offset = index * Chunk + block.size / 2;
        DownloadBlock over;
        over.address = address_ + offset;
        over.source = over.address;
        over.size = std::min(Chunk, deliver_ - offset);
        over.count = over.size;
        over.invert = true;
        over.claims = 0;
        over.hostile = "overlaps-earlier";
        queue_.push_back(over);
    }
}

// The middle block's count says its full size but the packet holds half of
// its bytes; the last block's count reads -1024 as a signed number.
void DownloadPlan::planShortPacket(DownloadBlock block, std::uint32_t index)
{
    if (index == (blocks_ - 1) / 2) {
        block.size /= 2;
        block.hostile = "count-beyond-packet";
    } else if (index == blocks_ - 1) {
        block.count = NegativeCount;
        block.hostile = "negative-count";
    }
    queue_.push_back(block);
}

} // namespace boxsim
