#include "NetTestUtil.h"

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zt::test {

bool EnterFreshNetNamespace(QString* why)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        if (why)
            *why = QStringLiteral("unshare(CLONE_NEWNET): %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
        ifr.ifr_flags |= IFF_UP;
        up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!up && why)
        *why = QStringLiteral("loopback up: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (fd >= 0)
        ::close(fd);
    return up;
}

bool RunInFreshNetNamespace(const std::function<void()>& body, QString* why)
{
    bool entered = false;
    QString reason;
    std::thread worker([&] {
        entered = EnterFreshNetNamespace(&reason);
        if (entered)
            body();
    });
    worker.join();
    if (!entered && why)
        *why = reason;
    return entered;
}

bool WriteSysctl(const char* path, const char* value)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::size_t length = std::strlen(value);
    const bool ok = ::write(fd, value, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return ok;
}

bool DropNetRawCapability()
{
    __user_cap_header_struct header;
    __user_cap_data_struct data[2];
    std::memset(&header, 0, sizeof header);
    std::memset(data, 0, sizeof data);
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0; // the calling thread
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

int OpenDescriptorCount()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

NoMoreDescriptors::NoMoreDescriptors()
{
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    savedSoft_ = limit.rlim_cur;
    const int lowestFree = ::dup(0);
    if (lowestFree < 0)
        return;
    ::close(lowestFree);
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

NoMoreDescriptors::~NoMoreDescriptors()
{
    if (!ok_)
        return;
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(savedSoft_);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint16_t BoundPort(int fd)
{
    sockaddr_in a;
    socklen_t length = sizeof a;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return 0;
    return ntohs(a.sin_port);
}

UdpPeer::UdpPeer(std::uint16_t port)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = BoundPort(fd_);
}

UdpPeer::~UdpPeer()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool UdpPeer::sendTo(const QByteArray& data, std::uint32_t address, std::uint16_t port)
{
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return ::sendto(fd_, data.constData(), static_cast<std::size_t>(data.size()), 0,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to)
        == data.size();
}

bool UdpPeer::receive(QByteArray& data, std::uint32_t& fromAddress, std::uint16_t& fromPort, int timeoutMs)
{
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return false;
    std::vector<char> buffer(70000);
    sockaddr_in from;
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0)
        return false;
    data = QByteArray(buffer.data(), static_cast<int>(n));
    fromAddress = ntohl(from.sin_addr.s_addr);
    fromPort = ntohs(from.sin_port);
    return true;
}

bool Ip(const QStringList& args)
{
    return QProcess::execute(QStringLiteral("ip"), args) == 0;
}

std::uint16_t UnusedUdpPort()
{
    UdpPeer probe;
    return probe.port();
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    std::swap(fd_, other.fd_);
    return *this;
}

void Fd::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Fd BoundTcp(const char* address, std::uint16_t port, bool listening, int receiveBuffer)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (!fd.ok() || ::inet_pton(AF_INET, address, &a.sin_addr) != 1)
        return Fd();
    if (receiveBuffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0
        || (listening && ::listen(fd.get(), 4) != 0))
        return Fd();
    return fd;
}

Fd AcceptTcp(int listener, QString* from, int timeoutMs)
{
    if (!Readable(listener, timeoutMs))
        return Fd();
    sockaddr_in a;
    socklen_t length = sizeof a;
    Fd peer(::accept4(listener, reinterpret_cast<sockaddr*>(&a), &length, SOCK_CLOEXEC));
    char text[INET_ADDRSTRLEN] = {};
    if (from && peer.ok())
        *from = QString::fromLatin1(::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text));
    return peer;
}

bool Readable(int fd, int timeoutMs)
{
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

QByteArray ReadUpTo(int fd, qsizetype count)
{
    QByteArray data;
    char buffer[65536];
    while (data.size() < count && Readable(fd, 10000)) {
        const qsizetype wanted = std::min<qsizetype>(sizeof buffer, count - data.size());
        const ssize_t n = ::recv(fd, buffer, static_cast<std::size_t>(wanted), 0);
        if (n <= 0)
            break;
        data.append(buffer, n);
    }
    return data;
}

} // namespace zt::test
