#include "sim/QxLoader.h"

#include "common/BoxConstants.h"
#include "sim/EventLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace boxsim {

QxLoader::QxLoader(EventLoop& loop, SerialLine& serial, const Options& options, Faults& faults, NorFlash& flash,
                   SparseRam& ram, NetInterface& net)
    : loop_(loop), serial_(serial), options_(options), faults_(faults), flash_(flash), ram_(ram), net_(net),
      junk_(loop, faults.junkRng(), faults.junkTimingRng(),
            StaleJunk::Host{[this] { return idleForJunk(); },
                            [this] { return static_cast<std::uint8_t>(lastSeq_ < 0 ? 0 : lastSeq_); },
                            [this] { return udpFd_ >= 0 && pcIp_[0] != 0; },
                            [this] { return serial_.portOpen(); },
                            [this](const Bytes& b, Transport t) { sendRaw(b, t); }})
{
    std::memcpy(boxIp_, options.boxIp, 4);
    std::memcpy(mac_, options.mac, 6);
}

QxLoader::~QxLoader()
{
    stop();
}

void QxLoader::start()
{
    stop();
    running_ = true;
    std::memcpy(boxIp_, options_.boxIp, 4);
    std::memcpy(mac_, options_.mac, 6);

    udpFd_ = OpenBoundSocket(SOCK_DGRAM, zt::QxUdpPort);
    if (udpFd_ < 0)
        Event("udp-bind-failed").kv("error", std::strerror(errno));
    else
        loop_.watch(udpFd_, POLLIN, [this](short) { onUdp(); });

    Event("service-loader").kv("ip", IpText(boxIp_)).kv("mac", MacText(mac_)).kv("udp", udpFd_ >= 0);
    discoverTimer_ = loop_.every(DiscoverIntervalMs, [this] { sendDiscover(); });
    // The first announcement comes a moment after the loader has started.
    loop_.after(300, [this] {
        if (running_ && !attached_)
            sendDiscover();
    });
}

void QxLoader::stop()
{
    loop_.cancel(discoverTimer_);
    junk_.stop();
    if (udpFd_ >= 0) {
        loop_.unwatch(udpFd_);
        ::close(udpFd_);
        udpFd_ = -1;
    }
    running_ = false;
    attached_ = false;
    framer_.reset();
    lastSeq_ = -1;
    lastAnswered_ = false;
    busy_ = false;
    waitingAck_ = false;
    boxSeq_ = 0;
    discovers_ = 0;
    std::memset(pcIp_, 0, 4);
}

void QxLoader::sendDiscover()
{
    if (!running_ || (attached_ && !faults_.options().keepAnnouncing))
        return;
    Event("discover").kv("n", ++discovers_).kv("ip", IpText(boxIp_)).kv("mac", MacText(mac_));
    send(BuildDiscover(zt::SerialBaud, mac_, boxIp_), Transport::Serial);
}

void QxLoader::onSerialBytes(const std::uint8_t* data, std::size_t length)
{
    if (!running_)
        return;
    std::vector<Bytes> packets;
    const std::size_t garbage = framer_.feed(data, length, MonoMs(), packets);
    if (garbage > 0)
        Log("serial: %zu stray bytes skipped", garbage);
    for (Bytes& p : packets)
        onPacket(std::move(p), Transport::Serial);
}

void QxLoader::onUdp()
{
    for (;;) {
        std::uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(udpFd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            return;
        const PacketCheck check = CheckPacket(buffer, static_cast<std::size_t>(n));
        if (check != PacketCheck::Ok) {
            Log("udp: datagram of %zd bytes dropped (%s)", n, PacketCheckName(check));
            continue;
        }
        const std::size_t length = (std::size_t(buffer[2]) << 8) | buffer[3];
        onPacket(Bytes(buffer, buffer + length), Transport::Udp);
        if (udpFd_ < 0)
            return;
    }
}

void QxLoader::onPacket(Bytes packet, Transport transport)
{
    lastToolPacketMs_ = MonoMs();
    if (faults_.lose(transport, "in", packet))
        return;
    if (faults_.corrupt(transport, "in", packet)) {
        const PacketCheck check = CheckPacket(packet.data(), packet.size());
        if (check != PacketCheck::Ok) {
            Log("%s: packet dropped (%s)", TransportName(transport), PacketCheckName(check));
            return;
        }
    }
    if (packet.size() < 6)
        return;
    const std::uint8_t op = packet[4];
    if (op == zt::OP_ACK)
        onAck(packet, transport);
    else if (op == zt::OP_ATTACH)
        onAttach(packet, transport);
    else if (!attached_)
        Log("%s: %s before the attach ignored", TransportName(transport), OpName(op).c_str());
    else
        onRequest(packet, transport);
}

void QxLoader::onAck(const Bytes& p, Transport transport)
{
    if (p.size() < static_cast<std::size_t>(zt::QxLenAck)) {
        Log("%s: short ACK ignored", TransportName(transport));
        return;
    }
    if (waitingAck_ && p[5] == waitSeq_) {
        acked_ = true;
        return;
    }
    Log("%s: ACK seq %u not awaited", TransportName(transport), p[5]);
}

void QxLoader::onAttach(const Bytes& p, Transport transport)
{
    if (busy_) {
        Log("ATTACH while busy ignored");
        return;
    }
    if (p.size() < static_cast<std::size_t>(zt::QxLenAttach)) {
        Log("%s: short ATTACH ignored", TransportName(transport));
        return;
    }
    Event("request").kv("op", "ATTACH").kv("seq", p[5]).kv("transport", TransportName(transport));
    if (faults_.options().attach == FaultOptions::Attach::Ignore) {
        Event("attach-ignored");
        return;
    }
    if (faults_.options().attach == FaultOptions::Attach::Refuse) {
        Event("attach-refused");
        if (transport == Transport::Udp)
            std::memcpy(pcIp_, p.data() + 19, 4);
        answer(p[5], -1, transport);
        return;
    }
    baud_ = GetU24(p.data() + 6);
    std::memcpy(mac_, p.data() + 9, 6);
    std::memcpy(boxIp_, p.data() + 15, 4);
    std::memcpy(pcIp_, p.data() + 19, 4);
    attached_ = true;
    if (!faults_.options().keepAnnouncing)
        loop_.cancel(discoverTimer_);
    lastSeq_ = p[5];
    lastResult_ = 0;
    lastAnswered_ = true;
    boxSeq_ = 0;
    requestsSinceAttach_ = 0;
    net_.takeAddress(boxIp_);
    if (faults_.options().staleJunk)
        junk_.start();
    Event("attached")
        .kv("ip", IpText(boxIp_))
        .kv("pc", IpText(pcIp_))
        .kv("mac", MacText(mac_))
        .kv("baud", static_cast<long long>(baud_))
        .kv("transport", TransportName(transport));
    answer(p[5], 0, transport);
}

void QxLoader::onRequest(const Bytes& p, Transport transport)
{
    const std::uint8_t op = p[4];
    const std::uint8_t seq = p[5];
    if (busy_) {
        Log("%s: %s seq %u ignored, still executing seq %d", TransportName(transport), OpName(op).c_str(), seq,
            busySeq_);
        return;
    }
    if (seq == lastSeq_) {
        // The PC did not get the answer: answer again, do not execute again.
        Event("request").kv("op", OpName(op)).kv("seq", seq).kv("transport", TransportName(transport)).kv("repeat", 1);
        if (lastAnswered_)
            answer(seq, lastResult_, transport);
        return;
    }

    {
        Event e("request");
        e.kv("op", OpName(op)).kv("seq", seq).kv("transport", TransportName(transport));
        if ((op == zt::OP_UPLOAD || op == zt::OP_DOWNLOAD || op == zt::OP_CALCCRC32 || op == zt::OP_FLASHERASE) &&
            p.size() >= 15)
            e.hex("addr", GetU32(p.data() + 6)).kv("len", static_cast<long long>(GetU32(p.data() + 10)));
        else if (op == zt::OP_FLASHCOPY && p.size() >= 19)
            e.hex("dest", GetU32(p.data() + 6))
                .hex("src", GetU32(p.data() + 10))
                .kv("len", static_cast<long long>(GetU32(p.data() + 14)));
        else if (op == zt::OP_FLASHLOCK && p.size() >= 16)
            e.kv("mode", p[6]).hex("addr", GetU32(p.data() + 7)).kv("len", static_cast<long long>(GetU32(p.data() + 11)));
    }

    if (powerFailsNow())
        return;
    busy_ = true;
    busySeq_ = seq;
    lastTransport_ = transport;
    std::int32_t result = -1;
    const bool answered = execute(p, transport, &result);
    busy_ = false;
    busySeq_ = -1;
    if (loop_.interrupted() || !running_)
        return;
    lastSeq_ = seq;
    lastResult_ = result;
    lastAnswered_ = answered;
    if (answered)
        answer(seq, result, transport);
    ++requestsSinceAttach_;
    if (options_.faults.detachAfter > 0 && requestsSinceAttach_ == options_.faults.detachAfter)
        detach(transport);
}

bool QxLoader::execute(const Bytes& p, Transport transport, std::int32_t* result)
{
    const std::size_t length = p.size();
    switch (p[4]) {
    case zt::OP_NOP:
        if (faults_.options().noNop) {
            Event("nop-unanswered");
            return false;
        }
        *result = static_cast<std::int32_t>(faults_.options().nopAnswer.value_or(zt::QxNopAnswer));
        return true;
    case zt::OP_UPLOAD:
        *result = length >= static_cast<std::size_t>(zt::QxLenUploadHeader) ? doUpload(p) : -1;
        return true;
    case zt::OP_DOWNLOAD: {
        if (length < static_cast<std::size_t>(zt::QxLenDownload)) {
            *result = -1;
            return true;
        }
        const auto delivered = doDownload(p, transport);
        *result = delivered.value_or(-1);
        return delivered.has_value();
    }
    case zt::OP_CALCCRC32:
        *result = length >= static_cast<std::size_t>(zt::QxLenCalcCrc32) ? doCalcCrc(p) : -1;
        return true;
    case zt::OP_FLASHERASE:
        *result = length >= static_cast<std::size_t>(zt::QxLenFlashErase) ? doErase(p, transport) : -1;
        return true;
    case zt::OP_FLASHCOPY:
        *result = length >= static_cast<std::size_t>(zt::QxLenFlashCopy) ? doCopy(p, transport) : -1;
        return true;
    case zt::OP_FLASHLOCK:
        *result = length >= static_cast<std::size_t>(zt::QxLenFlashLock) ? doLock(p) : -1;
        return true;
    default:
        Log("%s: unknown request %s", TransportName(transport), OpName(p[4]).c_str());
        *result = -1;
        return true;
    }
}

void QxLoader::answer(std::uint8_t seq, std::int32_t result, Transport transport)
{
    Event("answer").kv("seq", seq).kv("result", static_cast<long long>(result)).kv("transport", TransportName(transport));
    send(BuildAck(seq, result), transport);
}

void QxLoader::send(Bytes packet, Transport transport)
{
    if (faults_.lose(transport, "out", packet))
        return;
    faults_.corrupt(transport, "out", packet);
    sendRaw(packet, transport);
}

void QxLoader::sendRaw(const Bytes& packet, Transport transport)
{
    if (transport == Transport::Serial) {
        serial_.write(packet.data(), packet.size());
        return;
    }
    if (udpFd_ < 0 || pcIp_[0] == 0) {
        Log("udp: no socket or no PC address, %s not sent", packet.size() > 4 ? OpName(packet[4]).c_str() : "?");
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(zt::QxUdpPort);
    std::memcpy(&to.sin_addr.s_addr, pcIp_, 4);
    if (::sendto(udpFd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        Log("udp: sendto %s failed: %s", IpText(pcIp_).c_str(), std::strerror(errno));
}

bool QxLoader::boxRequest(const Bytes& packet, Transport transport)
{
    for (int attempt = 1; attempt <= OwnRequestTries; ++attempt) {
        if (attempt > 1)
            Event("retry").kv("op", OpName(packet[4])).kv("seq", packet[5]).kv("n", attempt);
        waitingAck_ = true;
        waitSeq_ = packet[5];
        acked_ = false;
        send(packet, transport);
        const bool ok = loop_.runUntil([this] { return acked_; }, OwnRequestTimeoutMs);
        waitingAck_ = false;
        if (ok)
            return true;
        if (loop_.interrupted() || !running_)
            return false;
    }
    Event("box-request-failed").kv("op", OpName(packet[4])).kv("seq", packet[5]);
    return false;
}

void QxLoader::detach(Transport transport)
{
    const std::uint8_t seq = nextBoxSeq();
    Event("detach").kv("seq", seq).kv("transport", TransportName(transport));
    boxRequest(BuildDetach(seq), transport);
    if (loop_.interrupted() || !running_)
        return;
    attached_ = false;
    junk_.stop();
    lastSeq_ = -1;
    lastAnswered_ = false;
    loop_.cancel(discoverTimer_);
    discoverTimer_ = loop_.every(DiscoverIntervalMs, [this] { sendDiscover(); });
}

bool QxLoader::powerFailsNow()
{
    const int at = faults_.options().powerCycleAfterRequests;
    if (at <= 0 || requestsSinceAttach_ + 1 != at || !faults_.takeScheduledPowerCycle())
        return false;
    Event("fault").kv("kind", "power-cycle").kv("trigger", "requests").kv("n", at);
    if (powerFail_)
        powerFail_();
    return true;
}

bool QxLoader::idleForJunk() const
{
    if (!running_ || !attached_ || busy_ || waitingAck_ || MonoMs() - lastToolPacketMs_ < StaleJunk::QuietMs)
        return false;
    // A request on its way must not meet a forged answer: nothing may be
    // waiting to be read.
    if (serial_.inputPending())
        return false;
    pollfd p{udpFd_, POLLIN, 0};
    return udpFd_ < 0 || ::poll(&p, 1, 0) <= 0;
}

} // namespace boxsim
