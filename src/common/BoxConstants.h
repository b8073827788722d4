// Values the tool and the boxes' loaders must agree on.  The simulated box
// uses the same header, so a change here changes both ends.
#pragma once
#include <cstdint>

namespace zt {

// Serial console line speed.
inline constexpr int SerialBaud = 115200;

// The console dialogue with the boot monitor and the second-stage loader.
inline constexpr char ConsoleKeyword[] = "plinx";               // the tool's answer to a banner
inline constexpr char ConsoleOk[] = "ok";                       // followed by "\n" or "\r"
inline constexpr char ConsoleLoadingInstr[] = "loading instr. file"; // the monitor wants the loader
// Upload command: 'G' '4', three zero bytes, the loader size in 24 bits
// (most significant byte first).
inline constexpr std::uint8_t LoaderCommand0 = 0x47;
inline constexpr std::uint8_t LoaderCommand1 = 0x34;
inline constexpr int LoaderCommandLength = 8;
inline constexpr int LoaderChunk = 1024;                        // loader bytes per write
inline constexpr char Console2ndStage[] = "2ND STAGE";          // the second stage has started
inline constexpr char ConsoleHttpMode[] = "T";                  // switches it into HTTP mode
inline constexpr char ConsoleSerialLoop[] = "entering serial loop...";
inline constexpr char ConsoleNoCa[] = "NO CA FOUND";

// The maker's hardware address prefix, as bytes and as the MAC text of the
// ARP lookup.
inline constexpr std::uint8_t MakerMacPrefix[3] = {0x02, 0x5A, 0x7E};
inline constexpr char MakerMacPrefixText[] = "02-5A-7E";

// qxtest service protocol.
inline constexpr std::uint16_t QxUdpPort = 20824;      // local and remote
inline constexpr std::uint32_t QxNopAnswer = 0x51584F4B; // result of an OP_NOP
inline constexpr std::uint8_t QxMagic0 = 0x51;          // 'Q'
inline constexpr std::uint8_t QxMagic1 = 0x58;          // 'X'
inline constexpr int QxMinPacket = 5;
inline constexpr int QxMaxPacket = 2048;
// Hardware address the tool gives a box it attaches over the network.
inline constexpr std::uint8_t QxNetMac[6] = {0x02, 0x5A, 0x7E, 0x00, 0x00, 0xFF};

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

// Firmware images of the NOR models: a JFFS2 file system starts at an erase
// block with its node magic (0x1985, stored big-endian), and the firmware's
// own JFFS2 area starts at this offset of the image.
inline constexpr std::uint8_t Jffs2Magic0 = 0x19;
inline constexpr std::uint8_t Jffs2Magic1 = 0x85;
inline constexpr std::uint32_t Jffs2AreaOffset = 0x600000;

// Second-stage loader's HTTP server.
inline constexpr std::uint16_t HttpPort = 80;
// The flash request: its header lines (the length and the checksum in
// decimal follow the two field names), ended by a bare LF.
inline constexpr char HttpFlashRequestLine[] = "PUT /FLASH HTTP/1.1\r\n";
inline constexpr char HttpContentLengthField[] = "Content-Length: ";
inline constexpr char HttpContentTypeLine[] = "Content-Type: application/x-flash-image\r\n";
inline constexpr char HttpContentCrcField[] = "X-Content-CRC: ";
inline constexpr char HttpFieldEnd[] = "\r\n";
inline constexpr char HttpHeaderEnd[] = "\n";
// Sent over the serial line first, so that whatever the loop still holds
// is answered and out of the way.
inline constexpr char HttpDummyRequest[] = "PUT /FAKE HTTP/1.1\r\n\n";
// The box's answer ends with an empty line; it takes the body when it says
// "200 OK".
inline constexpr char HttpAnswerEnd[] = "\r\n\r\n";
inline constexpr char HttpAnswerOk[] = "200 OK";
// Its report lines while it flashes.
inline constexpr char BoxProgressMark[] = "--- 009 progress:";
inline constexpr int BoxProgressValueStart = 18;  // the mark and one blank
inline constexpr int BoxProgressValueLength = 256;
inline constexpr char BoxProgressSeparator[] = " / ";
inline constexpr int BoxProgressTotalDigits = 8;
inline constexpr char BoxActionMark[] = "***";
inline constexpr char BoxSuccessMark[] = "*** 999";
inline constexpr char BoxNoteMark[] = "+++";
inline constexpr char BoxErrorMark[] = "!!!";
// Over the serial line the box is done with a request when it is back in
// its loop.
inline constexpr char ConsoleSerialLoopEnd[] = "entering serial loop...\r";

// Loader configuration block (DCA) and the text it replaces in a loader.
inline constexpr char DcaMarker[] = "<-- hardcoded DCA goes here";
inline constexpr int DcaMarkerLength = 27;
inline constexpr int DcaLength = 16;

// Size of the loader buffer: loader and trailer together never exceed it.
inline constexpr int LoaderBufferSize = 655360;

} // namespace zt
