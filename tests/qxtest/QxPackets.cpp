/*
 * Builds the test packets byte by byte and collects log output for checking. A packet is two magic
 * bytes, a big-endian length, an opcode, the body and a checksum that makes the XOR of all its
 * bytes zero. Requests carry a sequence number as the first body byte, and the ack, upload and
 * progress builders pass their big-endian operands through that form, while discover has no
 * sequence number. LogCapture takes over the global log sink and level until it is destroyed.
 */
#include "QxPackets.h"

#include "common/DebugLog.h"

#include <QRegularExpression>

namespace zt::test {

Bytes Be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

std::uint32_t ReadBe32(const Bytes& b, int offset)
{
    // Input that is too short gives a recognizable marker instead of an out-of-range read, though
    // a packet can hold the same value.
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
    // The length counts the whole packet: a discover body of 13 bytes gives 5 + 13 + 1 = 19.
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
    Bytes p = operands;
    WrapAsRequest(p, 0, opcode, seq);
    return p;
}

void WrapAsRequest(Bytes& out, std::size_t start, std::uint8_t opcode, std::uint8_t seq)
{
    // Taken before the insert, while out.size() - start is still the operand count. With no
    // operands the length is 7.
    const std::size_t length = 5 + 1 + (out.size() - start) + 1;
    const std::uint8_t head[6] = {zt::QxMagic0, zt::QxMagic1, std::uint8_t(length >> 8), std::uint8_t(length), opcode, seq};
    out.insert(out.begin() + std::ptrdiff_t(start), head, head + 6);
    std::uint8_t x = 0;
    // Starts at start, so bytes already in front of the packet don't enter its checksum.
    for (std::size_t i = start; i < out.size(); ++i)
        x ^= out[i];
    out.push_back(x);
}

Bytes MakeAck(std::uint8_t seq, std::int32_t result)
{
    // A negative result travels as two's complement: -1 becomes FF FF FF FF.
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

LogCapture::LogCapture(int level) : saved_(zt::DebugLevel)
{
    zt::DebugLevel = level;
    // The sink holds this, so the object must stay at its address while it is installed.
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
    // Text ending in CR LF splits into one extra empty item, which would count as a line.
    if (!out.isEmpty() && out.back().isEmpty())
        out.removeLast();
    for (QString& l : out)
        l.remove(stamp);
    return out;
}

} // namespace zt::test
