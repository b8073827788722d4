// The flash request the second-stage loader takes: its header, written in
// five pieces, and the checksum it carries (CRC-32/BZIP2 of the image).
#pragma once
#include <QByteArray>
#include <QList>
#include <cstdint>

namespace zt {

// The header pieces in the order they are written: request line,
// Content-Length, Content-Type, X-Content-CRC, and the bare LF that ends
// the header.
QList<QByteArray> FlashRequestPieces(std::int64_t imageSize, std::uint32_t checksum);

// CRC-32/BZIP2 of a stream fed in pieces of any size: MSB first, register
// preset to all ones, complemented at the end.
class FlashChecksum {
public:
    void add(const void* data, std::size_t length);
    std::uint32_t value() const { return ~register_; }

private:
    std::uint32_t register_ = 0xFFFFFFFFu;
};

} // namespace zt
