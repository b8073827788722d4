// The Internet checksum (RFC 1071) of ICMP messages.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zt {

// Ones' complement of the ones' complement sum of the 16-bit big-endian
// words of data (an odd last byte padded with zero).  A message whose
// checksum field holds the value sums to 0.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t length);

} // namespace zt
