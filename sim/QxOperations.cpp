// The service loader's requests that act on its memories: upload,
// download, checksum, erase, programming and lock bits, with the progress
// reports of the long ones.
#include "sim/QxLoader.h"

#include "common/BoxConstants.h"
#include "loader/Crc32.h"
#include "sim/DownloadPlan.h"
#include "sim/EventLog.h"
#include "sim/HostileProgress.h"

#include <algorithm>
#include <vector>

namespace boxsim {

// Stores one block from the PC in RAM and answers with the number of bytes stored. Operands start
// at byte 6 of a packet, so the address is at 6, the count at 10 and the data at 14. A flash
// address gets -1: flash contents change through doErase and doCopy.
std::int32_t QxLoader::doUpload(const Bytes& p)
{
    const std::uint32_t address = GetU32(p.data() + 6);
    const std::uint32_t count = GetU32(p.data() + 10);
    // The count is the sender's claim, so it is held against what the packet carries and against
    // the RAM before anything is written.
    if (count > p.size() - zt::QxLenUploadHeader || !ram_.contains(address, count))
        return -1;
    ram_.write(address, p.data() + 14, count);
    return static_cast<std::int32_t>(count);
}

bool QxLoader::readMemory(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const
{
    // The whole range must lie in one memory, RAM being asked first. A range that runs past the
    // end of one is refused and leaves out untouched.
    if (ram_.contains(address, length))
        ram_.read(address, out, length);
    else if (flash_.contains(address, length))
        flash_.read(address, out, length);
    else
        return false;
    return true;
}

void QxLoader::readOrFill(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const
{
    if (readMemory(address, out, length))
        return;
    // The range is not wholly in one memory, so each byte is tried by itself: those that exist are
    // delivered and the rest are filled.
    for (std::uint32_t i = 0; i < length; ++i) {
        if (!readMemory(address + i, out + i, 1))
            out[i] = 0xA5;
    }
}

// Sends the range to the PC as OP_UPLOAD requests of the box's own, one per block of the plan,
// each acknowledged before the next. The result is the sum of what the acknowledged blocks claim,
// -1 for a range not wholly in one memory, or no value when the plan wants the request left
// unanswered.
std::optional<std::int32_t> QxLoader::doDownload(const Bytes& p, Transport transport)
{
    const std::uint32_t address = GetU32(p.data() + 6);
    const std::uint32_t length = GetU32(p.data() + 10);
    if (!ram_.contains(address, length) && !flash_.contains(address, length))
        return -1;
    std::uint32_t deliver = length;
    // A length of 0 is left alone because length - 1 would wrap to 0xFFFFFFFF. A request for 1000
    // bytes gives the plan 999 to deliver.
    if (faults_.options().downloadShort && length > 0) {
        deliver = length - 1;
        Event("fault").kv("kind", "download-short");
    }
    const HostileDownload mode = faults_.options().downloadHostile;
    const char* modeName = HostileDownloadName(mode);
    Event("download-start").hex("addr", address).kv("len", static_cast<long long>(length));
    // Round 0 is reported here since the loop below reports a round when it differs from the last
    // one, which starts as 0.
    if (mode == HostileDownload::Endless)
        Event("fault").kv("kind", "download-hostile").kv("mode", modeName).kv("round", 0);
    DownloadPlan plan(mode, address, length, deliver);
    std::uint32_t claimed = 0;
    int round = 0;
    std::uint8_t buffer[DownloadPlan::Chunk];
    while (const auto block = plan.next()) {
        if (plan.rounds() != round) {
            round = plan.rounds();
            Event("fault").kv("kind", "download-hostile").kv("mode", modeName).kv("round", round);
        }
        // An interrupted sleep ends the sending but not the request: the bytes claimed so far are
        // still logged and returned.
        if (options_.downloadBlockMs > 0 && !loop_.sleep(options_.downloadBlockMs))
            break;
        // The plan may read from elsewhere than the address it announces, even outside both
        // memories, hence the filling read. The block's size must not exceed Chunk, the size of
        // the buffer.
        readOrFill(block->source, buffer, block->size);
        if (block->invert) {
            for (std::uint32_t i = 0; i < block->size; ++i)
                buffer[i] = static_cast<std::uint8_t>(~buffer[i]);
        }
        if (block->hostile)
            Event("fault")
                .kv("kind", "download-hostile")
                .kv("mode", modeName)
                .kv("what", block->hostile)
                .hex("addr", block->address)
                .hex("count", block->count)
                .kv("bytes", static_cast<long long>(block->size));
        // The announced address and count come from the plan and need not match the bytes sent,
        // which BuildUpload would force to be equal.
        const Bytes packet = BuildUploadFields(nextBoxSeq(), block->address, block->count, buffer, block->size);
        // A block that stays unacknowledged ends the download and is not added to the claimed
        // bytes.
        if (!boxRequest(packet, transport))
            break;
        claimed += block->claims;
    }
    Event("download-done").kv("bytes", static_cast<long long>(claimed));
    if (!plan.answers())
        return std::nullopt;
    return static_cast<std::int32_t>(claimed);
}

std::int32_t QxLoader::doCalcCrc(const Bytes& p)
{
    const std::uint32_t address = GetU32(p.data() + 6);
    const std::uint32_t length = GetU32(p.data() + 10);
    const bool inRam = ram_.contains(address, length);
    if (!inRam && !flash_.contains(address, length))
        return -1;
    std::uint32_t crc = 0xFFFFFFFFu;
    std::vector<std::uint8_t> buffer(SparseRam::PieceSize);
    for (std::uint32_t done = 0; done < length;) {
        // The last piece may be shorter. The result of readMemory needs no check here, as the
        // whole range was found to lie in one memory above; crc carries the running value from
        // piece to piece.
        const std::uint32_t n = std::min<std::uint32_t>(SparseRam::PieceSize, length - done);
        readMemory(address + done, buffer.data(), n);
        crc = zt::CalcCrc32Pieces(crc, buffer.data(), n);
        done += n;
    }
    const bool wrong = inRam ? faults_.options().wrongMemCrc : faults_.options().wrongFlashCrc;
    // RAM and flash have separate switches. Flipping one bit guarantees a value that differs from
    // the computed one.
    if (wrong) {
        Event("fault").kv("kind", inRam ? "wrong-mem-crc" : "wrong-flash-crc");
        crc ^= 0x00000001u;
    }
    Event("crc").kv("area", inRam ? "ram" : "flash").hex("addr", address).kv("len", static_cast<long long>(length)).hex("crc", crc);
    return static_cast<std::int32_t>(crc);
}

// A total of at least 1 keeps advance() from dividing by zero, and a step of at least 1 keeps its
// loop from running forever. A total of 200 gives steps of 10, a total of 8 steps of 1. step_ and
// next_ are computed from members declared before them, so the declaration order matters.
QxLoader::Progress::Progress(QxLoader& loader, Transport transport, std::uint64_t total)
    : loader_(loader), transport_(transport), total_(std::max<std::uint64_t>(total, 1)),
      step_(std::max<std::uint64_t>(total_ / 20, 1)), next_(step_)
{
}

void QxLoader::Progress::advance(std::uint64_t done)
{
    // The end of the work is reported even between steps: with a total of 45 the step is 2, and
    // after the report at 44 the next is due at 46, yet 45 is still sent.
    if (done < next_ && done < total_)
        return;
    // Work that jumps over several steps gives one report: with steps of 10, going from 0 to 35
    // sends one and moves next_ to 40.
    while (next_ <= done)
        next_ += step_;
    const std::uint32_t max = loader_.options_.model->progressMax;
    // The product is formed in 64 bits, so large lengths do not overflow. With 3 of 8 blocks done
    // and a maximum of 100 this gives 37.
    const auto real = static_cast<std::uint32_t>(std::min(done, total_) * max / total_);
    const ProgressValues mode = loader_.faults_.options().progressValues;
    const QxProgressReport report = QxProgressValue(mode, real, max, sent_++, loader_.faults_.progressRng());
    const std::uint8_t seq = loader_.nextBoxSeq();
    if (report.shortPacket)
        Event("progress").kv("value", "").kv("seq", seq);
    else
        Event("progress").kv("value", static_cast<long long>(report.value)).kv("seq", seq);
    if (mode != ProgressValues::Normal)
        Event("fault")
            .kv("kind", "progress-values")
            .kv("mode", ProgressValuesName(mode))
            .kv("real", static_cast<long long>(real))
            .hex("value", report.value)
            .kv("short", report.shortPacket);
    // Waits for the PC's acknowledgement, but a report that gets none does not stop the work. Much
    // can happen during the wait, which is why doErase and doCopy look at running_ after each
    // call.
    loader_.boxRequest(report.shortPacket ? BuildPacket(zt::OP_PROGRESS, seq, {}) : BuildProgress(seq, report.value),
                       transport_);
}

// Erases each block the range touches, whole, even where it starts or ends inside one. Answers
// with the length when all went well, otherwise with the bytes of the range that lie before the
// block it stopped at.
std::int32_t QxLoader::doErase(const Bytes& p, Transport transport)
{
    const std::uint32_t address = GetU32(p.data() + 6);
    const std::uint32_t length = GetU32(p.data() + 10);
    if (length == 0)
        return 0;
    if (!flash_.contains(address, length))
        return -1;
    const int first = flash_.blockOf(address);
    // The block of the last byte, not of the one after it, so a range ending on a block boundary
    // does not pull in the next block. Length 0 had to be handled before, as it would give the
    // byte before address.
    const int last = flash_.blockOf(address + length - 1);
    const int total = last - first + 1;
    // With blocks 4 to 9 the fault stops at block 7, after three erased; with a single block
    // nothing is erased. Without the fault last + 1 is not reached in the loop.
    const int stopAt = faults_.options().failErase ? first + total / 2 : last + 1;
    Progress progress(*this, transport, static_cast<std::uint64_t>(total));
    int block = first;
    const char* outcome = "ok";
    for (; block <= last; ++block) {
        if (block == stopAt) {
            outcome = "fault";
            Event("fault").kv("kind", "fail-erase").hex("at", flash_.blockAddress(block));
            break;
        }
        const NorFlash::Status status = flash_.eraseBlock(block);
        if (status != NorFlash::Status::Ok) {
            outcome = status == NorFlash::Status::Locked ? "locked" : "error";
            break;
        }
        if (options_.eraseBlockMs > 0 && !loop_.sleep(options_.eraseBlockMs))
            return -1;
        progress.advance(static_cast<std::uint64_t>(block - first + 1));
        if (loop_.interrupted() || !running_)
            return -1;
    }
    std::int32_t result = static_cast<std::int32_t>(length);
    // The loop ended early at block. If that is the first one and address lies inside it, the
    // difference is negative and becomes 0.
    if (block <= last) {
        const std::int64_t done = std::int64_t(flash_.blockAddress(block)) - address;
        result = static_cast<std::int32_t>(std::max<std::int64_t>(done, 0));
    }
    Event("flash-erased")
        .hex("addr", address)
        .kv("len", static_cast<long long>(length))
        .kv("blocks", block - first)
        .kv("result", static_cast<long long>(result))
        .kv("outcome", outcome);
    return result;
}

// Programs flash from RAM, block by block, and answers with the number of bytes that were
// programmed and verified from the start on; a smaller number than length tells the PC where it
// stopped.
std::int32_t QxLoader::doCopy(const Bytes& p, Transport transport)
{
    const std::uint32_t dest = GetU32(p.data() + 6);
    const std::uint32_t source = GetU32(p.data() + 10);
    const std::uint32_t length = GetU32(p.data() + 14);
    if (length == 0)
        return 0;
    if (!flash_.contains(dest, length) || !ram_.contains(source, length))
        return -1;
    const char* outcome = "ok";
    const ModelInfo& model = *options_.model;
    if (model.eraseOnCopy) {
        // NAND: every block written is erased first.
        for (int b = flash_.blockOf(dest); b <= flash_.blockOf(dest + length - 1); ++b) {
            // Nothing is programmed yet, so the result is 0 even when earlier blocks have been
            // erased.
            if (flash_.eraseBlock(b) != NorFlash::Status::Ok) {
                Event("flash-written").hex("dest", dest).kv("len", static_cast<long long>(length)).kv("result", 0).kv("outcome", "erase-failed");
                return 0;
            }
        }
    }
    const std::uint32_t stopAt = faults_.options().failCopy ? length / 2 : length;
    Progress progress(*this, transport, length);
    std::vector<std::uint8_t> buffer(flash_.blockSize());
    std::uint32_t done = 0;
    bool corrupted = false;
    while (done < length) {
        if (done >= stopAt) {
            outcome = "fault";
            Event("fault").kv("kind", "fail-copy").hex("at", dest + done);
            break;
        }
        const std::uint32_t at = dest + done;
        // No piece crosses a block boundary, so it fits the buffer. With blocks of 0x10000,
        // writing 0x3000 bytes at 0x1F000 takes 0x1000 and then 0x2000.
        const std::uint32_t blockEnd = flash_.blockAddress(flash_.blockOf(at)) + flash_.blockSize();
        std::uint32_t n = std::min(length - done, blockEnd - at);
        // Shortens the piece so that the fault strikes at exactly half the length, even in the
        // middle of a block.
        if (stopAt < length)
            n = std::min(n, std::max<std::uint32_t>(stopAt - done, 1));
        ram_.read(source + done, buffer.data(), n);
        if (faults_.options().corruptCopy && !corrupted) {
            // A weak cell: one bit stays programmed that should not.
            for (std::uint32_t i = 0; i < n; ++i) {
                if (buffer[i] != 0) {
                    // Clears the lowest bit set, 0x0C becoming 0x08. This is done once per
                    // request; a piece of zeros leaves it to the next piece.
                    buffer[i] = std::uint8_t(buffer[i] & (buffer[i] - 1));
                    corrupted = true;
                    Event("fault").kv("kind", "corrupt-copy").hex("at", at + i);
                    break;
                }
            }
        }
        // Starting at n means no mismatch. A smaller value is the offset of the first wrong byte,
        // so the bytes before it still count as done.
        std::uint32_t mismatch = n;
        const NorFlash::Status status = flash_.program(at, buffer.data(), n, &mismatch);
        if (status != NorFlash::Status::Ok) {
            outcome = status == NorFlash::Status::Locked ? "locked" : "error";
            break;
        }
        if (mismatch < n) {
            // A bit that would have to go from 0 to 1: the verify fails.
            done += mismatch;
            outcome = "verify";
            break;
        }
        done += n;
        if (options_.programBlockMs > 0 && !loop_.sleep(options_.programBlockMs))
            return -1;
        progress.advance(done);
        if (loop_.interrupted() || !running_)
            return -1;
    }
    Event("flash-written")
        .hex("dest", dest)
        .hex("src", source)
        .kv("len", static_cast<long long>(length))
        .kv("result", static_cast<long long>(done))
        .kv("outcome", outcome);
    return static_cast<std::int32_t>(done);
}

std::int32_t QxLoader::doLock(const Bytes& p)
{
    const std::uint8_t mode = p[6];
    const std::uint32_t address = GetU32(p.data() + 7);
    // A length of 0 counts as one byte, which selects the block holding address.
    const std::uint32_t length = std::max<std::uint32_t>(GetU32(p.data() + 11), 1);
    std::int32_t result = -1;
    if (flash_.contains(address, length)) {
        if (mode == 0) {
            // The chip's clear command releases every block at once.
            flash_.clearAllLocks();
            // The result counts all blocks of the chip, whatever range was given, though that
            // range must still lie in flash. Modes other than 0 and 1 leave the result at -1.
            result = flash_.blockCount();
        } else if (mode == 1) {
            const int first = flash_.blockOf(address);
            const int last = flash_.blockOf(address + length - 1);
            for (int b = first; b <= last; ++b)
                flash_.setLock(b, true);
            result = last - first + 1;
        }
    }
    Event("flash-lock").kv("mode", mode).hex("addr", address).kv("len", static_cast<long long>(length)).kv("result", static_cast<long long>(result));
    return result;
}

} // namespace boxsim
