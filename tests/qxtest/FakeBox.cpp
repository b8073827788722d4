#include "FakeBox.h"

#include "common/DebugLog.h"
#include "common/Exceptions.h"

#include <QRegularExpression>
#include <algorithm>

namespace zt::test {

Bytes Be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

std::uint32_t ReadBe32(const Bytes& b, int offset)
{
    if (int(b.size()) < offset + 4)
        return 0xDEADBEEF;
    return (std::uint32_t(b[offset]) << 24) | (std::uint32_t(b[offset + 1]) << 16)
           | (std::uint32_t(b[offset + 2]) << 8) | std::uint32_t(b[offset + 3]);
}

QString Dump(const Bytes& b)
{
    QString out;
    for (std::uint8_t x : b)
        out += QStringLiteral("%1 ").arg(x, 2, 16, QLatin1Char('0')).toUpper();
    return out;
}

Bytes MakePacket(std::uint8_t opcode, const Bytes& body)
{
    const int length = 5 + int(body.size()) + 1;
    Bytes p = {zt::QxMagic0, zt::QxMagic1, std::uint8_t(length >> 8), std::uint8_t(length), opcode};
    p.insert(p.end(), body.begin(), body.end());
    std::uint8_t x = 0;
    for (std::uint8_t b : p)
        x ^= b;
    p.push_back(x);
    return p;
}

Bytes MakeRequest(std::uint8_t opcode, std::uint8_t seq, const Bytes& operands)
{
    Bytes body = {seq};
    body.insert(body.end(), operands.begin(), operands.end());
    return MakePacket(opcode, body);
}

Bytes MakeAck(std::uint8_t seq, std::int32_t result)
{
    return MakeRequest(zt::OP_ACK, seq, Be32(std::uint32_t(result)));
}

Bytes MakeDiscover(std::uint32_t baud, const Bytes& mac, const Bytes& ip)
{
    Bytes body = {std::uint8_t(baud >> 16), std::uint8_t(baud >> 8), std::uint8_t(baud)};
    body.insert(body.end(), mac.begin(), mac.end());
    body.insert(body.end(), ip.begin(), ip.end());
    return MakePacket(zt::OP_DISCOVER, body);
}

Bytes MakeUpload(std::uint8_t seq, std::uint32_t address, const Bytes& data)
{
    Bytes operands = Be32(address);
    const Bytes count = Be32(std::uint32_t(data.size()));
    operands.insert(operands.end(), count.begin(), count.end());
    operands.insert(operands.end(), data.begin(), data.end());
    return MakeRequest(zt::OP_UPLOAD, seq, operands);
}

Bytes MakeProgress(std::uint8_t seq, std::uint32_t position)
{
    return MakeRequest(zt::OP_PROGRESS, seq, Be32(position));
}

std::vector<Sent> FakeHost::sentWith(std::uint8_t opcode) const
{
    std::vector<Sent> out;
    for (const Sent& s : sent)
        if (s.opcode() == opcode)
            out.push_back(s);
    return out;
}

void FakeHost::qxProcessMessages()
{
    if (onPump)
        onPump();
    if (serialIn.empty())
        return;
    const Bytes block(serialIn.begin(), serialIn.end());
    serialIn.clear();
    zt::qxtest_serial_put(c, block.data(), int(block.size()));
    if (consoleParses) {
        // The console's receive handler in the protocol state: frame until a
        // packet was handled or the queue is empty.
        std::uint8_t b = 0;
        while (zt::qxtest_serial_take(c, b))
            if (zt::qxtest_parse_byte(c, b) == -1)
                break;
    }
}

void FakeHost::qxWaitEvent(int ms)
{
    ++waits;
    if (serialIn.empty() && udpIn.empty())
        zt::SleepMs(ms);
}

void FakeHost::record(int transport, const std::uint8_t* data, int length)
{
    ++sendCount;
    Sent s{transport, Bytes(data, data + length)};
    if (recordSent)
        sent.push_back(s);
    if (onSend)
        onSend(s);
}

int FakeHost::qxSerialWrite(const std::uint8_t* data, int length)
{
    if (throwOnWrite)
        throw zt::Exception(QStringLiteral("write failed"));
    record(0, data, length);
    return length - shortWrite;
}

int FakeHost::qxUdpSend(const std::uint8_t* data, int length)
{
    record(1, data, length);
    return length;
}

int FakeHost::qxUdpRecv(std::uint8_t* buffer, int size, std::uint32_t& sender)
{
    ++udpRecvCalls;
    sender = 0xFFFFFFFF;
    if (udpIn.empty())
        return 0;
    auto [bytes, from] = std::move(udpIn.front());
    udpIn.pop_front();
    const int n = std::min(size, int(bytes.size()));
    std::copy(bytes.begin(), bytes.begin() + n, buffer);
    std::fill(buffer + n, buffer + size, udpPoison); // what a reader must never use
    sender = from;
    return n;
}

void FakeHost::qxRepaint()
{
    ++repaints;
    if (onRepaint)
        onRepaint();
}

void BoxScript::install(FakeHost& host)
{
    host.onSend = [this, &host](const Sent& s) {
        if (s.opcode() == zt::OP_ACK)
            return;
        ++requests;
        if (before)
            before(host, s);
        if (dropNext > 0) {
            --dropNext;
            return;
        }
        if ((s.transport == 0 && silentSerial) || (s.transport == 1 && silentUdp))
            return;
        std::int32_t r = result;
        if (s.opcode() == zt::OP_NOP) {
            if (!answerNop)
                return;
            r = std::int32_t(zt::QxNopAnswer);
        } else if (s.opcode() == zt::OP_ATTACH) {
            r = attachResult;
        }
        host.deliver(answerTransport < 0 ? s.transport : answerTransport, MakeAck(s.seq(), r));
    };
}

LogCapture::LogCapture(int level) : saved_(zt::DebugLevel)
{
    zt::DebugLevel = level;
    zt::SetDebugLogSink([this](const QString& t) { text_ += t; });
}

LogCapture::~LogCapture()
{
    zt::SetDebugLogSink(nullptr);
    zt::DebugLevel = saved_;
}

QStringList LogCapture::lines() const
{
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    QStringList out = text_.split(QStringLiteral("\r\n"));
    if (!out.isEmpty() && out.back().isEmpty())
        out.removeLast();
    for (QString& l : out)
        l.remove(stamp);
    return out;
}

std::vector<int> Feed(zt::qx_context& c, const Bytes& bytes)
{
    std::vector<int> out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes)
        out.push_back(zt::qxtest_parse_byte(c, b));
    return out;
}

} // namespace zt::test
