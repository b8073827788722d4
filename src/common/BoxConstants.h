// Values the tool and the boxes' loaders must agree on.  The simulated box
// uses the same header, so a change here changes both ends.
#pragma once
#include <cstdint>

namespace zt {

// Serial console line speed.
inline constexpr int SerialBaud = 115200;

// qxtest service protocol.
inline constexpr std::uint16_t QxUdpPort = 20824;      // local and remote
inline constexpr std::uint32_t QxNopAnswer = 0x51584F4B; // result of an OP_NOP
inline constexpr std::uint8_t QxMagic0 = 0x51;          // 'Q'
inline constexpr std::uint8_t QxMagic1 = 0x58;          // 'X'
inline constexpr int QxMinPacket = 5;
inline constexpr int QxMaxPacket = 2048;

enum QxOpcode : std::uint8_t {
    OP_DISCOVER = 0,
    OP_ATTACH = 1,
    OP_DETACH = 2,
    OP_ACK = 3,
    OP_NOP = 4,
    OP_UPLOAD = 5,
    OP_DOWNLOAD = 6,
    OP_CALCCRC32 = 7,
    OP_FLASHERASE = 8,
    OP_FLASHCOPY = 9,
    OP_FLASHLOCK = 10,
    OP_PROGRESS = 14,
};

// Fixed packet lengths (header, operands and checksum byte).
inline constexpr int QxLenDiscover = 19;  // minimum
inline constexpr int QxLenAttach = 24;
inline constexpr int QxLenDetach = 7;     // minimum
inline constexpr int QxLenAck = 11;
inline constexpr int QxLenNop = 7;
inline constexpr int QxLenUploadHeader = 15; // plus the data bytes
inline constexpr int QxLenDownload = 15;
inline constexpr int QxLenCalcCrc32 = 15;
inline constexpr int QxLenFlashErase = 15;
inline constexpr int QxLenFlashCopy = 19;
inline constexpr int QxLenFlashLock = 16;
inline constexpr int QxLenProgress = 11;  // minimum

// Second-stage loader's HTTP server.
inline constexpr std::uint16_t HttpPort = 80;

// Loader configuration block (DCA) and the text it replaces in a loader.
inline constexpr char DcaMarker[] = "<-- hardcoded DCA goes here";
inline constexpr int DcaMarkerLength = 27;
inline constexpr int DcaLength = 16;

// Size of the loader buffer: loader and trailer together never exceed it.
inline constexpr int LoaderBufferSize = 655360;

} // namespace zt
