#include "loader/Crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace zt;

namespace {

// Bit-at-a-time forms of both routines, without any table.
std::uint32_t BitwiseReflected(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

std::uint32_t BitwiseMsb(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= std::uint32_t(p[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(gen());
    return v;
}

using Routine = std::uint32_t (*)(std::uint32_t, const void*, std::uint16_t);

std::uint32_t MsbByTables(std::uint32_t crc, const void* data, std::uint16_t length)
{
    return CalcCrc32MsbBy(CrcMethod::Table, crc, data, length);
}

std::uint32_t MsbByCarrylessMultiply(std::uint32_t crc, const void* data, std::uint16_t length)
{
    return CalcCrc32MsbBy(CrcMethod::CarrylessMultiply, crc, data, length);
}

std::uint32_t ReflectedByTables(std::uint32_t crc, const void* data, std::uint16_t length)
{
    return CalcCrc32By(CrcMethod::Table, crc, data, length);
}

std::uint32_t ReflectedByCarrylessMultiply(std::uint32_t crc, const void* data, std::uint16_t length)
{
    return CalcCrc32By(CrcMethod::CarrylessMultiply, crc, data, length);
}

} // namespace

TEST(Crc32, CheckValuesOf123456789)
{
    const char* text = "123456789";
    struct Case {
        const char* name;
        Routine routine;
        std::uint32_t raw;
        std::uint32_t inverted;
    };
    const Case cases[] = {
        {"CalcCrc32 (CRC-32/ISO-HDLC)", CalcCrc32, 0x340BC6D9u, 0xCBF43926u},
        {"CalcCrc32Msb (CRC-32/BZIP2)", CalcCrc32Msb, 0x0376E6E7u, 0xFC891918u},
    };
    for (const Case& c : cases) {
        const std::uint32_t crc = c.routine(0xFFFFFFFFu, text, 9);
        EXPECT_EQ(crc, c.raw) << c.name;
        EXPECT_EQ(~crc, c.inverted) << c.name;
    }
}

TEST(Crc32, LengthZeroReturnsTheStartValue)
{
    const std::uint8_t byte = 0x5A;
    for (std::uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
        EXPECT_EQ(CalcCrc32(start, &byte, 0), start);
        EXPECT_EQ(CalcCrc32Msb(start, &byte, 0), start);
        EXPECT_EQ(CalcCrc32Pieces(start, &byte, 0), start);
    }
}

// Both tables against the bitwise definition, over the longest single call.
TEST(Crc32, TablesMatchTheBitwiseDefinition)
{
    const auto data = RandomBytes(65535 + 10, 1);
    for (std::uint32_t start : {0xFFFFFFFFu, 0u, 0xA5A5A5A5u}) {
        EXPECT_EQ(CalcCrc32(start, data.data(), 65535), BitwiseReflected(start, data.data(), 65535));
        EXPECT_EQ(CalcCrc32Msb(start, data.data(), 65535), BitwiseMsb(start, data.data(), 65535));
    }
    // every byte value in every position of a short run
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(CalcCrc32(0xFFFFFFFFu, all.data(), 256), BitwiseReflected(0xFFFFFFFFu, all.data(), 256));
    EXPECT_EQ(CalcCrc32Msb(0xFFFFFFFFu, all.data(), 256), BitwiseMsb(0xFFFFFFFFu, all.data(), 256));
}

// A routine at every alignment: every short length, where the word-wise
// loops and the bytes after them meet (the tables' 8 and 16, the folding's
// 16-byte steps after its first 64 and its 64-byte lanes), and long ones up
// to the longest single call, against the bitwise definition.
struct AlignmentCase {
    const char* name;
    Routine routine;
    std::uint32_t (*reference)(std::uint32_t, const std::uint8_t*, std::size_t);
};

void CheckEveryLengthAtEveryAlignment(const AlignmentCase& c)
{
    std::vector<std::uint8_t> shortData(400);
    for (std::size_t i = 0; i < shortData.size(); ++i)
        shortData[i] = std::uint8_t(i * 37 + 11);
    const auto longData = RandomBytes(65535 + 8, 4);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::uint16_t length = 0; length <= 300; ++length) {
            SCOPED_TRACE(testing::Message() << c.name << ", offset " << offset << ", length " << length);
            ASSERT_EQ(c.routine(0x12345678u, shortData.data() + offset, length),
                      c.reference(0x12345678u, shortData.data() + offset, length));
        }
        for (std::uint16_t length : {1023, 1024, 1025, 4099, 32768, 65527, 65534, 65535}) {
            SCOPED_TRACE(testing::Message() << c.name << ", offset " << offset << ", length " << length);
            ASSERT_EQ(c.routine(0xFFFFFFFFu, longData.data() + offset, length),
                      c.reference(0xFFFFFFFFu, longData.data() + offset, length));
        }
    }
}

// CalcCrc32 and CalcCrc32Msb are the way this processor chose; their table
// ways are also checked on their own (the way of processors without
// carry-less multiplication).
TEST(Crc32, EveryLengthAtEveryAlignment)
{
    const AlignmentCase cases[] = {
        {"CalcCrc32", CalcCrc32, BitwiseReflected},
        {"CalcCrc32Msb", CalcCrc32Msb, BitwiseMsb},
        {"CalcCrc32 by tables", ReflectedByTables, BitwiseReflected},
        {"CalcCrc32Msb by tables", MsbByTables, BitwiseMsb},
    };
    for (const AlignmentCase& c : cases)
        CheckEveryLengthAtEveryAlignment(c);
}

TEST(Crc32, EveryLengthAtEveryAlignmentByCarrylessMultiplication)
{
    if (!CarrylessMultiplyAvailable())
        GTEST_SKIP() << "this processor has no carry-less multiplication";
    const AlignmentCase cases[] = {
        {"CalcCrc32 by carry-less multiplication", ReflectedByCarrylessMultiply, BitwiseReflected},
        {"CalcCrc32Msb by carry-less multiplication", MsbByCarrylessMultiply, BitwiseMsb},
    };
    for (const AlignmentCase& c : cases)
        CheckEveryLengthAtEveryAlignment(c);
}

// The folding's start and end registers: every start value's bits reach
// the result (a register laid into the wrong lane bits would pass with the
// usual starts), and the check values of "123456789" come out either way.
TEST(Crc32, BothWaysTakeEveryStartBit)
{
    const auto data = RandomBytes(4096, 5);
    for (CrcMethod method : {CrcMethod::Table, CrcMethod::CarrylessMultiply}) {
        SCOPED_TRACE(method == CrcMethod::Table ? "tables" : "carry-less multiplication");
        for (int bit = 0; bit < 32; ++bit) {
            const std::uint32_t start = 1u << bit;
            for (std::uint16_t length : {64, 65, 200, 4096}) {
                ASSERT_EQ(CalcCrc32MsbBy(method, start, data.data(), length), BitwiseMsb(start, data.data(), length))
                    << "MSB-first, start bit " << bit << ", length " << length;
                ASSERT_EQ(CalcCrc32By(method, start, data.data(), length), BitwiseReflected(start, data.data(), length))
                    << "reflected, start bit " << bit << ", length " << length;
            }
        }
        const char* text = "123456789";
        EXPECT_EQ(~CalcCrc32MsbBy(method, 0xFFFFFFFFu, text, 9), 0xFC891918u);
        EXPECT_EQ(~CalcCrc32By(method, 0xFFFFFFFFu, text, 9), 0xCBF43926u);
    }
}

TEST(Crc32, PiecesCarryTheRegisterOver)
{
    const auto data = RandomBytes(60000, 2);
    for (Routine routine : {static_cast<Routine>(CalcCrc32), static_cast<Routine>(CalcCrc32Msb)}) {
        const std::uint32_t whole = routine(0xFFFFFFFFu, data.data(), static_cast<std::uint16_t>(data.size()));
        for (std::size_t piece : {1u, 3u, 1000u, 1024u, 4097u, 32768u, 59999u}) {
            std::uint32_t crc = 0xFFFFFFFFu;
            for (std::size_t at = 0; at < data.size(); at += piece) {
                const std::size_t n = std::min(piece, data.size() - at);
                crc = routine(crc, data.data() + at, static_cast<std::uint16_t>(n));
            }
            EXPECT_EQ(crc, whole) << "piece " << piece;
        }
    }
}

TEST(Crc32, CalcCrc32PiecesCoversLengthsBeyondOneCall)
{
    const auto data = RandomBytes(700000, 3);
    const std::uint32_t expected = BitwiseReflected(0xFFFFFFFFu, data.data(), data.size());
    for (std::uint16_t piece : {std::uint16_t(32768), std::uint16_t(1), std::uint16_t(1024), std::uint16_t(65535),
                                std::uint16_t(0)})
        EXPECT_EQ(CalcCrc32Pieces(0xFFFFFFFFu, data.data(), data.size(), piece), expected) << "piece " << piece;
    EXPECT_EQ(CalcCrc32Pieces(0xFFFFFFFFu, data.data(), data.size()), expected) << "default piece";
}
