// The protocol's surroundings played in memory: a scripted link (serial
// line and UDP with a box at the far end, a clock that only moves when the
// protocol waits) and a recording view.
//
// What the tool writes to the serial line or sends over UDP is captured and
// handed to the box's script (onSend).  The box's answers are queued and
// arrive the way the real console delivers them: serial bytes are put into
// the protocol's receive queue from inside processMessages (and, with
// consoleParses, framed there as the console's receive handler does);
// datagrams are returned by udpReceive with a sender.  Faults: a failing or
// short next write, a failing event, a UDP endpoint that will not open.
#pragma once
#include "QxPackets.h"
#include "qxtest/qxtest.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace zt::test {

struct Sent {
    int transport; // 0 serial, 1 UDP
    Bytes bytes;
    std::uint8_t opcode() const { return bytes.size() > 4 ? bytes[4] : 0xFF; }
    std::uint8_t seq() const { return bytes.size() > 5 ? bytes[5] : 0; }
    std::int32_t ackResult() const { return std::int32_t(ReadBe32(bytes, 6)); }
};

struct Datagram {
    Bytes bytes;
    zt::Ipv4Address sender;
    std::uint16_t port;
};

class ScriptedLink : public zt::QxLink {
public:
    explicit ScriptedLink(zt::qx_context& context) : c(context) {}

    zt::qx_context& c;

    // The clock: milliseconds that pass only when the protocol waits or
    // sleeps (or a test moves them on).
    std::int64_t now = 1000000;
    std::function<std::int64_t()> clock() { return [this] { return now; }; }

    // Connection flag and generation.
    bool connectionFlag = true;
    std::uint32_t generationCounter = 1;
    bool signalOk = true;
    int signalCount = 0;
    int waits = 0;       // waitEvent calls
    int pumps = 0;       // processMessages calls
    int sleptMs = 0;     // what sleep() was asked for

    // Serial line.
    std::deque<std::uint8_t> serialIn; // arrives with the next pump
    bool consoleParses = false;        // the pump frames bytes as the console does
    int shortWrite = 0;                // every write reports this many bytes fewer
    int failNextWrites = 0;            // so many writes raise an error
    bool throwOnWrite = false;         // every write raises an error

    // UDP endpoint.
    std::deque<Datagram> udpIn;
    zt::Ipv4Address remote = zt::Ipv4Address::FromValue(0xC0A80114); // 192.168.1.20
    bool udpOpenOk = true;
    int udpOpens = 0;
    int udpRecvCalls = 0;
    bool udpKnownEmpty = false; // udpReadable() says false: a receive would find nothing
    bool udpHeld = false;       // the first queued datagram counts as received by the last wait
    std::uint8_t udpPoison = 0xA5; // fills the receive buffer beyond the datagram
    bool udpConfigured = false;
    int udpRemotePort = -1;
    int udpLocalPort = -1;

    // Echo requests.
    std::function<bool(zt::Ipv4Address, int)> pingAnswer = [](zt::Ipv4Address, int) { return true; };
    QStringList pinged;

    // What the tool sent, in order.
    std::vector<Sent> sent;
    bool recordSent = true;
    int sendCount = 0;

    // Hooks: the box's script, extra work in the event pump.
    std::function<void(const Sent&)> onSend;
    std::function<void()> onPump;

    void queueSerial(const Bytes& b) { serialIn.insert(serialIn.end(), b.begin(), b.end()); }
    void queueUdp(const Bytes& b, zt::Ipv4Address sender, std::uint16_t port = zt::QxUdpPort)
    {
        udpIn.push_back({b, sender, port});
    }
    void queueUdp(const Bytes& b) { queueUdp(b, remote); }
    void deliver(int transport, const Bytes& b)
    {
        if (transport == 0)
            queueSerial(b);
        else
            queueUdp(b);
    }
    std::vector<Sent> sentWith(std::uint8_t opcode) const;
    // Disconnect and Connect as the window runs them: a new generation.
    void reconnect() { ++generationCounter; }

    // QxLink
    bool connected() const override { return connectionFlag; }
    std::uint32_t generation() const override { return generationCounter; }
    void processMessages() override;
    bool signalEvent() override
    {
        ++signalCount;
        return signalOk;
    }
    void waitEvent(int ms) override;
    void sleep(int ms) override
    {
        sleptMs += ms;
        now += ms;
    }
    int serialWrite(const std::uint8_t* data, int length) override;
    void udpConfigure(zt::Ipv4Address r, std::uint16_t remotePort, std::uint16_t localPort) override
    {
        remote = r;
        udpConfigured = true;
        udpRemotePort = remotePort;
        udpLocalPort = localPort;
    }
    bool udpOpen() override
    {
        ++udpOpens;
        return udpOpenOk;
    }
    zt::Ipv4Address udpRemote() const override { return remote; }
    int udpSend(const std::uint8_t* data, int length) override;
    int udpReceive(std::uint8_t* buffer, int size, zt::Ipv4Address& sender, std::uint16_t& port) override;
    bool udpReadable() override { return !udpKnownEmpty; }
    bool udpAnswerWaiting() override { return udpHeld && !udpIn.empty(); }
    bool ping(zt::Ipv4Address address, int timeoutMs) override
    {
        pinged << address.toString();
        return pingAnswer(address, timeoutMs);
    }

private:
    void record(int transport, const std::uint8_t* data, int length);
};

class RecordingView : public zt::QxView {
public:
    int progress = -1;
    int progressCalls = 0;
    QString bytesPanel;
    QStringList statuses;         // texts as the catalogue gives them (English)
    std::vector<int> statusNumbers;
    int repaints = 0;
    bool pingDisabled = false;
    std::vector<bool> enables;
    std::function<void()> onRepaint;
    // The catalogue behind text(); unset, the base text.
    std::function<QString(int, const QString&)> translate;

    QString status() const { return statuses.isEmpty() ? QString() : statuses.back(); }

    QString text(int number, const char* base) override;
    void setStatus(int number, const char* base) override
    {
        statusNumbers.push_back(number);
        statuses << text(number, base);
    }
    void setProgress(int position) override
    {
        progress = position;
        ++progressCalls;
    }
    void setBytesPanel(const QString& text) override { bytesPanel = text; }
    void repaint() override
    {
        ++repaints;
        if (onRepaint)
            onRepaint();
    }
    void enableButtons(bool enable) override { enables.push_back(enable); }
    void disablePing() override { pingDisabled = true; }
};

// The box's side of requests: acknowledges what the tool sends, with faults
// on request.
struct BoxScript {
    int dropNext = 0;               // ignore this many requests first
    bool silentSerial = false;      // never answer on the serial line
    bool silentUdp = false;         // never answer over UDP
    std::int32_t result = 0;        // result of ACKs (NOP: the NOP answer)
    std::int32_t attachResult = 0;  // result for ATTACH
    bool answerNop = true;          // false: NOPs go unanswered
    int answerTransport = -1;       // -1: the transport the request came on
    int requests = 0;               // requests seen (ACKs from the tool not counted)
    std::function<void(ScriptedLink&, const Sent&)> before; // runs before answering

    void install(ScriptedLink& link);
};

// A protocol context after Connect and the start of the protocol phase,
// wired to a scripted link, a recording view and the link's clock.
struct Rig {
    std::unique_ptr<zt::qx_context> owner = std::make_unique<zt::qx_context>();
    zt::qx_context& c = *owner;
    ScriptedLink link{c};
    RecordingView view;
    Rig()
    {
        c.link = &link;
        c.view = &view;
        c.clock = link.clock();
        zt::qxtest_zero(c);
        zt::qxtest_reset(c);
    }
};

// Feeds bytes one by one into the framer; returns the outcomes.
std::vector<int> Feed(zt::qx_context& c, const Bytes& bytes);

} // namespace zt::test
