/*
 * Builds packets, checks them and cuts them out of a byte stream. A packet is two magic bytes, a
 * big-endian 16-bit length of the whole packet, opcode, sequence, operands and an XOR checksum.
 * The builders gather operands and pass through BuildPacket to Finish, which fills in length and
 * checksum; BuildDiscover goes to Finish directly because its packet has no sequence byte.
 * CheckPacket judges a block of known size, while Framer keeps unfinished bytes between calls of
 * feed() and looks for the next start after damage.
 */
#include "sim/QxPacket.h"

#include "common/BoxConstants.h"

namespace boxsim {

const char* TransportName(Transport t)
{
    switch (t) {
    case Transport::Serial: return "serial";
    case Transport::Udp: return "udp";
    case Transport::Tcp: return "tcp";
    }
    return "?";
}

std::string OpName(std::uint8_t opcode)
{
    switch (opcode) {
    case zt::OP_DISCOVER: return "DISCOVER";
    case zt::OP_ATTACH: return "ATTACH";
    case zt::OP_DETACH: return "DETACH";
    case zt::OP_ACK: return "ACK";
    case zt::OP_NOP: return "NOP";
    case zt::OP_UPLOAD: return "UPLOAD";
    case zt::OP_DOWNLOAD: return "DOWNLOAD";
    case zt::OP_CALCCRC32: return "CALCCRC32";
    case zt::OP_FLASHERASE: return "FLASHERASE";
    case zt::OP_FLASHCOPY: return "FLASHCOPY";
    case zt::OP_FLASHLOCK: return "FLASHLOCK";
    case zt::OP_PROGRESS: return "PROGRESS";
    default: return "OP_" + std::to_string(opcode);
    }
}

std::uint32_t GetU32(const std::uint8_t* p)
{
    // The bytes are widened before shifting, as a plain byte of 0x80 or more would be shifted into
    // the sign of an int. 12 34 56 78 gives 0x12345678.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint32_t GetU24(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

void PutU32(Bytes& out, std::uint32_t value)
{
    out.push_back(std::uint8_t(value >> 24));
    out.push_back(std::uint8_t(value >> 16));
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

std::uint8_t XorSum(const std::uint8_t* data, std::size_t length)
{
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < length; ++i)
        x ^= data[i];
    return x;
}

namespace {

// Fills in the length field and the checksum of a packet whose last byte is
// the (zero) checksum placeholder.
Bytes Finish(Bytes packet)
{
    // The length includes the header and the checksum byte: a packet without operands has 7 bytes.
    const std::size_t length = packet.size();
    packet[2] = std::uint8_t(length >> 8);
    packet[3] = std::uint8_t(length);
    packet.back() = 0;
    // With the last byte at 0 the sum is that of all other bytes. Storing it makes the XOR over
    // the whole packet 0, which CheckPacket and Framer test for.
    packet.back() = XorSum(packet.data(), packet.size());
    return packet;
}

} // namespace

Bytes BuildPacket(std::uint8_t opcode, std::uint8_t seq, const Bytes& operands)
{
    Bytes p{zt::QxMagic0, zt::QxMagic1, 0, 0, opcode, seq};
    p.insert(p.end(), operands.begin(), operands.end());
    p.push_back(0);
    return Finish(std::move(p));
}

Bytes BuildDiscover(std::uint32_t baud, const std::uint8_t mac[6], const std::uint8_t ip[4])
{
    // Without a sequence byte the operands start at byte 5, one earlier than in other packets. The
    // baud rate takes three bytes: 115200 is sent as 01 C2 00.
    Bytes p{zt::QxMagic0, zt::QxMagic1, 0, 0, zt::OP_DISCOVER};
    p.push_back(std::uint8_t(baud >> 16));
    p.push_back(std::uint8_t(baud >> 8));
    p.push_back(std::uint8_t(baud));
    p.insert(p.end(), mac, mac + 6);
    p.insert(p.end(), ip, ip + 4);
    p.push_back(0);
    return Finish(std::move(p));
}

Bytes BuildAck(std::uint8_t seq, std::int32_t result)
{
    Bytes operands;
    // Negative results travel in two's complement, so -1 becomes FF FF FF FF.
    PutU32(operands, static_cast<std::uint32_t>(result));
    return BuildPacket(zt::OP_ACK, seq, operands);
}

Bytes BuildUpload(std::uint8_t seq, std::uint32_t address, const std::uint8_t* data, std::uint32_t count)
{
    return BuildUploadFields(seq, address, count, data, count);
}

// count is what the packet announces, size what it carries; doDownload sets them apart on purpose.
Bytes BuildUploadFields(std::uint8_t seq, std::uint32_t address, std::uint32_t count, const std::uint8_t* data,
                        std::uint32_t size)
{
    Bytes operands;
    PutU32(operands, address);
    PutU32(operands, count);
    operands.insert(operands.end(), data, data + size);
    return BuildPacket(zt::OP_UPLOAD, seq, operands);
}

Bytes BuildProgress(std::uint8_t seq, std::uint32_t position)
{
    Bytes operands;
    PutU32(operands, position);
    return BuildPacket(zt::OP_PROGRESS, seq, operands);
}

Bytes BuildDetach(std::uint8_t seq)
{
    return BuildPacket(zt::OP_DETACH, seq, {});
}

const char* PacketCheckName(PacketCheck c)
{
    switch (c) {
    case PacketCheck::Ok: return "ok";
    case PacketCheck::TooShort: return "too-short";
    case PacketCheck::BadMagic: return "bad-magic";
    case PacketCheck::BadLength: return "bad-length";
    case PacketCheck::BadChecksum: return "bad-checksum";
    }
    return "?";
}

PacketCheck CheckPacket(const std::uint8_t* data, std::size_t received)
{
    if (received < static_cast<std::size_t>(zt::QxMinPacket))
        return PacketCheck::TooShort;
    if (data[0] != zt::QxMagic0 || data[1] != zt::QxMagic1)
        return PacketCheck::BadMagic;
    // Bytes beyond the stated length are ignored and stay out of the checksum, but a length
    // greater than what was received is refused before XorSum could read past the end.
    const std::size_t length = (std::size_t(data[2]) << 8) | data[3];
    if (length < static_cast<std::size_t>(zt::QxMinPacket) || length > static_cast<std::size_t>(zt::QxMaxPacket) ||
        length > received)
        return PacketCheck::BadLength;
    return XorSum(data, length) == 0 ? PacketCheck::Ok : PacketCheck::BadChecksum;
}

void Framer::reset()
{
    buffer_.clear();
    startedMs_ = 0;
    checksumErrors_ = 0;
}

std::size_t Framer::feed(const std::uint8_t* data, std::size_t length, std::int64_t nowMs,
                         std::vector<Bytes>& packets)
{
    std::size_t garbage = 0;
    // An unfinished frame is given up once its start is more than StallMs old, or its missing
    // bytes would be taken from whatever arrives next. Its bytes count as garbage.
    if (!buffer_.empty() && nowMs - startedMs_ > StallMs) {
        garbage += buffer_.size();
        buffer_.clear();
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (buffer_.empty())
            startedMs_ = nowMs;
        // Scanning after each byte hands out a frame as soon as its last byte is in, and several
        // frames from one call in their order.
        buffer_.push_back(data[i]);
        garbage += scan(packets, nowMs);
    }
    return garbage;
}

// Looks at the buffer after a byte was added: drops bytes that cannot start
// a frame, hands out a complete frame.  Returns the bytes dropped.
std::size_t Framer::scan(std::vector<Bytes>& packets, std::int64_t nowMs)
{
    std::size_t dropped = 0;
    while (!buffer_.empty()) {
        bool drop = false;
        if (buffer_[0] != zt::QxMagic0)
            drop = true;
        else if (buffer_.size() >= 2 && buffer_[1] != zt::QxMagic1)
            drop = true;
        else if (buffer_.size() >= 4) {
            // The length is judged once four bytes are in; an impossible one is dropped at once
            // instead of being waited for.
            const std::size_t want = (std::size_t(buffer_[2]) << 8) | buffer_[3];
            if (want < static_cast<std::size_t>(zt::QxMinPacket) || want > static_cast<std::size_t>(zt::QxMaxPacket))
                drop = true;
            else if (buffer_.size() >= want) {
                if (XorSum(buffer_.data(), want) == 0) {
                    packets.emplace_back(buffer_.begin(), buffer_.begin() + want);
                    buffer_.erase(buffer_.begin(), buffer_.begin() + want);
                    startedMs_ = nowMs;
                    continue;
                }
                // Just the first byte is dropped, not the whole frame: if bytes were lost, the
                // stated length reaches into the next packet, whose start is then found in what is
                // left. The count runs on until reset().
                ++checksumErrors_;
                drop = true;
            }
        }
        if (!drop)
            break;
        // Give up this start and look for the next "QX" in what is left.
        buffer_.erase(buffer_.begin());
        // What is left counts as a new start from now; with the old time feed() could discard it
        // as stalled too early.
        startedMs_ = nowMs;
        ++dropped;
    }
    return dropped;
}

} // namespace boxsim
