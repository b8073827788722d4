// A program around the protocol, played in memory: the main window, the
// serial port and the UDP component, with a box at the far end of both.
//
// What the tool writes to the serial line or sends over UDP is recorded and
// handed to the box's script (onSend).  The box's answers are queued and
// arrive the way the real console delivers them: serial bytes are put into
// the protocol's receive queue from inside qxProcessMessages (and, with
// consoleParses, framed there as the console's receive handler does);
// datagrams are returned by qxUdpRecv with a sender address.
#pragma once
#include "common/BoxConstants.h"
#include "common/Clock.h"
#include "qxtest/qxtest.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zt::test {

using Bytes = std::vector<std::uint8_t>;

// A packet with its length field and checksum filled in.
Bytes MakePacket(std::uint8_t opcode, const Bytes& body);            // body from offset 5
Bytes MakeRequest(std::uint8_t opcode, std::uint8_t seq, const Bytes& operands);
Bytes MakeAck(std::uint8_t seq, std::int32_t result);
Bytes MakeDiscover(std::uint32_t baud, const Bytes& mac, const Bytes& ip);
Bytes MakeUpload(std::uint8_t seq, std::uint32_t address, const Bytes& data);
Bytes MakeProgress(std::uint8_t seq, std::uint32_t position);
Bytes Be32(std::uint32_t v);
std::uint32_t ReadBe32(const Bytes& b, int offset);
QString Dump(const Bytes& b); // "51 58 00 07 " ...: two upper-case hex digits and a blank each

struct Sent {
    int transport; // 0 serial, 1 UDP
    Bytes bytes;
    std::uint8_t opcode() const { return bytes.size() > 4 ? bytes[4] : 0xFF; }
    std::uint8_t seq() const { return bytes.size() > 5 ? bytes[5] : 0; }
    std::int32_t ackResult() const { return std::int32_t(ReadBe32(bytes, 6)); }
};

class FakeHost : public zt::QxHost {
public:
    explicit FakeHost(zt::qx_context& context) : c(context) {}

    zt::qx_context& c;

    // Connection flag and event.
    bool connected = true;
    bool signalOk = true;
    int signalCount = 0;
    int waits = 0;

    // Serial line.
    std::deque<std::uint8_t> serialIn; // arrives with the next pump
    bool consoleParses = false;        // the pump frames bytes as the console does
    int shortWrite = 0;                // a write reports this many bytes fewer
    bool throwOnWrite = false;

    // UDP component.
    std::deque<std::pair<Bytes, std::uint32_t>> udpIn;
    std::uint32_t remote = 0xC0A80114; // 192.168.1.20
    bool udpOpenOk = true;
    int udpOpens = 0;
    int udpRecvCalls = 0;
    std::uint8_t udpPoison = 0xA5; // fills the receive buffer beyond the datagram
    QString udpHost;
    int udpRemotePort = -1;
    int udpLocalPort = -1;

    // What the tool sent, in order.
    std::vector<Sent> sent;
    bool recordSent = true;
    int sendCount = 0;

    // Main window.
    int progress = -1;
    int progressCalls = 0;
    QString bytesPanel;
    QStringList statuses;
    int repaints = 0;
    bool useNet = false;
    QString boxIp;
    QString pcIp;
    bool pingDisabled = false;
    std::vector<bool> enables;
    std::function<bool(const QString&, int)> ping = [](const QString&, int) { return true; };
    QStringList pinged;

    // Hooks: the box's script, extra work in the event pump, in a repaint.
    std::function<void(const Sent&)> onSend;
    std::function<void()> onPump;
    std::function<void()> onRepaint;

    void queueSerial(const Bytes& b) { serialIn.insert(serialIn.end(), b.begin(), b.end()); }
    void queueUdp(const Bytes& b, std::uint32_t sender) { udpIn.emplace_back(b, sender); }
    void queueUdp(const Bytes& b) { queueUdp(b, remote); }
    void deliver(int transport, const Bytes& b)
    {
        if (transport == 0)
            queueSerial(b);
        else
            queueUdp(b);
    }
    std::vector<Sent> sentWith(std::uint8_t opcode) const;
    QString status() const { return statuses.isEmpty() ? QString() : statuses.back(); }

    // QxHost
    bool qxConnected() const override { return connected; }
    void qxProcessMessages() override;
    bool qxSignalEvent() override
    {
        ++signalCount;
        return signalOk;
    }
    void qxWaitEvent(int ms) override;
    int qxSerialWrite(const std::uint8_t* data, int length) override;
    int qxUdpSend(const std::uint8_t* data, int length) override;
    int qxUdpRecv(std::uint8_t* buffer, int size, std::uint32_t& sender) override;
    std::uint32_t qxUdpRemoteAddress() const override { return remote; }
    void qxUdpConfigure(const QString& host, std::uint16_t remotePort, std::uint16_t localPort) override
    {
        udpHost = host;
        udpRemotePort = remotePort;
        udpLocalPort = localPort;
    }
    bool qxUdpOpen() override
    {
        ++udpOpens;
        return udpOpenOk;
    }
    void qxSetProgress(int position) override
    {
        progress = position;
        ++progressCalls;
    }
    void qxSetBytesPanel(const QString& text) override { bytesPanel = text; }
    void qxSetStatus(const QString& text) override { statuses << text; }
    void qxRepaint() override;
    bool qxUseNet() const override { return useNet; }
    QString qxBoxIPText() const override { return boxIp; }
    QString qxPcIPText() const override { return pcIp; }
    void qxDisablePing() override { pingDisabled = true; }
    void qxEnableButtons(bool enable) override { enables.push_back(enable); }
    bool qxPing(const QString& address, int timeoutMs) override
    {
        pinged << address;
        return ping(address, timeoutMs);
    }

private:
    void record(int transport, const std::uint8_t* data, int length);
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
    std::function<void(FakeHost&, const Sent&)> before; // runs before answering

    void install(FakeHost& host);
};

// Collects the log while alive (DebugLevel held at the given level).
class LogCapture {
public:
    explicit LogCapture(int level = 4);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QString& text() const { return text_; }
    QStringList lines() const; // log split at CR LF, time stamps removed
    int count(const QString& line) const { return int(lines().count(line)); }
    bool has(const QString& line) const { return lines().contains(line); }
    bool contains(const QString& piece) const { return text_.contains(piece); }
    void clear() { text_.clear(); }

private:
    QString text_;
    int saved_;
};

// A protocol context after Connect and the start of the protocol phase,
// wired to a fake host.
struct Rig {
    std::unique_ptr<zt::qx_context> owner = std::make_unique<zt::qx_context>();
    zt::qx_context& c = *owner;
    FakeHost host{c};
    Rig()
    {
        c.host = &host;
        zt::qxtest_zero(c);
        zt::qxtest_reset(c);
    }
};

// Feeds bytes one by one into the framer; returns the outcomes.
std::vector<int> Feed(zt::qx_context& c, const Bytes& bytes);

} // namespace zt::test
