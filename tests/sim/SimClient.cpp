/*
 * Carries the boot dialogue and packet exchange over a raw pty or UDP, and probes an address with
 * ICMP. What the pty delivers collects in one unread buffer that both waitFor and SerialLink
 * consume from the front, so text left over from the boot is skipped and counted by the link.
 * QxClient works on top of either link and deals with the box's own requests while it waits for
 * something else. The waiting loops poll in slices of about 5 ms and run Qt events in between, so
 * this thread's timers and notifiers keep working.
 */
#include "SimClient.h"

#include "common/BoxConstants.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "sim/EventLog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace simtest {

using namespace boxsim;

Bytes PrepareLoader(const QString& toolModel, const QString& boxIp, bool recover)
{
    auto info = std::make_unique<zt::TBoxInfo>();
    zt::ClearBoxInfo(*info);
    QString open, save;
    zt::GetLoader(*info, toolModel, boxIp, recover, open, save);
    // The bytes are copied out here because info, which holds them, is freed on return.
    return Bytes(info->QX_LOADER, info->QX_LOADER + info->QX_LOADERSIZE + 4);
}

std::uint32_t Bzip2Crc(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t done = 0; done < bytes.size();) {
        // The length is passed as 16 bits, so longer input goes in pieces with crc carried between
        // calls: 2500 bytes run as 1024, 1024 and 452. Empty input skips the loop and gives
        // ~0xFFFFFFFF = 0.
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(1024, bytes.size() - done));
        crc = zt::CalcCrc32Msb(crc, bytes.data() + done, n);
        done += n;
    }
    return ~crc;
}

namespace {

void Pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

} // namespace

PtyClient::~PtyClient()
{
    close();
}

bool PtyClient::open(const QString& path)
{
    close();
    fd_ = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    termios t{};
    tcgetattr(fd_, &t);
    // Without raw mode the terminal layer would echo input, translate line ends and act on control
    // bytes, which would corrupt binary packets.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(fd_, TCSANOW, &t);
    return true;
}

void PtyClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// The 20 s limit spans the whole call but is looked at only when a write makes no progress. A full
// pty (EAGAIN) is waited for; any other error returns false, possibly with part of the bytes
// already sent.
bool PtyClient::write(const std::string& bytes)
{
    std::size_t done = 0;
    QDeadlineTimer deadline(20000);
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1024));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            return false;
        if (deadline.hasExpired())
            return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 5);
        // Taking input here lets a peer that is itself stuck on a full output buffer go on;
        // otherwise both ends could wait for each other.
        pull(0);
        Pump();
    }
    return true;
}

void PtyClient::pull(int waitMs)
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN)) {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            unread_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    Pump();
}

// The buffer is searched before the deadline is checked, so a timeout of 0 still finds text
// already there. After a match the rest stays: waiting for "ok\n" in "xok\nQX" leaves "QX". On a
// timeout nothing is removed.
bool PtyClient::waitFor(const std::string& text, int timeoutMs, std::string* taken)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const std::size_t at = unread_.find(text);
        if (at != std::string::npos) {
            if (taken)
                *taken = unread_.substr(0, at + text.size());
            unread_.erase(0, at + text.size());
            return true;
        }
        if (deadline.hasExpired())
            return false;
        pull(5);
    }
}

// Cuts one frame off the front of the unread buffer: "QX", a 16-bit length of the whole frame,
// content and checksum. An incomplete frame stays in place for the next call.
std::optional<Bytes> SerialLink::take()
{
    std::string& b = pty_.unread();
    for (;;) {
        const std::size_t at = b.find("QX");
        if (at == std::string::npos) {
            // A trailing Q may be the first half of a "QX" split between two reads, so it is kept.
            const std::size_t keep = !b.empty() && b.back() == 'Q' ? 1 : 0;
            skippedBytes += b.size() - keep;
            b.erase(0, b.size() - keep);
            return std::nullopt;
        }
        skippedBytes += at;
        b.erase(0, at);
        if (b.size() < 4)
            return std::nullopt;
        // High byte first: 01 02 means 1 * 256 + 2 = 258. The casts keep bytes from 0x80 up from
        // turning negative where char is signed.
        const std::size_t length = (std::size_t(std::uint8_t(b[2])) << 8) | std::uint8_t(b[3]);
        if (length < 5 || length > 2048) {
            b.erase(0, 1);
            ++skippedBytes;
            continue;
        }
        if (b.size() < length)
            return std::nullopt;
        Bytes p(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(length));
        // The checksum byte makes the XOR of an intact frame 0. On a mismatch only the Q is
        // dropped, since the length may be wrong too and a real frame may start inside the
        // rejected bytes.
        if (XorSum(p.data(), p.size()) != 0) {
            b.erase(0, 1);
            ++skippedBytes;
            ++badFrames;
            continue;
        }
        b.erase(0, length);
        return p;
    }
}

std::optional<Bytes> SerialLink::receive(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (auto p = take())
            return p;
        if (deadline.hasExpired())
            return std::nullopt;
        pty_.pull(5);
    }
}

UdpLink::~UdpLink()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool UdpLink::open(const QString& boxIp, QString* error)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(zt::QxUdpPort);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        *error = QStringLiteral("bind 20824: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    in_addr a{};
    if (inet_pton(AF_INET, boxIp.toLatin1().constData(), &a) != 1) {
        *error = QStringLiteral("bad address ") + boxIp;
        return false;
    }
    // Already in network byte order, so send() uses it without htonl.
    box_ = a.s_addr;
    return true;
}

void UdpLink::send(const Bytes& packet)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(zt::QxUdpPort);
    to.sin_addr.s_addr = box_;
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Datagrams that fail CheckPacket are dropped without ending the wait, and lastSender_ keeps its
// earlier value.
std::optional<Bytes> UdpLink::receive(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        std::uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0 && CheckPacket(buffer, static_cast<std::size_t>(n)) == PacketCheck::Ok) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            lastSender_ = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
            // The packet's own length field sets the end, so bytes behind the packet in the
            // datagram are cut off.
            return Bytes(buffer, buffer + ((std::size_t(buffer[2]) << 8) | buffer[3]));
        }
        if (deadline.hasExpired())
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 5);
        Pump();
    }
}

std::optional<Bytes> UdpLink::receiveRaw(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        std::uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // An empty datagram counts too: it gives an empty Bytes, distinct from the nullopt of a
        // timeout.
        if (n >= 0) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            lastSender_ = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
            return Bytes(buffer, buffer + n);
        }
        if (deadline.hasExpired())
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 5);
        Pump();
    }
}

Bytes QxClient::Attach(const std::uint8_t mac[6], const std::uint8_t boxIp[4], const std::uint8_t pcIp[4])
{
    Bytes operands{0x01, 0xC2, 0x00}; // 115200
    operands.insert(operands.end(), mac, mac + 6);
    operands.insert(operands.end(), boxIp, boxIp + 4);
    operands.insert(operands.end(), pcIp, pcIp + 4);
    return BuildPacket(zt::OP_ATTACH, 0, operands);
}

Bytes QxClient::Op(std::uint8_t opcode, std::uint8_t seq, std::initializer_list<std::uint32_t> words)
{
    Bytes operands;
    for (std::uint32_t w : words)
        PutU32(operands, w);
    return BuildPacket(opcode, seq, operands);
}

// Records a request from the box and acknowledges it under its own sequence number, whatever its
// opcode. Discover packets, ACKs and packets too short for a header and checksum (6 + 1 bytes) are
// neither recorded nor answered.
bool QxClient::handleBoxPacket(const Bytes& p)
{
    const std::uint8_t op = p[4];
    if (op == zt::OP_DISCOVER || op == zt::OP_ACK || p.size() < 7)
        return false;
    boxSeqs.push_back(p[5]);
    // 15 is the size with no data: 6 header bytes, address, count and checksum (6 + 4 + 4 + 1).
    if (op == zt::OP_UPLOAD && p.size() >= 15) {
        const std::uint32_t address = GetU32(p.data() + 6);
        const std::uint32_t count = GetU32(p.data() + 10);
        const Bytes data(p.begin() + 14, p.end() - 1);
        uploadLog.push_back(BoxUpload{address, count, data});
        // A later packet for the same address replaces the earlier bytes here, while uploadLog
        // keeps both.
        if (count <= data.size())
            uploads[address] = Bytes(data.begin(), data.begin() + count);
    } else if (op == zt::OP_PROGRESS && p.size() >= 11)
        progress.push_back(GetU32(p.data() + 6));
    else if (op == zt::OP_DETACH)
        ++detaches;
    if (answerBox)
        link_->send(BuildAck(p[5], 0));
    return true;
}

std::vector<Bytes> QxClient::drain(int quietMs, int maxMs)
{
    std::vector<Bytes> got;
    QDeadlineTimer deadline(maxMs);
    while (!deadline.hasExpired()) {
        auto p = link_->receive(quietMs);
        if (!p)
            break;
        handleBoxPacket(*p);
        got.push_back(*p);
    }
    return got;
}

// The packet found is returned without passing through handleBoxPacket, so it is neither recorded
// nor acknowledged. Unlike the links' receive, a timeout of 0 returns nothing even if a packet is
// waiting.
std::optional<Bytes> QxClient::waitForPacket(std::uint8_t opcode, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // The time can run out between the loop's check and this call, hence the minimum of 1 ms.
        auto p = link_->receive(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
        if (!p)
            break;
        if ((*p)[4] == opcode)
            return p;
        handleBoxPacket(*p);
    }
    return std::nullopt;
}

std::optional<std::int32_t> QxClient::request(const Bytes& packet, int timeoutMs)
{
    link_->send(packet);
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        auto p = link_->receive(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
        if (!p)
            break;
        // An ACK with another sequence number, such as a late one for an earlier request, is
        // passed over. The result is read as signed, so 0xFFFFFFFF comes back as -1.
        if ((*p)[4] == zt::OP_ACK && p->size() >= 11 && (*p)[5] == packet[5])
            return static_cast<std::int32_t>(GetU32(p->data() + 6));
        handleBoxPacket(*p);
    }
    return std::nullopt;
}

// Each step waits for the box's text before the next write. The two short writes are not checked;
// if one fails, the missing answer ends the dialogue.
bool BootAndUpload(PtyClient& pty, const std::string& banner, const Bytes& loader, std::string* why)
{
    if (!pty.waitFor(banner, 10000)) {
        *why = "no banner, got: " + Printable(pty.unread());
        return false;
    }
    pty.write("plinx");
    if (!pty.waitFor("ok\n", 5000)) {
        *why = "no ok";
        return false;
    }
    const auto size = static_cast<std::uint32_t>(loader.size());
    // The last three bytes carry the size, high byte first: 0x012345 goes out as 01 23 45.
    pty.write(Bytes{0x47, 0x34, 0, 0, 0, std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size)});
    if (!pty.waitFor("loading instr. file", 5000)) {
        *why = "no loading instr. file";
        return false;
    }
    if (!pty.write(loader)) {
        *why = "loader upload failed";
        return false;
    }
    return true;
}

bool Ping(const QString& address, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, address.toLatin1().constData(), &to.sin_addr);
    static std::uint16_t sequence = 0;
    const std::uint16_t id = static_cast<std::uint16_t>(getpid());
    // A new number per call keeps a late reply to an earlier ping from counting for this one.
    const std::uint16_t seq = ++sequence;
    std::uint8_t echo[16] = {ICMP_ECHO, 0, 0, 0, std::uint8_t(id >> 8), std::uint8_t(id), std::uint8_t(seq >> 8),
                             std::uint8_t(seq), 'z', 't', 'p', 'i', 'n', 'g', 0, 0};
    std::uint32_t sum = 0;
    for (int i = 0; i < 16; i += 2)
        sum += (std::uint32_t(echo[i]) << 8) | echo[i + 1];
    // Folding can carry again, hence the loop: 0x2FFFE becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    echo[2] = std::uint8_t(~sum >> 8);
    echo[3] = std::uint8_t(~sum);
    ::sendto(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

    bool answered = false;
    QDeadlineTimer deadline(timeoutMs);
    while (!answered && !deadline.hasExpired()) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5);
        std::uint8_t reply[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) {
            // A raw IPv4 socket delivers the IP header as well; its low nibble counts 4-byte
            // words, so 5 puts the ICMP part at byte 20.
            const std::size_t ihl = std::size_t(reply[0] & 0x0F) * 4;
            if (static_cast<std::size_t>(n) >= ihl + 8 && reply[ihl] == ICMP_ECHOREPLY &&
                reply[ihl + 4] == echo[4] && reply[ihl + 5] == echo[5] && reply[ihl + 6] == echo[6] &&
                reply[ihl + 7] == echo[7] && from.sin_addr.s_addr == to.sin_addr.s_addr)
                answered = true;
        }
        Pump();
    }
    ::close(fd);
    return answered;
}

} // namespace simtest
