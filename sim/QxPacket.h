// The qxtest packet layer as the box's loader sees it: building packets,
// checking them and cutting the serial byte stream into frames.
//
// Frame: 'Q' 'X', 16-bit total length (big-endian, header and checksum
// included), opcode, sequence number, operands, and an XOR checksum byte
// that makes the XOR over the whole packet 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace boxsim {

using Bytes = std::vector<std::uint8_t>;

// Serial line and UDP carry qxtest packets; the second stage also takes
// requests over TCP.
enum class Transport { Serial, Udp, Tcp };
const char* TransportName(Transport t); // "serial", "udp", "tcp"

// Name of an opcode for the logs ("NOP", "UPLOAD", "OP_11").
std::string OpName(std::uint8_t opcode);

// Big-endian field access.
std::uint32_t GetU32(const std::uint8_t* p);
std::uint32_t GetU24(const std::uint8_t* p);
void PutU32(Bytes& out, std::uint32_t value);

// XOR of the bytes.
std::uint8_t XorSum(const std::uint8_t* data, std::size_t length);

// Builds a packet with sequence number: header, opcode, seq, operands,
// checksum.
Bytes BuildPacket(std::uint8_t opcode, std::uint8_t seq, const Bytes& operands);
Bytes BuildDiscover(std::uint32_t baud, const std::uint8_t mac[6], const std::uint8_t ip[4]);
Bytes BuildAck(std::uint8_t seq, std::int32_t result);
Bytes BuildUpload(std::uint8_t seq, std::uint32_t address, const std::uint8_t* data, std::uint32_t count);
// An OP_UPLOAD whose count field need not match the size bytes it carries.
Bytes BuildUploadFields(std::uint8_t seq, std::uint32_t address, std::uint32_t count, const std::uint8_t* data,
                        std::uint32_t size);
Bytes BuildProgress(std::uint8_t seq, std::uint32_t position);
Bytes BuildDetach(std::uint8_t seq);

// Outcome of checking received bytes as one packet.
enum class PacketCheck { Ok, TooShort, BadMagic, BadLength, BadChecksum };
const char* PacketCheckName(PacketCheck c);

// Checks one datagram: magic, a length field between 5 and 2048 that fits in
// what arrived, and the checksum over that length.  Bytes after the length
// are ignored.
PacketCheck CheckPacket(const std::uint8_t* data, std::size_t received);

// Cuts a serial byte stream into packets.  A frame starts at "QX"; a length
// field below 5 or above 2048 or a bad checksum drops the first byte and the
// search for "QX" goes on from the next one, so a packet that follows
// garbage is still found.  A frame that stalls for more than 500 ms is
// given up when the next byte arrives.
class Framer {
public:
    static constexpr int StallMs = 500;

    // Feeds bytes; every complete packet with a good checksum is appended to
    // packets.  Returns the number of bytes discarded as garbage.
    std::size_t feed(const std::uint8_t* data, std::size_t length, std::int64_t nowMs, std::vector<Bytes>& packets);
    void reset();
    std::size_t buffered() const { return buffer_.size(); }
    // Frames dropped for a bad checksum since the last reset.
    int checksumErrors() const { return checksumErrors_; }

private:
    Bytes buffer_;
    std::int64_t startedMs_ = 0;
    int checksumErrors_ = 0;

    std::size_t scan(std::vector<Bytes>& packets, std::int64_t nowMs);
};

} // namespace boxsim
