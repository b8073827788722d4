// The qxtest service protocol.
//
// Everything runs on the window thread.  Waits poll input, and input
// processing dispatches the box's packets, so handlers are re-entered from
// inside their own waits (a DISCOVER runs the whole attach inside its own
// dispatch).  The serial frame handed over lives in rx_buf, which is free for
// the next frame as soon as it is handed over: dispatch works on its own copy
// of the packet.
#include "qxtest/qxtest.h"

#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "common/Format.h"
#include "locale/mylocales.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace zt {

namespace {

constexpr int RingLast = QxSerialRingSize - 1; // positions 0 .. 20480
constexpr std::int64_t FrameGapMs = 500;
constexpr int ProgressStep = 10240;
constexpr std::uint8_t NetMac[6] = {0x02, 0x5A, 0x7E, 0x00, 0x00, 0xFF};
constexpr int AttachTimeoutS = 4;
constexpr int PingAttempts = 5;
constexpr int PingTimeoutMs = 500;
constexpr int PingFastFailCapS = 5;

int ReadBe16(const std::uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

std::uint32_t ReadBe32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
           | std::uint32_t(p[3]);
}

void WriteBe32(std::uint8_t* p, std::uint32_t value)
{
    p[0] = qxtest_byte(value, 4);
    p[1] = qxtest_byte(value, 3);
    p[2] = qxtest_byte(value, 2);
    p[3] = qxtest_byte(value, 1);
}

QString Hex2(std::uint8_t b)
{
    return QString::number(b, 16).toUpper().rightJustified(2, u'0');
}

// The bytes of a packet as traced: two hex digits and a blank each.
QString Dump(const std::uint8_t* packet, int length)
{
    QString dump;
    for (int i = 0; i < length; ++i)
        dump += Hex2(packet[i]) + u' ';
    return dump;
}

QString Dotted(const std::uint8_t ip[4])
{
    return QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]);
}

bool Connected(const qx_context& c)
{
    return c.host && c.host->qxConnected();
}

// Starts a packet of `length` bytes.  A packet that does not fit the buffer
// (or the protocol's maximum) is not written: the buffer gets an empty header
// (length 0), which qxtest_request refuses.
bool Begin(std::uint8_t* buffer, int size, long long length, std::uint8_t opcode)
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

int Finish(std::uint8_t* buffer, int length)
{
    buffer[length - 1] = 0;
    buffer[length - 1] = qxtest_checksum(buffer);
    return length;
}

// Fixed part of a packet from the box: header, sequence and the operands the
// handler reads.
int MinimumLength(std::uint8_t opcode)
{
    switch (opcode) {
    case OP_DISCOVER:
        return QxLenDiscover;
    case OP_ACK:
        return QxLenAck;
    case OP_UPLOAD:
        return QxLenUploadHeader;
    case OP_PROGRESS:
        return QxLenProgress;
    default:
        return 6; // header and sequence number
    }
}

// One step of input.  True when it took a serial packet or read a datagram,
// so that more input may already be waiting.
bool PollOnce(qx_context& c)
{
    if (c.host)
        c.host->qxProcessMessages();

    while (c.ser_pending) {
        std::uint8_t b = 0;
        if (!qxtest_serial_take(c, b))
            break;
        if (qxtest_parse_byte(c, b) == -1)
            return true; // at most one serial packet per poll
    }

    if (!c.udp_on || !c.host)
        return false;
    std::uint8_t datagram[QxMaxPacket];
    std::uint32_t sender = 0;
    int n = c.host->qxUdpRecv(datagram, int(sizeof datagram), sender);
    if (n <= 0)
        return false;
    n = std::min(n, QxMaxPacket);
    if (sender != c.host->qxUdpRemoteAddress())
        return true;
    if (n < QxMinPacket)
        return true;
    const int length = ReadBe16(datagram + 2);
    if (length < QxMinPacket || length > n)
        return true;
    qxtest_receive_packet(c, datagram, 1);
    return true;
}

void ProcessDiscover(qx_context& c, const std::uint8_t* p)
{
    c.baud = (p[5] << 16) | (p[6] << 8) | p[7];
    std::memcpy(c.mac, p + 8, 6);
    std::memcpy(c.box_ip, p + 14, 4);
    DebugLog(1, QStringLiteral("server: got discover packet, ip ") + Dotted(c.box_ip)
                    + QStringLiteral(", baud ") + QString::number(c.baud));
    if (c.link_state == 0 && c.attach_allowed == 1)
        qxtest_attach(c);
}

// Download data: stored only when the block lies within dl_buffer and within
// the packet; otherwise nothing is stored or shown and the answer is -1.
std::int32_t ProcessData(qx_context& c, const std::uint8_t* p, int length)
{
    const std::uint32_t address = ReadBe32(p + 6);
    const std::uint32_t count = ReadBe32(p + 10);
    const auto offset = std::int32_t(address - std::uint32_t(c.dl_base));
    const long long limit
        = std::min<long long>(std::max<std::int32_t>(c.dl_size, 0), (long long)c.dl_buffer.size());
    if (offset < 0 || (long long)offset + count > limit
        || (long long)count > (long long)length - QxLenUploadHeader) {
        DebugLog(1, QStringLiteral("server: download data outside the buffer, not stored"));
        return -1;
    }
    if (offset % ProgressStep == 0 && c.host) {
        c.host->qxSetProgress(offset);
        c.host->qxSetBytesPanel(Format(QStringLiteral(" Bytes=%d"), {offset}));
    }
    if (count > 0)
        std::memcpy(c.dl_buffer.data() + offset, p + 14, count);
    return 0;
}

void ProcessProgress(qx_context& c, const std::uint8_t* p)
{
    if (!c.host)
        return;
    c.host->qxSetProgress(std::int32_t(ReadBe32(p + 6)));
    c.host->qxRepaint();
}

void SetStatus(qx_context& c, int number, const char* text)
{
    c.host->qxSetStatus(Translate(number, QString::fromUtf8(text)));
}

// The attach gave up: a later announcement may attach again.
void AttachAborted(qx_context& c, int number, const char* text)
{
    SetStatus(c, number, text);
    c.attach_allowed = 1;
    c.tx_seq = 0;
    c.rx_expected = 0;
    c.acked_seq = 0;
    c.host->qxDisablePing();
}

// Waits for the box's network interface: up to five counted attempts;
// attempts that fail fast do not count until the time cap has passed.
void WaitForBoxPing(qx_context& c)
{
    const QString address = c.host->qxBoxIPText();
    const std::int64_t start = NowMs();
    int counted = 0;
    while (counted < PingAttempts) {
        const std::int64_t attemptStart = NowMs();
        if (c.host->qxPing(address, PingTimeoutMs))
            return;
        if (NowMs() - attemptStart >= PingTimeoutMs) {
            ++counted;
            continue;
        }
        if ((NowMs() - start) / 1000 > PingFastFailCapS)
            return;
        SleepMs(1);
    }
}

bool NopCheck(qx_context& c)
{
    std::uint8_t packet[QxLenNop];
    qxtest_build_nop(c, packet, int(sizeof packet));
    return qxtest_request(c, packet, int(sizeof packet), -1) == std::int32_t(QxNopAnswer);
}

} // namespace

// ---------------------------------------------------------------- context

void qxtest_zero(qx_context& c)
{
    QxHost* host = c.host;
    c = qx_context{};
    c.host = host;
}

void qxtest_reset(qx_context& c)
{
    std::memset(c.box_ip, 0, sizeof c.box_ip);
    c.device = 0;
    c.baud = SerialBaud;
    c.rx_pos = 0;
    std::memset(c.rx_buf, 0, sizeof c.rx_buf);
    c.udp_on = false;
    c.tx_seq = 0;
    c.rx_expected = 0;
    c.acked_seq = 0;
    c.link_state = 0;
    c.result = 0;
    c.acked_result = 0;
    c.timeout_s = 1;
    c.processing = 0;
    c.attach_allowed = 1;
    c.use_net = 0;
    c.ser_write = 0;
    c.ser_read = -1;
    c.ser_pending = false;
    c.try_other_device = false;
    c.ping_ok = false;
}

void qxtest_flush(qx_context& c)
{
    std::uint8_t b = 0;
    while (qxtest_serial_take(c, b)) {
    }
}

void qxtest_touch(qx_context& c)
{
    c.last_activity = NowMs();
}

// ------------------------------------------------------------ serial queue

void qxtest_serial_put(qx_context& c, const std::uint8_t* bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        if (c.ser_write < 0 || c.ser_write > RingLast)
            c.ser_write = 0;
        // The position of the last byte taken; before the first take that is
        // the position in front of 0.
        const int lastTaken = c.ser_read < 0 ? RingLast : c.ser_read;
        if (c.ser_write == lastTaken)
            DebugLog(1, Format(QStringLiteral("PANIC, SER BUFFER OVERFLOW %d!"), {c.ser_write}));
        c.ser_ring[c.ser_write] = bytes[i];
        c.ser_write = c.ser_write == RingLast ? 0 : c.ser_write + 1;
    }
    c.ser_pending = true;
    if (!c.host || !c.host->qxSignalEvent())
        DebugLog(1, QStringLiteral("Error setting qxhandle event for udp data"));
}

bool qxtest_serial_take(qx_context& c, std::uint8_t& out)
{
    int p = c.ser_read + 1;
    if (p < 0 || p > RingLast)
        p = 0;
    if (p == c.ser_write) {
        c.ser_pending = false;
        return false;
    }
    out = c.ser_ring[p];
    c.ser_read = p;
    return true;
}

// ----------------------------------------------------------------- framing

int qxtest_parse_byte(qx_context& c, std::uint8_t byte)
{
    if (c.rx_pos > 0 && NowMs() - c.rx_started > FrameGapMs)
        c.rx_pos = 0;
    if (c.rx_pos < 0 || c.rx_pos >= QxRxBufferSize)
        c.rx_pos = 0;

    c.rx_buf[c.rx_pos++] = byte;

    if (c.rx_pos == 1) {
        if (byte != QxMagic0)
            c.rx_pos = 0;
        else
            c.rx_started = NowMs();
    }
    if (c.rx_pos == 2 && byte != QxMagic1)
        c.rx_pos = 0;
    if (c.rx_pos == 3 && byte >= 0x20) {
        DebugLog(1, QStringLiteral("server: ignoring packet, >= 0x2000 bytes."));
        c.rx_pos = 0;
    }

    int outcome = c.rx_pos > 0 ? 1 : 0;

    if (c.rx_pos > QxMaxPacket) {
        DebugLog(1, QStringLiteral("server: ignoring oversized packet"));
        c.rx_pos = 0;
    }
    if (c.rx_pos == 0 && DebugLevel >= 2)
        DebugLog(2, QString(QLatin1Char(char(byte))), false);

    if (c.rx_pos > 4) {
        const int length = ReadBe16(c.rx_buf + 2);
        if (c.rx_pos > length) {
            c.rx_pos = 0;
        } else if (c.rx_pos == length) {
            c.rx_pos = 0;
            qxtest_receive_packet(c, c.rx_buf, 0);
            outcome = -1;
        }
    }
    return outcome;
}

void qxtest_receive_packet(qx_context& c, const std::uint8_t* packet, int transport)
{
    if (!packet)
        return;
    if (packet[0] != QxMagic0 || packet[1] != QxMagic1)
        DebugLog(3, QStringLiteral("server: wrong header"));
    const int length = ReadBe16(packet + 2);
    if (length < QxMinPacket || length > QxMaxPacket)
        return;

    if (DebugLevel >= 3) {
        DebugLog(3, QStringLiteral("server: REC (") + QString::number(transport) + QStringLiteral(") "),
                 false);
        if (length < 20)
            DebugLog(3, Dump(packet, length), false);
        DebugLog(3, QString());
    }

    if (qxtest_checksum(packet) != 0) {
        DebugLog(3, QStringLiteral("checksum error"));
        return;
    }
    qxtest_dispatch(c, packet, length, transport);
}

void qxtest_poll(qx_context& c)
{
    PollOnce(c);
}

void qxtest_send(qx_context& c, const std::uint8_t* packet, int transport)
{
    if (c.link_state == -1 || !Connected(c) || !packet)
        return;
    if (transport == -1)
        transport = c.device;
    const int length = ReadBe16(packet + 2);

    if (DebugLevel >= 4) {
        DebugLog(4,
                 QStringLiteral("server: send packet (") + QString::number(transport)
                     + QStringLiteral(") len: ") + QString::number(length) + QStringLiteral(", seq 0x")
                     + QString::number(packet[5], 16).toUpper() + QStringLiteral(" : "),
                 false);
        if (length < 30)
            DebugLog(4, Dump(packet, length), false);
        DebugLog(4, QString());
    }

    if (transport == 0) {
        int written = 0;
        try {
            written = c.host->qxSerialWrite(packet, length);
        } catch (const std::exception&) {
            written = 0; // the port's errors are swallowed; the retries cover the loss
        }
        if (written < length)
            DebugLog(1, QStringLiteral("COM - not all bytes written!"));
    } else {
        c.host->qxUdpSend(packet, length);
    }
}

std::uint8_t qxtest_checksum(const std::uint8_t* packet)
{
    const int length = ReadBe16(packet + 2);
    std::uint8_t x = 0;
    for (int i = 0; i < length; ++i)
        x ^= packet[i];
    return x;
}

std::uint8_t qxtest_byte(std::uint32_t value, int n)
{
    if (n < 1 || n > 4)
        return 0;
    return std::uint8_t(value >> (8 * (n - 1)));
}

// ---------------------------------------------------------------- builders

int qxtest_build_attach(qx_context& c, std::uint8_t* buffer, int size)
{
    if (!Begin(buffer, size, QxLenAttach, OP_ATTACH))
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
    return Finish(buffer, QxLenAttach);
}

int qxtest_build_nop(qx_context& c, std::uint8_t* buffer, int size)
{
    if (!Begin(buffer, size, QxLenNop, OP_NOP))
        return 0;
    buffer[5] = ++c.tx_seq;
    return Finish(buffer, QxLenNop);
}

int qxtest_build_upload(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                        std::uint32_t count, const std::uint8_t* data)
{
    const long long length = QxLenUploadHeader + (long long)count;
    if ((count > 0 && !data) || !Begin(buffer, size, length, OP_UPLOAD)) {
        if (buffer && size >= 4)
            std::memset(buffer, 0, 4);
        return 0;
    }
    buffer[5] = ++c.tx_seq;
    WriteBe32(buffer + 6, address);
    WriteBe32(buffer + 10, count);
    if (count > 0)
        std::memcpy(buffer + 14, data, count);
    return Finish(buffer, int(length));
}

namespace {
int BuildAddressLength(qx_context& c, std::uint8_t* buffer, int size, std::uint8_t opcode,
                       std::uint32_t address, std::uint32_t length)
{
    if (!Begin(buffer, size, QxLenDownload, opcode))
        return 0;
    buffer[5] = ++c.tx_seq;
    WriteBe32(buffer + 6, address);
    WriteBe32(buffer + 10, length);
    return Finish(buffer, QxLenDownload);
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
    if (!Begin(buffer, size, QxLenFlashCopy, OP_FLASHCOPY))
        return 0;
    buffer[5] = ++c.tx_seq;
    WriteBe32(buffer + 6, flashAddress);
    WriteBe32(buffer + 10, sourceAddress);
    WriteBe32(buffer + 14, length);
    return Finish(buffer, QxLenFlashCopy);
}

int qxtest_build_flashlock(qx_context& c, std::uint8_t* buffer, int size, int mode,
                           std::uint32_t address, std::uint32_t length)
{
    if (!Begin(buffer, size, QxLenFlashLock, OP_FLASHLOCK))
        return 0;
    buffer[5] = ++c.tx_seq;
    buffer[6] = std::uint8_t(mode);
    WriteBe32(buffer + 7, address);
    WriteBe32(buffer + 11, length);
    return Finish(buffer, QxLenFlashLock);
}

int qxtest_build_ack(qx_context& c, std::uint8_t* buffer, int size, std::uint8_t sequence,
                     std::int32_t result)
{
    if (!Begin(buffer, size, QxLenAck, OP_ACK))
        return 0;
    buffer[5] = sequence;
    WriteBe32(buffer + 6, std::uint32_t(result));
    return Finish(buffer, QxLenAck);
}

// ------------------------------------------------------------------ engine

std::int32_t qxtest_request(qx_context& c, std::uint8_t* packet, int size, int transport)
{
    // A packet its builder could not write (or one longer than its buffer)
    // is never sent.
    const int length = packet && size >= 4 ? ReadBe16(packet + 2) : 0;
    if (length < QxMinPacket || length > size || length > QxMaxPacket)
        return -1;

    bool exhausted = false;
    c.retries = 0;
    for (;;) {
        if (c.retries > 0)
            DebugLog(1, Format(QStringLiteral("server: retry  %d"), {c.retries}));
        if (c.udp_on && c.retries > 3 && c.try_other_device) {
            DebugLog(1, QStringLiteral("server: trying other device"));
            c.device = c.device == 0 ? 1 : 0;
            transport = c.device;
        }
        ++c.retries;
        if (c.retries >= 8) {
            exhausted = true;
            break;
        }
        qxtest_send(c, packet, transport);
        const int acked = qxtest_wait_ack(c);
        if (!Connected(c))
            return -1;
        if (acked)
            break;
    }
    if (exhausted) {
        DebugLog(1, QStringLiteral("timeout resending packets.."));
        return -1;
    }
    return c.acked_result;
}

int qxtest_wait_ack(qx_context& c)
{
    if (c.link_state == -1) {
        c.result = -1;
        c.acked_result = -1;
        return -1;
    }
    c.last_activity = NowMs();
    while (c.tx_seq != c.acked_seq) {
        const bool more = PollOnce(c);
        if ((NowMs() - c.last_activity) / 1000 >= c.timeout_s || !Connected(c))
            break;
        // Sleep only when nothing is left to read: the event wakes the wait
        // as soon as new input arrives.
        if (c.tx_seq != c.acked_seq && !more && !c.ser_pending)
            c.host->qxWaitEvent(10);
    }
    return c.tx_seq == c.acked_seq ? -1 : 0;
}

void qxtest_dispatch(qx_context& c, const std::uint8_t* packet, int size, int transport)
{
    if (!packet || size < QxMinPacket)
        return;
    const int length = std::min({ReadBe16(packet + 2), size, QxMaxPacket});
    if (length < QxMinPacket)
        return;
    // Nested polls reuse the buffer the packet came in: work on a copy.
    std::uint8_t p[QxMaxPacket];
    std::memcpy(p, packet, std::size_t(length));

    const std::uint8_t opcode = p[4];
    if (DebugLevel >= 2)
        DebugLog(2, QStringLiteral("server: received packet with OpCode ") + QString::number(opcode));
    if (length < MinimumLength(opcode)) {
        DebugLog(3, QStringLiteral("server: packet too short for its OpCode, dropped"));
        return;
    }

    const bool discover = opcode == OP_DISCOVER;
    const std::uint8_t sequence = discover ? 0 : p[5];
    bool inOrder = true;
    if (!discover) {
        c.last_activity = NowMs();
        c.retries = 0;
        if (opcode == OP_ACK) {
            c.acked_seq = sequence;
            c.result = std::int32_t(ReadBe32(p + 6));
            c.acked_result = c.result;
            return;
        }
        inOrder = sequence == c.rx_expected;
    }
    if (opcode == OP_ATTACH) {
        inOrder = true;
        c.tx_seq = 0;
    }

    if (inOrder) {
        if (!discover) {
            c.rx_expected = std::uint8_t(sequence + 1);
            if (c.processing == 1) {
                DebugLog(1, QStringLiteral("server: fatal error, already processing (should: ")
                                + QString::number(opcode) + u')');
                DebugLog(1, QString());
            }
            c.processing = 1;
        }
        try {
            switch (opcode) {
            case OP_DISCOVER:
                ProcessDiscover(c, p);
                c.result = 0;
                break;
            case OP_ATTACH:
                c.result = -1;
                break;
            case OP_DETACH:
                c.link_state = 0;
                c.result = 0;
                break;
            case OP_NOP:
                c.result = std::int32_t(QxNopAnswer);
                break;
            case OP_UPLOAD:
                c.result = ProcessData(c, p, length);
                break;
            case OP_DOWNLOAD:
                DebugLog(1, QStringLiteral("server: process qxtest_process_download"));
                break;
            case OP_CALCCRC32:
                DebugLog(1, QStringLiteral("server: process qxtest_process_calccrc32"));
                break;
            case OP_PROGRESS:
                ProcessProgress(c, p);
                c.result = 0;
                break;
            default:
                DebugLog(1, QStringLiteral("unknown packet, type ") + QString::number(opcode));
                c.result = -1;
                break;
            }
        } catch (...) {
            if (!discover)
                c.processing = 0;
            throw;
        }
        if (!discover)
            c.processing = 0;
    } else {
        DebugLog(1, QStringLiteral("server: wrong sequence.. (mine is ") + QString::number(c.rx_expected)
                        + QStringLiteral(", remote says ") + QString::number(sequence) + u')');
    }

    if (discover)
        return;
    std::uint8_t ack[QxLenAck];
    const std::uint8_t ackSequence = c.processing == 1 ? std::uint8_t(sequence - 1) : sequence;
    qxtest_build_ack(c, ack, int(sizeof ack), ackSequence, c.result);
    qxtest_send(c, ack, transport);
}

// ------------------------------------------------------------------ attach

void qxtest_attach(qx_context& c)
{
    if (!c.host)
        return;
    QxHost& host = *c.host;

    c.attach_allowed = 0;
    if (!c.udp_on && !c.use_net)
        qxtest_net_settings(c);
    c.baud = SerialBaud;
    c.timeout_s = AttachTimeoutS;
    c.try_other_device = true;

    std::uint8_t packet[QxLenAttach];
    qxtest_build_attach(c, packet, int(sizeof packet));
    const std::int32_t answer = qxtest_request(c, packet, int(sizeof packet), -1);
    if (answer != 0) {
        c.timeout_s = 1;
        DebugLog(1, QStringLiteral("attach failed!"));
        AttachAborted(c, 60, "Box doesn't answer, attach aborted!");
        return;
    }

    c.timeout_s = 1;
    SetStatus(c, 34, "attached box, wating for 2nd acknowledge");
    host.qxRepaint();
    DebugLog(1, QStringLiteral("server: ATTACHED box!, temporary, ip ") + Dotted(c.box_ip)
                    + QStringLiteral(", baud ") + QString::number(c.baud));

    if (c.use_net == 1 && c.box_ip[0] != 0)
        c.udp_on = true;
    if (c.udp_on)
        c.device = 1;
    c.rx_expected = 1;
    c.link_state = 1;

    if (c.udp_on) {
        WaitForBoxPing(c);
        if (!host.qxUdpOpen()) {
            DebugLog(1, QStringLiteral("bind failed!"));
            AttachAborted(c, 9999, "Unable to bind UDP port, attach aborted!");
            return;
        }
    }

    host.qxProcessMessages();
    qxtest_flush(c);
    c.ping_ok = NopCheck(c);
    if (!c.ping_ok) {
        host.qxProcessMessages();
        qxtest_flush(c);
        SleepMs(10);
        c.ping_ok = NopCheck(c);
    }

    if (c.ping_ok) {
        DebugLog(0, TimedLine(Translate(11, QStringLiteral("Ping result: OK, box is alive and speaking to us ;-)"))));
        SetStatus(c, 61, "Box attached and ready");
        host.qxEnableButtons(true);
        c.try_other_device = false;
    } else {
        DebugLog(0, TimedLine(Translate(12, QStringLiteral("Ping result: NOT OK!!!"))));
        SetStatus(c, 60, "Box doesn't answer, attach aborted!");
        c.link_state = 0;
        host.qxEnableButtons(true);
    }
}

void qxtest_net_settings(qx_context& c)
{
    std::memcpy(c.mac, NetMac, sizeof NetMac);
    if (c.host && c.host->qxUseNet()) {
        const QString boxIp = c.host->qxBoxIPText();
        qxtest_parse_ip(boxIp, c.box_ip);
        qxtest_parse_ip(c.host->qxPcIPText(), c.pc_ip);
        c.use_net = 1;
        c.host->qxUdpConfigure(boxIp, QxUdpPort, QxUdpPort);
    } else {
        qxtest_parse_ip(QString(), c.box_ip);
        qxtest_parse_ip(QString(), c.pc_ip);
        c.use_net = 0;
    }
}

int qxtest_parse_ip(const QString& text, std::uint8_t target[4])
{
    QString rest = text;
    for (int i = 0; i < 4; ++i) {
        if (rest.isEmpty())
            return -1;
        const int dot = rest.indexOf(u'.');
        const QString part = dot < 0 ? rest : rest.left(dot);
        target[i] = std::uint8_t(StrToInt(part) & 0xFF);
        if (i == 3)
            break; // anything after a fourth "." is ignored
        if (dot < 0)
            return -1; // fewer than four parts
        rest = rest.mid(dot + 1);
    }
    return 0;
}

} // namespace zt
