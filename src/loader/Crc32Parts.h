// The two ways of each CRC-32 inside the checksum library.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zt::crc32 {

// Sixteen bytes at a time by tables; any processor.
std::uint32_t MsbTable(std::uint32_t crc, const std::uint8_t* p, std::size_t n);
// By carry-less multiplication; only where FoldingAvailable().
std::uint32_t MsbFolded(std::uint32_t crc, const std::uint8_t* p, std::size_t n);
// The reflected (LSB-first) register, eight bytes at a time by tables, and
// by carry-less multiplication.
std::uint32_t ReflectedTable(std::uint32_t crc, const std::uint8_t* p, std::size_t n);
std::uint32_t ReflectedFolded(std::uint32_t crc, const std::uint8_t* p, std::size_t n);
// Whether the processor multiplies without carries (PCLMULQDQ, with SSSE3
// for the byte order).
bool FoldingAvailable();

} // namespace zt::crc32
