// The request engine (send, wait for the acknowledgement, retry, switch
// transports) and the dispatch of every packet the box sends.
#include "qxtest/QxInternal.h"

#include "common/DebugLog.h"
#include "common/Format.h"

#include <algorithm>
#include <cstring>

namespace zt {

using namespace qxdetail;

namespace {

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

void ProcessDiscover(qx_context& c, const std::uint8_t* p)
{
    c.baud = (p[5] << 16) | (p[6] << 8) | p[7];
    std::memcpy(c.mac, p + 8, 6);
    std::memcpy(c.announced_mac, p + 8, 6);
    c.mac_announced = true;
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
    const std::uint32_t address = QxReadBe32(p + 6);
    const std::uint32_t count = QxReadBe32(p + 10);
    const auto offset = std::int32_t(address - std::uint32_t(c.dl_base));
    const long long limit
        = std::min<long long>(std::max<std::int32_t>(c.dl_size, 0), (long long)c.dl_buffer.size());
    // Counted as the packet says, within what it holds.
    c.dl_received += std::min<long long>(count, std::max(length - QxLenUploadHeader, 0));
    if (c.dl_size > 0 && c.dl_received > c.dl_size) {
        if (!c.dl_overrun)
            DebugLog(0, QStringLiteral("server: the box sent more download data than the %1 bytes asked for; "
                                       "the download is stopped")
                            .arg(c.dl_size));
        c.dl_overrun = true;
        return -1;
    }
    if (offset < 0 || (long long)offset + count > limit
        || (long long)count > (long long)length - QxLenUploadHeader) {
        DebugLog(1, QStringLiteral("server: download data outside the buffer, not stored"));
        return -1;
    }
    if (offset % QxProgressStep == 0 && c.view) {
        c.view->setProgress(offset);
        c.view->setBytesPanel(Format(QStringLiteral(" Bytes=%d"), {offset}));
    }
    if (count > 0)
        std::memcpy(c.dl_buffer.data() + offset, p + 14, count);
    return 0;
}

void ProcessProgress(qx_context& c, const std::uint8_t* p)
{
    if (!c.view)
        return;
    c.view->setProgress(std::int32_t(QxReadBe32(p + 6)));
    c.view->repaint();
}

// Handles a request of the box that is in order; returns its result.
std::int32_t Handle(qx_context& c, std::uint8_t opcode, const std::uint8_t* p, int length)
{
    switch (opcode) {
    case OP_DISCOVER:
        ProcessDiscover(c, p);
        return 0;
    case OP_ATTACH:
        return -1;
    case OP_DETACH:
        c.link_state = 0;
        return 0;
    case OP_NOP:
        return std::int32_t(QxNopAnswer);
    case OP_UPLOAD:
        return ProcessData(c, p, length);
    case OP_DOWNLOAD:
        DebugLog(1, QStringLiteral("server: process qxtest_process_download"));
        return c.result;
    case OP_CALCCRC32:
        DebugLog(1, QStringLiteral("server: process qxtest_process_calccrc32"));
        return c.result;
    case OP_PROGRESS:
        ProcessProgress(c, p);
        return 0;
    default:
        DebugLog(1, QStringLiteral("unknown packet, type ") + QString::number(opcode));
        return -1;
    }
}

} // namespace

std::int32_t qxtest_request(qx_context& c, std::uint8_t* packet, int size, int transport)
{
    return qxtest_request(c, packet, size, transport, {});
}

std::int32_t qxtest_request(qx_context& c, std::uint8_t* packet, int size, int transport,
                            const std::function<void()>& whileWaiting)
{
    return qxtest_ask(c, packet, size, transport, c.timeout_s, whileWaiting).orMinusOne();
}

namespace {

// The record's time-out for the request's duration, the one before after it.
class TimeoutHold {
public:
    TimeoutHold(qx_context& c, int timeoutS) : c_(c), saved_(c.timeout_s) { c.timeout_s = timeoutS; }
    ~TimeoutHold() { c_.timeout_s = saved_; }
    TimeoutHold(const TimeoutHold&) = delete;
    TimeoutHold& operator=(const TimeoutHold&) = delete;

private:
    qx_context& c_;
    std::int32_t saved_;
};

} // namespace

QxAnswer qxtest_ask(qx_context& c, std::uint8_t* packet, int size, int transport, int timeoutS,
                    const std::function<void()>& whileWaiting)
{
    // A packet its builder could not write (or one longer than its buffer)
    // is never sent.
    const int length = packet && size >= 4 ? QxReadBe16(packet + 2) : 0;
    if (length < QxMinPacket || length > size || length > QxMaxPacket || !c.link)
        return {};
    const QxAnswer aborted{QxAnswer::Kind::Aborted, 0};
    // The link is closing: no request goes out any more.
    if (c.link_state == -1)
        return aborted;
    const TimeoutHold hold(c, timeoutS);

    // The request belongs to the connection it started in: once that one is
    // gone, no answer can complete it, even if a new connection is open.
    const std::uint32_t generation = c.link->generation();
    bool exhausted = false;
    bool workedWhileWaiting = false;
    c.retries = 0;
    c.dl_overrun = false;
    for (;;) {
        if (c.retries > 0)
            DebugLog(1, Format(QStringLiteral("server: retry  %d"), {c.retries}));
        if (c.udp_on && c.retries >= QxSwitchAfter && c.try_other_device) {
            DebugLog(1, QStringLiteral("server: trying other device"));
            c.device = c.device == QxSerial ? QxUdp : QxSerial;
            transport = c.device;
        }
        ++c.retries;
        if (c.retries > QxTransmissions) {
            exhausted = true;
            break;
        }
        // A download counts its data afresh with every transmission: the box
        // may start over when a repeat reaches it.
        const bool download = packet[4] == OP_DOWNLOAD;
        if (download) {
            c.dl_received = 0;
            c.dl_overrun = false;
        }
        qxtest_send(c, packet, transport);
        // The caller's work, once, while the box handles the first
        // transmission that went out.
        if (whileWaiting && !workedWhileWaiting && c.link_state != -1 && Connected(c)) {
            workedWhileWaiting = true;
            whileWaiting();
        }
        const int acked = qxtest_wait_ack(c);
        if (!Connected(c) || c.link->generation() != generation)
            return aborted;
        // Without the network the serial line is the only way to the box:
        // once its device is gone, no retry can reach it.
        if (!acked && SerialLineLost(c))
            return {};
        if (download && c.dl_overrun)
            return {};
        if (acked)
            break;
    }
    if (exhausted) {
        DebugLog(1, QStringLiteral("timeout resending packets.."));
        return {};
    }
    return QxAnswer::With(c.acked_result);
}

int qxtest_wait_ack(qx_context& c)
{
    if (c.link_state == -1) {
        c.result = -1;
        c.acked_result = -1;
        return -1;
    }
    if (!c.link)
        return 0;
    const std::uint32_t generation = c.link->generation();
    c.last_activity = qxtest_now(c);
    while (c.tx_seq != c.acked_seq) {
        const bool more = PollOnce(c);
        if (c.link->generation() != generation)
            return 0; // Disconnect ran inside the poll: this wait is over
        if ((qxtest_now(c) - c.last_activity) / 1000 >= c.timeout_s || !Connected(c) || SerialLineLost(c)
            || c.dl_overrun)
            break;
        // Sleep only when nothing is left to read: the event wakes the wait
        // as soon as new input arrives.
        if (c.tx_seq != c.acked_seq && !more && !c.ser_pending)
            c.link->waitEvent(QxWaitSliceMs);
    }
    return c.tx_seq == c.acked_seq ? -1 : 0;
}

void qxtest_dispatch(qx_context& c, const std::uint8_t* packet, int size, int transport)
{
    if (!packet || size < QxMinPacket)
        return;
    const int length = std::min({QxReadBe16(packet + 2), size, QxMaxPacket});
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
        c.last_activity = qxtest_now(c);
        c.retries = 0;
        if (opcode == OP_ACK) {
            c.acked_seq = sequence;
            c.result = std::int32_t(QxReadBe32(p + 6));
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
            c.result = Handle(c, opcode, p, length);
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

} // namespace zt
