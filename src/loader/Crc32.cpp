#include "Crc32.h"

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

constexpr std::array<std::uint32_t, 256> ReflectedTable = MakeReflectedTable();
constexpr std::array<std::uint32_t, 256> MsbTable = MakeMsbTable();

static_assert(ReflectedTable[1] == 0x77073096u, "CRC-32 table of zlib");
static_assert(ReflectedTable[255] == 0x2D02EF8Du, "CRC-32 table of zlib");
static_assert(MsbTable[1] == 0x04C11DB7u, "CRC-32/MPEG-2 table");
static_assert(MsbTable[255] == 0xB1F740B4u, "CRC-32/MPEG-2 table");

} // namespace

std::uint32_t CalcCrc32(std::uint32_t crc, const void* data, std::uint16_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::uint16_t i = 0; i < length; ++i)
        crc = (crc >> 8) ^ ReflectedTable[(crc ^ p[i]) & 0xFFu];
    return crc;
}

std::uint32_t CalcCrc32Msb(std::uint32_t crc, const void* data, std::uint16_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::uint16_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ MsbTable[((crc >> 24) ^ p[i]) & 0xFFu];
    return crc;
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
