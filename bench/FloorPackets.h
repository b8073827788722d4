// The service protocol's upload blocks and acknowledgements as the UDP
// floors build and check them, with nothing of the tool: magic, length
// (big-endian), opcode, sequence, the operands, and a last byte that makes
// the XOR of all bytes zero.
#pragma once
#include "common/BoxConstants.h"

#include <cstdint>
#include <cstring>
#include <sys/types.h>

namespace zt::bench {

inline void Be32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// An OP_UPLOAD of n bytes to address; its length.
inline int BuildUpload(std::uint8_t* p, std::uint8_t seq, std::uint32_t address, const std::uint8_t* data, int n)
{
    const int length = QxLenUploadHeader + n;
    p[0] = QxMagic0;
    p[1] = QxMagic1;
    p[2] = std::uint8_t(length >> 8);
    p[3] = std::uint8_t(length);
    p[4] = OP_UPLOAD;
    p[5] = seq;
    Be32(p + 6, address);
    Be32(p + 10, std::uint32_t(n));
    std::memcpy(p + 14, data, std::size_t(n));
    std::uint8_t x = 0;
    for (int i = 0; i < length - 1; ++i)
        x ^= p[i];
    p[length - 1] = x;
    return length;
}

// Whether p is the acknowledgement of seq; its result in *result.
inline bool IsAckOf(const std::uint8_t* p, ssize_t n, std::uint8_t seq, std::int32_t* result)
{
    if (n < QxLenAck || p[0] != QxMagic0 || p[1] != QxMagic1 || p[4] != OP_ACK || p[5] != seq)
        return false;
    std::uint8_t x = 0;
    for (ssize_t i = 0; i < QxLenAck; ++i)
        x ^= p[i];
    if (x != 0)
        return false;
    *result = std::int32_t((std::uint32_t(p[6]) << 24) | (std::uint32_t(p[7]) << 16) | (std::uint32_t(p[8]) << 8) | p[9]);
    return true;
}

} // namespace zt::bench
