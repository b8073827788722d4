// CRC-32 update routines.  Neither presets nor inverts the register: every
// caller passes its own start value and decides about the final inversion.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zt {

// Reflected (LSB-first) CRC-32, polynomial 0xEDB88320 (table of zlib).  By
// carry-less multiplication where the processor has it, else by tables.
std::uint32_t CalcCrc32(std::uint32_t crc, const void* data, std::uint16_t length);

// MSB-first CRC-32, polynomial 0x04C11DB7 (table of CRC-32/MPEG-2 and BZIP2).
// By carry-less multiplication where the processor has it (looked at once,
// at the first call), else by tables.
std::uint32_t CalcCrc32Msb(std::uint32_t crc, const void* data, std::uint16_t length);

// The ways both routines have, one of them chosen (for tests and benchmarks).
enum class CrcMethod { Table, CarrylessMultiply };
// Whether this processor has carry-less multiplication (PCLMULQDQ).
bool CarrylessMultiplyAvailable();
// CalcCrc32Msb by that method; the carry-less one falls back to the tables
// where the processor lacks it.
std::uint32_t CalcCrc32MsbBy(CrcMethod method, std::uint32_t crc, const void* data, std::uint16_t length);
std::uint32_t CalcCrc32By(CrcMethod method, std::uint32_t crc, const void* data, std::uint16_t length);

// Feeds any length to CalcCrc32 in pieces of at most `piece` bytes
// (1 to 65535), carrying the register over.
std::uint32_t CalcCrc32Pieces(std::uint32_t crc, const void* data, std::size_t length,
                              std::uint16_t piece = 32768);

} // namespace zt
