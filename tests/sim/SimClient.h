// The tool's side of the wire, reduced to what the simulator's exchange
// tests need: a pseudo-terminal client, packet links over it and over UDP,
// a request/acknowledge client, the boot dialogue and an ICMP echo.
#pragma once
#include "sim/QxPacket.h"

#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

using boxsim::Bytes;

// The prepared loader as the tool uploads it (QX_LOADERSIZE + 4 bytes).
Bytes PrepareLoader(const QString& toolModel, const QString& boxIp, bool recover = false);

// CRC-32/BZIP2 of the bytes, as X-Content-CRC carries it.
std::uint32_t Bzip2Crc(const std::string& bytes);

class PtyClient {
public:
    PtyClient() = default;
    ~PtyClient();
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;

    bool open(const QString& path);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // Writes everything (waiting for room, pumping events).
    bool write(const std::string& bytes);
    bool write(const Bytes& bytes) { return write(std::string(bytes.begin(), bytes.end())); }
    // Takes what has arrived into the buffer; pumps events while waiting.
    void pull(int waitMs);
    // Waits until the unread text contains `text`; the text up to and
    // including it is taken (and returned in *taken).
    bool waitFor(const std::string& text, int timeoutMs, std::string* taken = nullptr);
    std::string& unread() { return unread_; }

private:
    int fd_ = -1;
    std::string unread_;
};

class PacketLink {
public:
    virtual ~PacketLink() = default;
    virtual void send(const Bytes& packet) = 0;
    virtual std::optional<Bytes> receive(int timeoutMs) = 0;
};

class SerialLink : public PacketLink {
public:
    explicit SerialLink(PtyClient& pty) : pty_(pty) {}
    void send(const Bytes& packet) override { pty_.write(packet); }
    std::optional<Bytes> receive(int timeoutMs) override;

    // Bytes skipped in front of packets, and frames dropped for a bad
    // checksum, since the link was made.
    std::size_t skippedBytes = 0;
    int badFrames = 0;

private:
    PtyClient& pty_;
    std::optional<Bytes> take();
};

class UdpLink : public PacketLink {
public:
    UdpLink() = default;
    ~UdpLink() override;
    // Binds 0.0.0.0:20824 and sends to box:20824.
    bool open(const QString& boxIp, QString* error);
    void send(const Bytes& packet) override;
    std::optional<Bytes> receive(int timeoutMs) override;
    // Any datagram, checked or not.
    std::optional<Bytes> receiveRaw(int timeoutMs);
    // Sender of the last datagram received ("a.b.c.d:port").
    const std::string& lastSender() const { return lastSender_; }

private:
    int fd_ = -1;
    std::uint32_t box_ = 0;
    std::string lastSender_;
};

// Sends requests and answers the box's own packets meanwhile, as the tool's
// request engine does.
class QxClient {
public:
    explicit QxClient(PacketLink& link) : link_(&link) {}
    void setLink(PacketLink& link) { link_ = &link; }

    // Next packet of that opcode (box requests are answered meanwhile).
    std::optional<Bytes> waitForPacket(std::uint8_t opcode, int timeoutMs);
    // Sends the request once and waits for the ACK of its sequence number.
    std::optional<std::int32_t> request(const Bytes& packet, int timeoutMs = 5000);
    // Takes packets until none has come for quietMs (at most maxMs); the
    // box's requests are answered, everything that came is returned.
    std::vector<Bytes> drain(int quietMs, int maxMs = 10000);
    // Whether the box's requests are acknowledged (true).
    bool answerBox = true;

    static Bytes Attach(const std::uint8_t mac[6], const std::uint8_t boxIp[4], const std::uint8_t pcIp[4]);
    static Bytes Op(std::uint8_t opcode, std::uint8_t seq, std::initializer_list<std::uint32_t> words);

    // Download data: every OP_UPLOAD of the box as it came (the count field
    // may promise more than the packet holds), and by address the bytes of
    // those whose count the packet holds.
    struct BoxUpload {
        std::uint32_t address;
        std::uint32_t count;
        Bytes data; // the bytes the packet carries
    };
    std::vector<BoxUpload> uploadLog;
    std::map<std::uint32_t, Bytes> uploads;
    std::vector<std::uint32_t> progress;
    std::vector<std::uint8_t> boxSeqs;      // sequence numbers of the box's requests
    int detaches = 0;

private:
    PacketLink* link_;
    bool handleBoxPacket(const Bytes& p);
};

// Boot dialogue: banner, keyword, upload command, loader.  Returns false
// (with a reason) when the box does not answer as expected.
bool BootAndUpload(PtyClient& pty, const std::string& banner, const Bytes& loader, std::string* why);

// One ICMP echo to the address through a raw socket; true when answered
// within timeoutMs.
bool Ping(const QString& address, int timeoutMs);

// How long to wait for an echo that must be answered. The first echo to a
// neighbour waits for its ARP answer; on a loaded machine that once took
// longer than a second, and a lost ARP request is repeated only a second
// later.
constexpr int kAnswerMs = 3000;

} // namespace simtest
