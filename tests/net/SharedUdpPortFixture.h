// What the shared UDP port's tests share: the boxes are plain sockets
// bound to 127.0.0.2, 127.0.0.3 ... on loopback in the test process's own
// network namespace (PrivateNetEnv.cpp), so that their sender addresses
// differ; packets, announcements and numbered datagrams; the process's
// sockets and threads.
#pragma once
#include "net/SharedUdpPort.h"

#include "NetTestUtil.h"
#include "TestSupport.h"
#include "common/AutoResetEvent.h"
#include "common/Clock.h"

#include <QDir>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sharedudptest {

using namespace zt;
using zt::test::BoundPort;
using zt::test::OpenDescriptorCount;
using zt::test::UdpPeer;
using zt::test::UnusedUdpPort;
using zt::test::WaitUntil;

inline constexpr std::uint32_t kLoopback = 0x7F000001u;

inline std::uint32_t BoxAddress(int k) // 127.0.0.2 for k = 0
{
    return kLoopback + 1 + std::uint32_t(k);
}

inline MacAddress BoxMac(std::uint8_t last)
{
    return MacAddress{0x02, 0x5A, 0x7E, 0x00, 0x00, last};
}

// A box's socket: bound to one loopback address, sending to the shared port.
class BoxSocket {
public:
    explicit BoxSocket(std::uint32_t address, std::uint16_t port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        port_ = BoundPort(fd_);
    }
    ~BoxSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    bool send(const std::vector<std::uint8_t>& data, std::uint16_t toPort)
    {
        const sockaddr_in to = [&] {
            sockaddr_in a;
            std::memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(toPort);
            a.sin_addr.s_addr = htonl(kLoopback);
            return a;
        }();
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to)
            == static_cast<ssize_t>(data.size());
    }
    // One datagram within timeoutMs; empty on time-out.
    std::vector<std::uint8_t> receive(int timeoutMs, std::uint16_t* fromPort = nullptr)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return {};
        std::vector<std::uint8_t> data(4096);
        sockaddr_in from;
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        data.resize(n > 0 ? std::size_t(n) : 0);
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        return data;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A packet with header, opcode, body and checksum.
inline std::vector<std::uint8_t> Packet(std::uint8_t opcode, const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> p = {QxMagic0, QxMagic1, 0, 0, opcode};
    p.insert(p.end(), body.begin(), body.end());
    p.push_back(0);
    p[2] = std::uint8_t(p.size() >> 8);
    p[3] = std::uint8_t(p.size());
    std::uint8_t x = 0;
    for (std::uint8_t b : p)
        x ^= b;
    p.back() = x;
    return p;
}

// An announcement: speed, hardware address, box address.
inline std::vector<std::uint8_t> Discover(const MacAddress& mac, std::uint32_t address)
{
    std::vector<std::uint8_t> body = {0x01, 0xC2, 0x00};
    body.insert(body.end(), mac.begin(), mac.end());
    for (int shift = 24; shift >= 0; shift -= 8)
        body.push_back(std::uint8_t(address >> shift));
    return Packet(OP_DISCOVER, body);
}

// A numbered datagram of box k.
inline std::vector<std::uint8_t> Numbered(int box, int number)
{
    return Packet(OP_PROGRESS, {std::uint8_t(number), std::uint8_t(box), std::uint8_t(number >> 8),
                                std::uint8_t(number >> 16), std::uint8_t(number >> 24)});
}

// UDP sockets of the process bound to port.
inline int SocketsOnPort(std::uint16_t port)
{
    int count = 0;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& name : fds) {
        char target[64] = {};
        const QByteArray path = QByteArrayLiteral("/proc/self/fd/") + name.toLatin1();
        if (::readlink(path.constData(), target, sizeof target - 1) <= 0 || std::strncmp(target, "socket:", 7) != 0)
            continue;
        const int fd = name.toInt();
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM && BoundPort(fd) == port)
            ++count;
    }
    return count;
}

// The address and port a socket is connected to; (0, 0) when it is not.
inline std::pair<std::uint32_t, std::uint16_t> PeerOf(int fd)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    socklen_t length = sizeof a;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return {0, 0};
    return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

inline int ThreadCount()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

inline bool PlainBindWorks(std::uint16_t port)
{
    UdpPeer probe(port);
    return probe.ok();
}

inline UdpSubscription::Options Box(std::uint32_t address, AutoResetEvent* event = nullptr)
{
    UdpSubscription::Options o;
    o.boxAddress = Ipv4Address::FromValue(address);
    o.wakeUp = event;
    return o;
}

// Waits until the reader thread has taken count datagrams in all.
inline bool ReaderTook(const UdpSubscription& s, std::uint64_t count)
{
    return WaitUntil([&] { return s.port().stats().received >= count; }, 10000);
}

class SharedUdpPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = UnusedUdpPort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(SharedUdpPort::OpenCount(), 0) << "a shared socket outlived its test";
    }
    std::uint16_t port = 0;
};

} // namespace sharedudptest
