// The protocol's state record, the serial receive queue, receiving and
// sending packets on the two transports, and the poll every wait runs.
#include "qxtest/QxInternal.h"

#include "common/BoxConstants.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Format.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace zt {

namespace {

constexpr int RingLast = QxSerialRingSize - 1;

QString Hex2(std::uint8_t b)
{
    return QString::number(b, 16).toUpper().rightJustified(2, u'0');
}

// One datagram from the socket, or false when none is waiting.  Only the
// box's own address and port count: anything else on the segment could
// otherwise answer for a dead box.
bool ReceiveDatagram(qx_context& c, std::uint8_t (&datagram)[QxMaxPacket], int& length, bool& fromBox)
{
    Ipv4Address sender;
    std::uint16_t senderPort = 0;
    const int n = c.link->udpReceive(datagram, int(sizeof datagram), sender, senderPort);
    if (n <= 0)
        return false;
    length = std::min(n, QxMaxPacket);
    fromBox = sender == c.link->udpRemote() && senderPort == QxUdpPort;
    return true;
}

} // namespace

namespace qxdetail {

bool Connected(const qx_context& c)
{
    return c.link && c.link->connected();
}

bool SerialLineLost(const qx_context& c)
{
    return c.link && !c.udp_on && c.link->serialLost();
}

QString Dotted(const std::uint8_t ip[4])
{
    return Ipv4Address::FromOctets(ip).toString();
}

QString Dump(const std::uint8_t* packet, int length)
{
    QString dump;
    for (int i = 0; i < length; ++i)
        dump += Hex2(packet[i]) + u' ';
    return dump;
}

bool PollOnce(qx_context& c)
{
    // An answer that is already here is taken first: the event pass that
    // is due runs in the next poll, once the request that follows it is on
    // its way, not between the answer and that request.
    if (c.link && !(c.udp_on && c.link->udpAnswerWaiting()))
        c.link->processMessages();

    while (c.ser_pending) {
        std::uint8_t b = 0;
        if (!qxtest_serial_take(c, b))
            break;
        if (qxtest_parse_byte(c, b) == -1)
            return true; // at most one serial packet per poll
    }

    // A receive that is known to find nothing is left out: the wait that
    // follows sees the datagram come.
    if (!c.udp_on || !c.link || !c.link->udpReadable())
        return false;
    std::uint8_t datagram[QxMaxPacket];
    int n = 0;
    bool fromBox = false;
    if (!ReceiveDatagram(c, datagram, n, fromBox))
        return false;
    if (!fromBox || n < QxMinPacket)
        return true;
    const int length = QxReadBe16(datagram + 2);
    if (length < QxMinPacket || length > n)
        return true;
    qxtest_receive_packet(c, datagram, QxUdp);
    return true;
}

} // namespace qxdetail

using namespace qxdetail;

std::int64_t qxtest_now(const qx_context& c)
{
    return c.clock ? c.clock() : NowMs();
}

// ---------------------------------------------------------------- context

void qxtest_zero(qx_context& c)
{
    QxLink* link = c.link;
    QxView* view = c.view;
    std::function<std::int64_t()> clock = std::move(c.clock);
    QxNetSettings net = std::move(c.net);
    c = qx_context{};
    c.link = link;
    c.view = view;
    c.clock = std::move(clock);
    c.net = std::move(net);
}

void qxtest_reset(qx_context& c)
{
    std::memset(c.box_ip, 0, sizeof c.box_ip);
    c.device = QxSerial;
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
    c.timeout_s = QxDefaultTimeoutS;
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
    if (!c.udp_on || !c.link)
        return;
    std::uint8_t datagram[QxMaxPacket];
    int n = 0;
    bool fromBox = false;
    while (ReceiveDatagram(c, datagram, n, fromBox)) {
    }
}

void qxtest_touch(qx_context& c)
{
    c.last_activity = qxtest_now(c);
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
    if (!c.link || !c.link->signalEvent())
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

// ------------------------------------------------------- receive and send

int qxtest_parse_byte(qx_context& c, std::uint8_t byte)
{
    const QxFrameStep step = qxtest_frame_byte(c, byte, qxtest_now(c));
    // rx_pos is 0 again: the next frame may be assembled in rx_buf while
    // this one is handled, so dispatch works on a copy.
    if (step.outcome == -1)
        qxtest_receive_packet(c, step.packet, QxSerial);
    return step.outcome;
}

void qxtest_receive_packet(qx_context& c, const std::uint8_t* packet, int transport)
{
    if (!packet)
        return;
    if (packet[0] != QxMagic0 || packet[1] != QxMagic1)
        DebugLog(3, QStringLiteral("server: wrong header"));
    const int length = QxReadBe16(packet + 2);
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
    if (transport == QxCurrent)
        transport = c.device;
    const int length = QxReadBe16(packet + 2);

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

    if (transport == QxSerial) {
        int written = 0;
        try {
            written = c.link->serialWrite(packet, length);
        } catch (const std::exception&) {
            written = 0; // the port's errors are swallowed; the retries cover the loss
        }
        if (written < length)
            DebugLog(1, QStringLiteral("COM - not all bytes written!"));
    } else {
        c.link->udpSend(packet, length);
    }
}

} // namespace zt
