#include "sim/QxLoader.h"

#include "common/BoxConstants.h"
#include "loader/Crc32.h"
#include "sim/EventLog.h"

#include <algorithm>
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
    : loop_(loop), serial_(serial), options_(options), faults_(faults), flash_(flash), ram_(ram), net_(net)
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
    case zt::OP_DOWNLOAD:
        *result = length >= static_cast<std::size_t>(zt::QxLenDownload) ? doDownload(p, transport) : -1;
        return true;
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
    if (transport == Transport::Serial) {
        serial_.write(packet.data(), packet.size());
        return;
    }
    if (udpFd_ < 0 || pcIp_[0] == 0) {
        Log("udp: no socket or no PC address, %s not sent", OpName(packet[4]).c_str());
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
    lastSeq_ = -1;
    lastAnswered_ = false;
    loop_.cancel(discoverTimer_);
    discoverTimer_ = loop_.every(DiscoverIntervalMs, [this] { sendDiscover(); });
}

std::int32_t QxLoader::doUpload(const Bytes& p)
{
    const std::uint32_t address = GetU32(p.data() + 6);
    const std::uint32_t count = GetU32(p.data() + 10);
    if (count > p.size() - zt::QxLenUploadHeader || !ram_.contains(address, count))
        return -1;
    ram_.write(address, p.data() + 14, count);
    return static_cast<std::int32_t>(count);
}

bool QxLoader::readMemory(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const
{
    if (ram_.contains(address, length))
        ram_.read(address, out, length);
    else if (flash_.contains(address, length))
        flash_.read(address, out, length);
    else
        return false;
    return true;
}

std::int32_t QxLoader::doDownload(const Bytes& p, Transport transport)
{
    const std::uint32_t address = GetU32(p.data() + 6);
    const std::uint32_t length = GetU32(p.data() + 10);
    if (!ram_.contains(address, length) && !flash_.contains(address, length))
        return -1;
    std::uint32_t deliver = length;
    if (faults_.options().downloadShort && length > 0) {
        deliver = length - 1;
        Event("fault").kv("kind", "download-short");
    }
    Event("download-start").hex("addr", address).kv("len", static_cast<long long>(length));
    std::uint32_t sent = 0;
    std::uint8_t buffer[DownloadChunk];
    while (sent < deliver) {
        const std::uint32_t n = std::min(DownloadChunk, deliver - sent);
        readMemory(address + sent, buffer, n);
        if (!boxRequest(BuildUpload(nextBoxSeq(), address + sent, buffer, n), transport))
            break;
        sent += n;
    }
    Event("download-done").kv("bytes", static_cast<long long>(sent));
    return static_cast<std::int32_t>(sent);
}

std::int32_t QxLoader::doCalcCrc(const Bytes& p)
{
    const std::uint32_t address = GetU32(p.data() + 6);
    const std::uint32_t length = GetU32(p.data() + 10);
    const bool inRam = ram_.contains(address, length);
    if (!inRam && !flash_.contains(address, length))
        return -1;
    std::uint32_t crc = 0xFFFFFFFFu;
    std::vector<std::uint8_t> buffer(SparseRam::PieceSize);
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = std::min<std::uint32_t>(SparseRam::PieceSize, length - done);
        readMemory(address + done, buffer.data(), n);
        crc = zt::CalcCrc32Pieces(crc, buffer.data(), n);
        done += n;
    }
    const bool wrong = inRam ? faults_.options().wrongMemCrc : faults_.options().wrongFlashCrc;
    if (wrong) {
        Event("fault").kv("kind", inRam ? "wrong-mem-crc" : "wrong-flash-crc");
        crc ^= 0x00000001u;
    }
    Event("crc").kv("area", inRam ? "ram" : "flash").hex("addr", address).kv("len", static_cast<long long>(length)).hex("crc", crc);
    return static_cast<std::int32_t>(crc);
}

QxLoader::Progress::Progress(QxLoader& loader, Transport transport, std::uint64_t total)
    : loader_(loader), transport_(transport), total_(std::max<std::uint64_t>(total, 1)),
      step_(std::max<std::uint64_t>(total_ / 20, 1)), next_(step_)
{
}

void QxLoader::Progress::advance(std::uint64_t done)
{
    if (done < next_ && done < total_)
        return;
    while (next_ <= done)
        next_ += step_;
    const auto value =
        static_cast<std::uint32_t>(std::min(done, total_) * loader_.options_.model->progressMax / total_);
    const std::uint8_t seq = loader_.nextBoxSeq();
    Event("progress").kv("value", static_cast<long long>(value)).kv("seq", seq);
    loader_.boxRequest(BuildProgress(seq, value), transport_);
}

std::int32_t QxLoader::doErase(const Bytes& p, Transport transport)
{
    const std::uint32_t address = GetU32(p.data() + 6);
    const std::uint32_t length = GetU32(p.data() + 10);
    if (length == 0)
        return 0;
    if (!flash_.contains(address, length))
        return -1;
    const int first = flash_.blockOf(address);
    const int last = flash_.blockOf(address + length - 1);
    const int total = last - first + 1;
    const int stopAt = faults_.options().failErase ? first + total / 2 : last + 1;
    Progress progress(*this, transport, static_cast<std::uint64_t>(total));
    int block = first;
    const char* outcome = "ok";
    for (; block <= last; ++block) {
        if (block == stopAt) {
            outcome = "fault";
            Event("fault").kv("kind", "fail-erase").hex("at", flash_.blockAddress(block));
            break;
        }
        const NorFlash::Status status = flash_.eraseBlock(block);
        if (status != NorFlash::Status::Ok) {
            outcome = status == NorFlash::Status::Locked ? "locked" : "error";
            break;
        }
        if (options_.eraseBlockMs > 0 && !loop_.sleep(options_.eraseBlockMs))
            return -1;
        progress.advance(static_cast<std::uint64_t>(block - first + 1));
        if (loop_.interrupted() || !running_)
            return -1;
    }
    std::int32_t result = static_cast<std::int32_t>(length);
    if (block <= last) {
        const std::int64_t done = std::int64_t(flash_.blockAddress(block)) - address;
        result = static_cast<std::int32_t>(std::max<std::int64_t>(done, 0));
    }
    Event("flash-erased")
        .hex("addr", address)
        .kv("len", static_cast<long long>(length))
        .kv("blocks", block - first)
        .kv("result", static_cast<long long>(result))
        .kv("outcome", outcome);
    return result;
}

std::int32_t QxLoader::doCopy(const Bytes& p, Transport transport)
{
    const std::uint32_t dest = GetU32(p.data() + 6);
    const std::uint32_t source = GetU32(p.data() + 10);
    const std::uint32_t length = GetU32(p.data() + 14);
    if (length == 0)
        return 0;
    if (!flash_.contains(dest, length) || !ram_.contains(source, length))
        return -1;
    const char* outcome = "ok";
    const ModelInfo& model = *options_.model;
    if (model.eraseOnCopy) {
        // NAND: every block written is erased first.
        for (int b = flash_.blockOf(dest); b <= flash_.blockOf(dest + length - 1); ++b) {
            if (flash_.eraseBlock(b) != NorFlash::Status::Ok) {
                Event("flash-written").hex("dest", dest).kv("len", static_cast<long long>(length)).kv("result", 0).kv("outcome", "erase-failed");
                return 0;
            }
        }
    }
    const std::uint32_t stopAt = faults_.options().failCopy ? length / 2 : length;
    Progress progress(*this, transport, length);
    std::vector<std::uint8_t> buffer(flash_.blockSize());
    std::uint32_t done = 0;
    while (done < length) {
        if (done >= stopAt) {
            outcome = "fault";
            Event("fault").kv("kind", "fail-copy").hex("at", dest + done);
            break;
        }
        const std::uint32_t at = dest + done;
        const std::uint32_t blockEnd = flash_.blockAddress(flash_.blockOf(at)) + flash_.blockSize();
        std::uint32_t n = std::min(length - done, blockEnd - at);
        if (stopAt < length)
            n = std::min(n, std::max<std::uint32_t>(stopAt - done, 1));
        ram_.read(source + done, buffer.data(), n);
        std::uint32_t mismatch = n;
        const NorFlash::Status status = flash_.program(at, buffer.data(), n, &mismatch);
        if (status != NorFlash::Status::Ok) {
            outcome = status == NorFlash::Status::Locked ? "locked" : "error";
            break;
        }
        if (mismatch < n) {
            // A bit that would have to go from 0 to 1: the verify fails.
            done += mismatch;
            outcome = "verify";
            break;
        }
        done += n;
        if (options_.programBlockMs > 0 && !loop_.sleep(options_.programBlockMs))
            return -1;
        progress.advance(done);
        if (loop_.interrupted() || !running_)
            return -1;
    }
    Event("flash-written")
        .hex("dest", dest)
        .hex("src", source)
        .kv("len", static_cast<long long>(length))
        .kv("result", static_cast<long long>(done))
        .kv("outcome", outcome);
    return static_cast<std::int32_t>(done);
}

std::int32_t QxLoader::doLock(const Bytes& p)
{
    const std::uint8_t mode = p[6];
    const std::uint32_t address = GetU32(p.data() + 7);
    const std::uint32_t length = std::max<std::uint32_t>(GetU32(p.data() + 11), 1);
    std::int32_t result = -1;
    if (flash_.contains(address, length)) {
        if (mode == 0) {
            // The chip's clear command releases every block at once.
            flash_.clearAllLocks();
            result = flash_.blockCount();
        } else if (mode == 1) {
            const int first = flash_.blockOf(address);
            const int last = flash_.blockOf(address + length - 1);
            for (int b = first; b <= last; ++b)
                flash_.setLock(b, true);
            result = last - first + 1;
        }
    }
    Event("flash-lock").kv("mode", mode).hex("addr", address).kv("len", static_cast<long long>(length)).kv("result", static_cast<long long>(result));
    return result;
}

} // namespace boxsim
