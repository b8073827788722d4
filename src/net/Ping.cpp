#include "net/Ping.h"

#include "common/Clock.h"
#include "net/InternetChecksum.h"
#include "net/Ipv4Address.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zt {

namespace {

constexpr int kReplyBufferSize = 128;

class SocketHandle {
public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The unprivileged ICMP datagram socket where the system allows it, else a
// raw socket (needs CAP_NET_RAW).
int OpenEchoSocket(bool& raw)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = false;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = true;
    }
    return fd;
}

} // namespace

bool PingAddress(const QString& address, int timeoutMs)
{
    return PingAddress(address, timeoutMs, 0, {});
}

bool PingAddress(const QString& address, int timeoutMs, int sliceMs, const std::function<bool()>& keepWaiting)
{
    const std::optional<Ipv4Address> parsed = Ipv4Address::FromDottedQuad(address);
    if (!parsed)
        return false;
    const std::uint32_t target = parsed->value();

    bool raw = false;
    SocketHandle sock(OpenEchoSocket(raw));
    if (sock.get() < 0)
        return false;

    static std::atomic<std::uint16_t> nextSequence{1};
    const std::uint16_t sequence = nextSequence++;
    std::uint16_t identifier = static_cast<std::uint16_t>(::getpid());

    std::uint8_t request[8] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 0};
    request[4] = static_cast<std::uint8_t>(identifier >> 8);
    request[5] = static_cast<std::uint8_t>(identifier);
    request[6] = static_cast<std::uint8_t>(sequence >> 8);
    request[7] = static_cast<std::uint8_t>(sequence);
    const std::uint16_t checksum = InternetChecksum(request, sizeof request);
    request[2] = static_cast<std::uint8_t>(checksum >> 8);
    request[3] = static_cast<std::uint8_t>(checksum);

    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(target);

    const std::int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    if (::sendto(sock.get(), request, sizeof request, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(sizeof request))
        return false;

    if (!raw) {
        // The kernel puts the socket's own identifier into the request.
        sockaddr_in local;
        socklen_t length = sizeof local;
        if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return false;
        identifier = ntohs(local.sin_port);
    }

    for (;;) {
        std::uint8_t reply[kReplyBufferSize];
        sockaddr_in from;
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(sock.get(), reply, sizeof reply, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n >= 0) {
            std::size_t offset = 0;
            if (raw) {
                // A raw socket hands over the IP header as well.
                if (n < 1)
                    continue;
                offset = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
            }
            if (static_cast<std::size_t>(n) >= offset + 8 && fromLength >= sizeof from
                && from.sin_addr.s_addr == to.sin_addr.s_addr) {
                const std::uint8_t* icmp = reply + offset;
                const std::uint16_t id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
                const std::uint16_t seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
                if (icmp[0] == ICMP_ECHOREPLY && icmp[1] == 0 && id == identifier && seq == sequence)
                    return true;
            }
            // Somebody else's packet: read on while there is time.
            if (NowMs() >= deadline)
                return false;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;

        std::int64_t remaining = deadline - NowMs();
        if (remaining <= 0)
            return false;
        if (keepWaiting && sliceMs > 0 && remaining > sliceMs)
            remaining = sliceMs;
        pollfd p = {sock.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(remaining));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready == 0 && keepWaiting && !keepWaiting())
            return false;
    }
}

} // namespace zt
