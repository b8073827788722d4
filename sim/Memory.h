// The service loader's memories: RAM, allocated as it is written, and the
// NOR flash with its erase blocks and lock bits, optionally kept in a file.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace boxsim {

// RAM from base, size bytes.  Pieces are allocated when first written;
// bytes never written read as 0.
class SparseRam {
public:
    static constexpr std::uint32_t PieceSize = 0x10000;

    SparseRam(std::uint32_t base, std::uint32_t size) : base_(base), size_(size) {}

    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }
    // Whether [address, address + length) lies inside the RAM.
    bool contains(std::uint32_t address, std::uint32_t length) const;

    void write(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    void read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const;
    // Forgets everything (power off).
    void clear() { pieces_.clear(); }
    std::size_t allocatedBytes() const { return pieces_.size() * PieceSize; }

private:
    std::uint32_t base_;
    std::uint32_t size_;
    std::map<std::uint32_t, std::unique_ptr<std::uint8_t[]>> pieces_; // by piece index
};

// NOR flash: erasing a block sets all its bytes to 0xFF, programming can only
// clear bits (the new byte is old AND data), and a block whose lock bit is
// set can be neither erased nor programmed.  The lock bits are volatile:
// power-on locks the boot blocks at the top of the chip and leaves the rest
// unlocked.  Clearing lock bits acts on the whole chip at once; setting them
// acts block by block.
class NorFlash {
public:
    enum class Status { Ok, Locked, OutOfRange, FileError };

    NorFlash(std::uint32_t base, std::uint32_t size, std::uint32_t blockSize);
    ~NorFlash();
    NorFlash(const NorFlash&) = delete;
    NorFlash& operator=(const NorFlash&) = delete;

    // Initial contents of a flash without a file (or a new file): the
    // firmware area filled with a fixed pseudo-random pattern (as if a
    // firmware had been flashed at the factory) or erased, and the boot
    // blocks with a pattern of their own.
    enum class Fill { Pattern, Erased };
    void fill(Fill fill, std::uint32_t firmwareSize);

    // Keeps the contents in a file (raw image, first byte at base).  An
    // existing file of the flash's size is loaded; otherwise the current
    // contents are written to a new one.
    bool attachFile(const std::string& path, std::string* error);

    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }
    std::uint32_t blockSize() const { return blockSize_; }
    int blockCount() const { return static_cast<int>(size_ / blockSize_); }
    bool contains(std::uint32_t address, std::uint32_t length) const;
    // Index of the block holding address (which must be inside the flash).
    int blockOf(std::uint32_t address) const { return static_cast<int>((address - base_) / blockSize_); }
    std::uint32_t blockAddress(int block) const { return base_ + std::uint32_t(block) * blockSize_; }

    // Power-on state of the lock bits: the top `bootBlocks` blocks locked.
    void powerOn(int bootBlocks);
    bool locked(int block) const { return locks_.at(block); }
    void setLock(int block, bool locked) { locks_.at(block) = locked; }
    void clearAllLocks();

    Status eraseBlock(int block);
    // Programs length bytes at address.  On Ok, *firstMismatch is the offset
    // of the first byte that did not take the data (bits that would have to
    // go from 0 to 1), or length when all did.
    Status program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                   std::uint32_t* firstMismatch);
    void read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const;
    const std::uint8_t* data(std::uint32_t address) const { return bytes_.data() + (address - base_); }

private:
    std::uint32_t base_;
    std::uint32_t size_;
    std::uint32_t blockSize_;
    std::vector<std::uint8_t> bytes_;
    std::vector<bool> locks_;
    int fd_ = -1;

    bool persist(std::uint32_t offset, std::uint32_t length);
};

} // namespace boxsim
