#include "Crc32.h"

#include "loader/Crc32Parts.h"

#include <array>

namespace zt {

namespace {

// Entry i: i shifted right eight times, 0xEDB88320 XOR-ed in after each
// shift that drops a 1 bit.
constexpr std::array<std::uint32_t, 256> MakeReflectedTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = i;
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1u) ? (v >> 1) ^ 0xEDB88320u : (v >> 1);
        table[i] = v;
    }
    return table;
}

// Entry i: i shifted left by 24, then eight more times within 32 bits,
// 0x04C11DB7 XOR-ed in after each shift that drops a 1 bit.
constexpr std::array<std::uint32_t, 256> MakeMsbTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 0x80000000u) ? (v << 1) ^ 0x04C11DB7u : (v << 1);
        table[i] = v;
    }
    return table;
}

// Eight bytes at a time (slicing by eight): Slices[k][i] is the register
// after byte i followed by k zero bytes, so that the eight bytes of a word
// are looked up side by side instead of one after the other.  The loader's
// preparation and the image checksums run several hundred kilobytes through
// here.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeSlices()
{
    std::array<std::array<std::uint32_t, 256>, 8> slices{};
    slices[0] = MakeReflectedTable();
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t prev = slices[k - 1][i];
            slices[k][i] = (prev >> 8) ^ slices[0][prev & 0xFFu];
        }
    return slices;
}

// The same for the MSB-first register, sixteen bytes at a time:
// MsbSlices[k][i] is the register after byte i (in the top byte) followed by
// k zero bytes.  The HTTP flash jobs checksum whole images, up to a
// gigabyte, through here.
constexpr std::array<std::array<std::uint32_t, 256>, 16> MakeMsbSlices()
{
    std::array<std::array<std::uint32_t, 256>, 16> slices{};
    slices[0] = MakeMsbTable();
    for (std::size_t k = 1; k < 16; ++k)
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t prev = slices[k - 1][i];
            slices[k][i] = (prev << 8) ^ slices[0][prev >> 24];
        }
    return slices;
}

constexpr auto Slices = MakeSlices();
constexpr const std::array<std::uint32_t, 256>& ReflectedByteTable = Slices[0]; // one byte at a time
constexpr auto MsbSlices = MakeMsbSlices();
constexpr const std::array<std::uint32_t, 256>& MsbByteTable = MsbSlices[0]; // one byte at a time

static_assert(ReflectedByteTable[1] == 0x77073096u, "CRC-32 table of zlib");
static_assert(ReflectedByteTable[255] == 0x2D02EF8Du, "CRC-32 table of zlib");
static_assert(MsbByteTable[1] == 0x04C11DB7u, "CRC-32/MPEG-2 table");
static_assert(MsbByteTable[255] == 0xB1F740B4u, "CRC-32/MPEG-2 table");

} // namespace

namespace crc32 {

std::uint32_t ReflectedTable(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    for (; n >= 8; n -= 8, p += 8) {
        const std::uint32_t lo = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
                                        | std::uint32_t(p[3]) << 24);
        const std::uint32_t hi =
            std::uint32_t(p[4]) | std::uint32_t(p[5]) << 8 | std::uint32_t(p[6]) << 16 | std::uint32_t(p[7]) << 24;
        crc = Slices[7][lo & 0xFFu] ^ Slices[6][(lo >> 8) & 0xFFu] ^ Slices[5][(lo >> 16) & 0xFFu]
              ^ Slices[4][lo >> 24] ^ Slices[3][hi & 0xFFu] ^ Slices[2][(hi >> 8) & 0xFFu]
              ^ Slices[1][(hi >> 16) & 0xFFu] ^ Slices[0][hi >> 24];
    }
    for (; n > 0; --n, ++p)
        crc = (crc >> 8) ^ ReflectedByteTable[(crc ^ *p) & 0xFFu];
    return crc;
}

std::uint32_t MsbTable(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    // Sixteen bytes at a time, as four big-endian words: the register meets
    // the first, the three after it stand alone.
    const auto word = [](const std::uint8_t* q) {
        return std::uint32_t(q[0]) << 24 | std::uint32_t(q[1]) << 16 | std::uint32_t(q[2]) << 8 | std::uint32_t(q[3]);
    };
    const auto& t = MsbSlices;
    for (; n >= 16; n -= 16, p += 16) {
        const std::uint32_t a = crc ^ word(p), b = word(p + 4), c = word(p + 8), d = word(p + 12);
        crc = t[15][a >> 24] ^ t[14][(a >> 16) & 0xFFu] ^ t[13][(a >> 8) & 0xFFu] ^ t[12][a & 0xFFu]
              ^ t[11][b >> 24] ^ t[10][(b >> 16) & 0xFFu] ^ t[9][(b >> 8) & 0xFFu] ^ t[8][b & 0xFFu]
              ^ t[7][c >> 24] ^ t[6][(c >> 16) & 0xFFu] ^ t[5][(c >> 8) & 0xFFu] ^ t[4][c & 0xFFu]
              ^ t[3][d >> 24] ^ t[2][(d >> 16) & 0xFFu] ^ t[1][(d >> 8) & 0xFFu] ^ t[0][d & 0xFFu];
    }
    for (; n > 0; --n, ++p)
        crc = (crc << 8) ^ MsbByteTable[((crc >> 24) ^ *p) & 0xFFu];
    return crc;
}

} // namespace crc32

std::uint32_t CalcCrc32(std::uint32_t crc, const void* data, std::uint16_t length)
{
    static const bool folding = crc32::FoldingAvailable();
    const auto* p = static_cast<const std::uint8_t*>(data);
    return folding ? crc32::ReflectedFolded(crc, p, length) : crc32::ReflectedTable(crc, p, length);
}

std::uint32_t CalcCrc32Msb(std::uint32_t crc, const void* data, std::uint16_t length)
{
    static const bool folding = crc32::FoldingAvailable();
    const auto* p = static_cast<const std::uint8_t*>(data);
    return folding ? crc32::MsbFolded(crc, p, length) : crc32::MsbTable(crc, p, length);
}

bool CarrylessMultiplyAvailable()
{
    return crc32::FoldingAvailable();
}

std::uint32_t CalcCrc32By(CrcMethod method, std::uint32_t crc, const void* data, std::uint16_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (method == CrcMethod::CarrylessMultiply && crc32::FoldingAvailable())
        return crc32::ReflectedFolded(crc, p, length);
    return crc32::ReflectedTable(crc, p, length);
}

std::uint32_t CalcCrc32MsbBy(CrcMethod method, std::uint32_t crc, const void* data, std::uint16_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (method == CrcMethod::CarrylessMultiply && crc32::FoldingAvailable())
        return crc32::MsbFolded(crc, p, length);
    return crc32::MsbTable(crc, p, length);
}

std::uint32_t CalcCrc32Pieces(std::uint32_t crc, const void* data, std::size_t length, std::uint16_t piece)
{
    if (piece == 0)
        piece = 0xFFFF;
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const std::uint16_t n = length < piece ? static_cast<std::uint16_t>(length) : piece;
        crc = CalcCrc32(crc, p, n);
        p += n;
        length -= n;
    }
    return crc;
}

} // namespace zt
