#include "qxtest/QxFraming.h"

#include "common/DebugLog.h"

#include <cstring>

namespace zt {

std::uint8_t qxtest_byte(std::uint32_t value, int n)
{
    if (n < 1 || n > 4)
        return 0;
    return std::uint8_t(value >> (8 * (n - 1)));
}

int QxReadBe16(const std::uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

std::uint32_t QxReadBe32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
           | std::uint32_t(p[3]);
}

void QxWriteBe32(std::uint8_t* p, std::uint32_t value)
{
    p[0] = qxtest_byte(value, 4);
    p[1] = qxtest_byte(value, 3);
    p[2] = qxtest_byte(value, 2);
    p[3] = qxtest_byte(value, 1);
}

std::uint8_t qxtest_checksum(const std::uint8_t* packet)
{
    const int length = QxReadBe16(packet + 2);
    std::uint8_t x = 0;
    for (int i = 0; i < length; ++i)
        x ^= packet[i];
    return x;
}

bool QxPacketBegin(std::uint8_t* buffer, int size, long long length, std::uint8_t opcode)
{
    if (!buffer)
        return false;
    if (length > size || length > QxMaxPacket) {
        if (size >= 4)
            std::memset(buffer, 0, 4);
        return false;
    }
    buffer[0] = QxMagic0;
    buffer[1] = QxMagic1;
    buffer[2] = std::uint8_t(length >> 8);
    buffer[3] = std::uint8_t(length);
    buffer[4] = opcode;
    return true;
}

int QxPacketFinish(std::uint8_t* buffer, int length)
{
    buffer[length - 1] = 0;
    buffer[length - 1] = qxtest_checksum(buffer);
    return length;
}

// ---------------------------------------------------------------- builders

int qxtest_build_attach(qx_context& c, std::uint8_t* buffer, int size)
{
    if (!QxPacketBegin(buffer, size, QxLenAttach, OP_ATTACH))
        return 0;
    c.tx_seq = 0;
    c.acked_seq = 255;
    c.rx_expected = 0;
    buffer[5] = 0;
    const auto baud = std::uint32_t(c.baud);
    buffer[6] = qxtest_byte(baud, 3);
    buffer[7] = qxtest_byte(baud, 2);
    buffer[8] = qxtest_byte(baud, 1);
    std::memcpy(buffer + 9, c.mac, 6);
    std::memcpy(buffer + 15, c.box_ip, 4);
    std::memcpy(buffer + 19, c.pc_ip, 4);
    return QxPacketFinish(buffer, QxLenAttach);
}

int qxtest_build_nop(qx_context& c, std::uint8_t* buffer, int size)
{
    if (!QxPacketBegin(buffer, size, QxLenNop, OP_NOP))
        return 0;
    buffer[5] = ++c.tx_seq;
    return QxPacketFinish(buffer, QxLenNop);
}

int qxtest_build_upload_ahead(std::uint8_t* buffer, int size, std::uint32_t address, std::uint32_t count,
                              const std::uint8_t* data)
{
    const long long length = QxLenUploadHeader + (long long)count;
    if ((count > 0 && !data) || !QxPacketBegin(buffer, size, length, OP_UPLOAD)) {
        if (buffer && size >= 4)
            std::memset(buffer, 0, 4);
        return 0;
    }
    buffer[5] = 0;
    QxWriteBe32(buffer + 6, address);
    QxWriteBe32(buffer + 10, count);
    if (count > 0)
        std::memcpy(buffer + 14, data, count);
    return QxPacketFinish(buffer, int(length));
}

void qxtest_take_sequence(qx_context& c, std::uint8_t* packet)
{
    const int length = QxReadBe16(packet + 2);
    if (length < 7)
        return; // no room for a sequence number: an empty header, never sent
    const std::uint8_t before = packet[5];
    packet[5] = ++c.tx_seq;
    packet[length - 1] ^= std::uint8_t(before ^ packet[5]);
}

int qxtest_build_upload(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                        std::uint32_t count, const std::uint8_t* data)
{
    const int length = qxtest_build_upload_ahead(buffer, size, address, count, data);
    if (length > 0)
        qxtest_take_sequence(c, buffer);
    return length;
}

namespace {

int BuildAddressLength(qx_context& c, std::uint8_t* buffer, int size, std::uint8_t opcode,
                       std::uint32_t address, std::uint32_t length)
{
    if (!QxPacketBegin(buffer, size, QxLenDownload, opcode))
        return 0;
    buffer[5] = ++c.tx_seq;
    QxWriteBe32(buffer + 6, address);
    QxWriteBe32(buffer + 10, length);
    return QxPacketFinish(buffer, QxLenDownload);
}

} // namespace

int qxtest_build_download(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                          std::uint32_t length)
{
    return BuildAddressLength(c, buffer, size, OP_DOWNLOAD, address, length);
}

int qxtest_build_calccrc32(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                           std::uint32_t length)
{
    return BuildAddressLength(c, buffer, size, OP_CALCCRC32, address, length);
}

int qxtest_build_flasherase(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                            std::uint32_t length)
{
    return BuildAddressLength(c, buffer, size, OP_FLASHERASE, address, length);
}

int qxtest_build_flashcopy(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t flashAddress,
                           std::uint32_t sourceAddress, std::uint32_t length)
{
    if (!QxPacketBegin(buffer, size, QxLenFlashCopy, OP_FLASHCOPY))
        return 0;
    buffer[5] = ++c.tx_seq;
    QxWriteBe32(buffer + 6, flashAddress);
    QxWriteBe32(buffer + 10, sourceAddress);
    QxWriteBe32(buffer + 14, length);
    return QxPacketFinish(buffer, QxLenFlashCopy);
}

int qxtest_build_flashlock(qx_context& c, std::uint8_t* buffer, int size, int mode,
                           std::uint32_t address, std::uint32_t length)
{
    if (!QxPacketBegin(buffer, size, QxLenFlashLock, OP_FLASHLOCK))
        return 0;
    buffer[5] = ++c.tx_seq;
    buffer[6] = std::uint8_t(mode);
    QxWriteBe32(buffer + 7, address);
    QxWriteBe32(buffer + 11, length);
    return QxPacketFinish(buffer, QxLenFlashLock);
}

int qxtest_build_ack(qx_context& c, std::uint8_t* buffer, int size, std::uint8_t sequence,
                     std::int32_t result)
{
    if (!QxPacketBegin(buffer, size, QxLenAck, OP_ACK))
        return 0;
    buffer[5] = sequence;
    QxWriteBe32(buffer + 6, std::uint32_t(result));
    return QxPacketFinish(buffer, QxLenAck);
}

// ----------------------------------------------------------------- framer

QxFrameStep qxtest_frame_byte(qx_context& c, std::uint8_t byte, std::int64_t nowMs)
{
    if (c.rx_pos > 0 && nowMs - c.rx_started > QxFrameGapMs)
        c.rx_pos = 0;
    if (c.rx_pos < 0 || c.rx_pos >= QxRxBufferSize)
        c.rx_pos = 0;

    c.rx_buf[c.rx_pos++] = byte;

    if (c.rx_pos == 1) {
        if (byte != QxMagic0)
            c.rx_pos = 0;
        else
            c.rx_started = nowMs;
    }
    if (c.rx_pos == 2 && byte != QxMagic1)
        c.rx_pos = 0;
    if (c.rx_pos == 3 && byte >= 0x20) {
        DebugLog(1, QStringLiteral("server: ignoring packet, >= 0x2000 bytes."));
        c.rx_pos = 0;
    }

    QxFrameStep step;
    step.outcome = c.rx_pos > 0 ? 1 : 0;

    if (c.rx_pos > QxMaxPacket) {
        DebugLog(1, QStringLiteral("server: ignoring oversized packet"));
        c.rx_pos = 0;
    }
    if (c.rx_pos == 0 && DebugLevel >= 2)
        DebugLog(2, QString(QLatin1Char(char(byte))), false);

    if (c.rx_pos > 4) {
        const int length = QxReadBe16(c.rx_buf + 2);
        if (c.rx_pos > length) {
            c.rx_pos = 0;
        } else if (c.rx_pos == length) {
            c.rx_pos = 0;
            step.outcome = -1;
            step.packet = c.rx_buf;
            step.length = length;
        }
    }
    return step;
}

} // namespace zt
