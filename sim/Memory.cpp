#include "sim/Memory.h"

#include "sim/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boxsim {

bool SparseRam::contains(std::uint32_t address, std::uint32_t length) const
{
    const std::uint64_t start = address;
    const std::uint64_t end = start + length;
    return start >= base_ && end <= std::uint64_t(base_) + size_;
}

void SparseRam::write(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    std::uint32_t offset = address - base_;
    while (length > 0) {
        const std::uint32_t index = offset / PieceSize;
        const std::uint32_t within = offset % PieceSize;
        const std::uint32_t n = std::min(length, PieceSize - within);
        auto& piece = pieces_[index];
        if (!piece) {
            piece = std::make_unique<std::uint8_t[]>(PieceSize);
            std::memset(piece.get(), 0, PieceSize);
        }
        std::memcpy(piece.get() + within, data, n);
        data += n;
        offset += n;
        length -= n;
    }
}

void SparseRam::read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const
{
    std::uint32_t offset = address - base_;
    while (length > 0) {
        const std::uint32_t index = offset / PieceSize;
        const std::uint32_t within = offset % PieceSize;
        const std::uint32_t n = std::min(length, PieceSize - within);
        auto it = pieces_.find(index);
        if (it == pieces_.end())
            std::memset(out, 0, n);
        else
            std::memcpy(out, it->second.get() + within, n);
        out += n;
        offset += n;
        length -= n;
    }
}

NorFlash::NorFlash(std::uint32_t base, std::uint32_t size, std::uint32_t blockSize)
    : base_(base), size_(size), blockSize_(blockSize), bytes_(size, 0xFF), locks_(size / blockSize, false)
{
}

NorFlash::~NorFlash()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void NorFlash::fill(Fill fill, std::uint32_t firmwareSize)
{
    // xorshift32 with fixed seeds: the same contents on every run.
    std::uint32_t state = 0x5A7E0001u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    firmwareSize = std::min(firmwareSize, size_);
    if (fill == Fill::Erased)
        std::fill(bytes_.begin(), bytes_.begin() + firmwareSize, 0xFF);
    else {
        for (std::uint32_t i = 0; i < firmwareSize; ++i)
            bytes_[i] = std::uint8_t(next() >> 11);
    }
    // The boot monitor: a header and a pattern of its own.
    state = 0xB0070001u;
    for (std::uint32_t i = firmwareSize; i < size_; ++i)
        bytes_[i] = std::uint8_t(next() >> 7);
    if (firmwareSize + 16 <= size_)
        std::memcpy(bytes_.data() + firmwareSize, "SYLVARAN BMON\0\0\0", 16);
    persist(0, size_);
}

bool NorFlash::attachFile(const std::string& path, std::string* error)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open flash file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    ::fstat(fd, &st);
    if (st.st_size == static_cast<off_t>(size_)) {
        std::size_t done = 0;
        while (done < size_) {
            const ssize_t n = ::pread(fd, bytes_.data() + done, size_ - done, static_cast<off_t>(done));
            if (n <= 0) {
                *error = "cannot read flash file " + path;
                ::close(fd);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        Log("flash: loaded %s (%u bytes)", path.c_str(), size_);
    } else {
        if (st.st_size != 0)
            Log("flash: %s has %lld bytes, not %u: starting over", path.c_str(), (long long)st.st_size, size_);
        if (::ftruncate(fd, 0) != 0) {
            *error = "cannot truncate flash file " + path;
            ::close(fd);
            return false;
        }
        fd_ = fd;
        if (!persist(0, size_)) {
            *error = "cannot write flash file " + path;
            return false;
        }
        return true;
    }
    fd_ = fd;
    return true;
}

bool NorFlash::persist(std::uint32_t offset, std::uint32_t length)
{
    if (fd_ < 0)
        return true;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd_, bytes_.data() + offset + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
            Log("flash: writing the flash file failed: %s", std::strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool NorFlash::contains(std::uint32_t address, std::uint32_t length) const
{
    const std::uint64_t start = address;
    const std::uint64_t end = start + length;
    return start >= base_ && end <= std::uint64_t(base_) + size_;
}

void NorFlash::powerOn(int bootBlocks)
{
    std::fill(locks_.begin(), locks_.end(), false);
    for (int i = 0; i < bootBlocks && i < blockCount(); ++i)
        locks_[blockCount() - 1 - i] = true;
}

void NorFlash::clearAllLocks()
{
    std::fill(locks_.begin(), locks_.end(), false);
}

NorFlash::Status NorFlash::eraseBlock(int block)
{
    if (block < 0 || block >= blockCount())
        return Status::OutOfRange;
    if (locks_[block])
        return Status::Locked;
    const std::uint32_t offset = std::uint32_t(block) * blockSize_;
    std::fill(bytes_.begin() + offset, bytes_.begin() + offset + blockSize_, 0xFF);
    return persist(offset, blockSize_) ? Status::Ok : Status::FileError;
}

NorFlash::Status NorFlash::program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                                   std::uint32_t* firstMismatch)
{
    *firstMismatch = length;
    if (!contains(address, length))
        return Status::OutOfRange;
    if (length == 0)
        return Status::Ok;
    for (int b = blockOf(address); b <= blockOf(address + length - 1); ++b) {
        if (locks_[b])
            return Status::Locked;
    }
    const std::uint32_t offset = address - base_;
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint8_t& cell = bytes_[offset + i];
        cell &= data[i];
        if (cell != data[i] && *firstMismatch == length)
            *firstMismatch = i;
    }
    return persist(offset, length) ? Status::Ok : Status::FileError;
}

void NorFlash::read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const
{
    std::memcpy(out, bytes_.data() + (address - base_), length);
}

} // namespace boxsim
