// The packet layer: byte access, the frame and its checksum, the request
// builders and the serial framer.  Nothing here sends, receives or waits.
//
// Frame: 0x51 0x58, 16-bit total length (big-endian, header and checksum
// byte included), opcode, sequence number, operands, checksum.  The XOR of
// a whole good packet is 0.
#pragma once
#include "qxtest/QxContext.h"

#include <cstdint>

namespace zt {

// Byte n of a 32-bit value, 1 the least significant to 4 the most.
std::uint8_t qxtest_byte(std::uint32_t value, int n);

// Big-endian fields.
int QxReadBe16(const std::uint8_t* p);
std::uint32_t QxReadBe32(const std::uint8_t* p);
void QxWriteBe32(std::uint8_t* p, std::uint32_t value);

// XOR over the packet's length (offsets 2-3).
std::uint8_t qxtest_checksum(const std::uint8_t* packet);

// Starts a packet of `length` bytes in buffer.  One that does not fit the
// buffer (or the protocol's largest packet) is not written: the buffer gets
// an empty header (length 0), which no request sends.
bool QxPacketBegin(std::uint8_t* buffer, int size, long long length, std::uint8_t opcode);
// Writes the checksum byte; returns the length.
int QxPacketFinish(std::uint8_t* buffer, int length);

// Request builders: write the packet into buffer, return its length (0 when
// it does not fit).  All but ATTACH take the next sequence number.
int qxtest_build_attach(qx_context& c, std::uint8_t* buffer, int size);
int qxtest_build_nop(qx_context& c, std::uint8_t* buffer, int size);
int qxtest_build_upload(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                        std::uint32_t count, const std::uint8_t* data);
// An upload packet built ahead of its turn, while the one before it is still
// on its way: it has no sequence number yet (0) until qxtest_take_sequence
// gives it one, right before it is sent.
int qxtest_build_upload_ahead(std::uint8_t* buffer, int size, std::uint32_t address, std::uint32_t count,
                              const std::uint8_t* data);
// Gives a finished packet the next sequence number, and its checksum byte
// the matching change.
void qxtest_take_sequence(qx_context& c, std::uint8_t* packet);
int qxtest_build_download(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                          std::uint32_t length);
int qxtest_build_calccrc32(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                           std::uint32_t length);
int qxtest_build_flasherase(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                            std::uint32_t length);
int qxtest_build_flashcopy(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t flashAddress,
                           std::uint32_t sourceAddress, std::uint32_t length);
int qxtest_build_flashlock(qx_context& c, std::uint8_t* buffer, int size, int mode,
                           std::uint32_t address, std::uint32_t length);
int qxtest_build_ack(qx_context& c, std::uint8_t* buffer, int size, std::uint8_t sequence,
                     std::int32_t result);

// What one byte did to the frame being assembled.
struct QxFrameStep {
    int outcome = 0;                    // 1 part of a frame, 0 discarded, -1 frame complete
    const std::uint8_t* packet = nullptr; // the whole packet when complete (in rx_buf)
    int length = 0;
};

// Takes one byte of the serial stream into rx_buf at time nowMs (the frame
// state is the context's rx_pos, rx_buf and rx_started).  A complete frame
// is returned, not handled; it stays in rx_buf until the next byte.
QxFrameStep qxtest_frame_byte(qx_context& c, std::uint8_t byte, std::int64_t nowMs);

} // namespace zt
