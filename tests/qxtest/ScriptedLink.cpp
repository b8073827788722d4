/*
 * Stands in for the serial line, the UDP socket and the clock, so tests run without hardware or
 * real waiting. Outgoing data passes through record, which counts it and hands it to onSend;
 * BoxScript hooks in there and delivers the box's answers. Serial input waits in serialIn until
 * processMessages moves it into the context's queue, and datagrams wait in udpIn until they are
 * received.
 */
#include "ScriptedLink.h"

#include "common/Exceptions.h"

#include <algorithm>

namespace zt::test {

std::vector<Sent> ScriptedLink::sentWith(std::uint8_t opcode) const
{
    std::vector<Sent> out;
    for (const Sent& s : sent)
        if (s.opcode() == opcode)
            out.push_back(s);
    return out;
}

void ScriptedLink::processMessages()
{
    ++pumps;
    if (onPump)
        onPump();
    if (serialIn.empty())
        return;
    const Bytes block(serialIn.begin(), serialIn.end());
    // Cleared before parsing, so bytes queued by a reply during the loop survive for the next
    // pump.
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

void ScriptedLink::waitEvent(int ms)
{
    // Time is simulated: it moves only when no input is waiting, and nothing really sleeps.
    ++waits;
    // Input already queued would have woken the wait at once.
    if (serialIn.empty() && udpIn.empty())
        now += ms;
}

void ScriptedLink::record(int transport, const std::uint8_t* data, int length)
{
    ++sendCount;
    Sent s{transport, Bytes(data, data + length)};
    if (recordSent)
        sent.push_back(s);
    // Called with a local copy, so the hook may clear or extend sent.
    if (onSend)
        onSend(s);
}

int ScriptedLink::serialWrite(const std::uint8_t* data, int length)
{
    // A failing write throws before record, so it is neither counted nor answered.
    if (throwOnWrite || failNextWrites > 0) {
        if (failNextWrites > 0)
            --failNextWrites;
        throw zt::Exception(QStringLiteral("write failed"));
    }
    record(0, data, length);
    // Only the reported count shrinks; the full data has already been recorded and passed to
    // onSend.
    return std::max(0, length - shortWrite);
}

int ScriptedLink::udpSend(const std::uint8_t* data, int length)
{
    record(1, data, length);
    return length;
}

int ScriptedLink::udpReceive(std::uint8_t* buffer, int size, zt::Ipv4Address& sender, std::uint16_t& port)
{
    ++udpRecvCalls;
    // Set before the empty check, so a call without data still overwrites the caller's old sender
    // and port.
    sender = zt::Ipv4Address::FromValue(0xFFFFFFFF);
    port = 0;
    if (udpIn.empty())
        return 0;
    Datagram d = std::move(udpIn.front());
    udpIn.pop_front();
    const int n = std::min(size, int(d.bytes.size()));
    std::copy(d.bytes.begin(), d.bytes.begin() + n, buffer);
    std::fill(buffer + n, buffer + size, udpPoison); // what a reader must never use
    sender = d.sender;
    port = d.port;
    return n;
}

QString RecordingView::text(int number, const char* base)
{
    const QString b = QString::fromUtf8(base);
    return translate ? translate(number, b) : b;
}

void BoxScript::install(ScriptedLink& link)
{
    // The hook keeps references to both objects, so the script and the link must outlive its use.
    link.onSend = [this, &link](const Sent& s) {
        // Acks get no answer, since they are themselves replies.
        if (s.opcode() == zt::OP_ACK)
            return;
        // Dropped and silenced requests count too. The before hook runs ahead of the checks, so it
        // can still change how this request is answered.
        ++requests;
        if (before)
            before(link, s);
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
        // A negative answerTransport replies on the transport the request used; 0 or 1 forces
        // serial or UDP.
        link.deliver(answerTransport < 0 ? s.transport : answerTransport, MakeAck(s.seq(), r));
    };
}

// Returns one result per byte, so an index in the output matches the same index in the input.
std::vector<int> Feed(zt::qx_context& c, const Bytes& bytes)
{
    std::vector<int> out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes)
        out.push_back(zt::qxtest_parse_byte(c, b));
    return out;
}

} // namespace zt::test
