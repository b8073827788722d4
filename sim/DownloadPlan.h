// The blocks in which the service loader delivers an OP_DOWNLOAD: its own
// OP_UPLOAD requests of up to 1024 bytes, in order, and, with
// --download-hostile, the ways a broken box gets them wrong.
#pragma once
#include "sim/Faults.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace boxsim {

struct DownloadBlock {
    std::uint32_t address = 0;  // address field of the OP_UPLOAD
    std::uint32_t count = 0;    // count field
    std::uint32_t source = 0;   // box address whose bytes it carries
    std::uint32_t size = 0;     // data bytes in the packet
    bool invert = false;        // the bytes inverted: not what the memory holds
    std::uint32_t claims = 0;   // bytes the block adds to the answer's count
    const char* hostile = nullptr; // what is wrong with it, for the fault event
};

class DownloadPlan {
public:
    static constexpr std::uint32_t Chunk = 1024;
    // Bytes "more" delivers beyond the range (one block and one byte).
    static constexpr std::uint32_t MoreBytes = Chunk + 1;
    // Count field of the second short packet: -1024 as a signed value.
    static constexpr std::uint32_t NegativeCount = 0xFFFFFC00u;
    // Address field of the block that wraps round the 32-bit address space.
    static constexpr std::uint32_t WrapAddress = 0xFFFFFE00u;

    // address and length of the request; deliver is the part to deliver
    // (length, or less with --download-short).
    DownloadPlan(HostileDownload mode, std::uint32_t address, std::uint32_t length, std::uint32_t deliver);

    // The next block to send; none when the delivery is over (never for
    // endless, which starts again at the range's start).
    std::optional<DownloadBlock> next();
    // Whether the request is answered at the end (not for endless).
    bool answers() const { return mode_ != HostileDownload::Endless; }
    // Times endless has started again from the start.
    int rounds() const { return rounds_; }

private:
    HostileDownload mode_;
    std::uint32_t address_;
    std::uint32_t length_;
    std::uint32_t deliver_;
    std::uint32_t blocks_;      // regular blocks
    std::vector<DownloadBlock> queue_;
    std::uint32_t nextIndex_ = 0;
    int rounds_ = 0;

    DownloadBlock regular(std::uint32_t index) const;
    void plan(std::uint32_t index);
    void planOutOfRange(DownloadBlock block, std::uint32_t index);
    void planOverlap(const DownloadBlock& block, std::uint32_t index);
    void planShortPacket(DownloadBlock block, std::uint32_t index);
};

} // namespace boxsim
