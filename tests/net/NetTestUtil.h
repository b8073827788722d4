// Helpers for the network tests: private network stacks, plain UDP and TCP
// peers.
#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace zt::test {

// Moves the calling thread into a network namespace of its own with the
// loopback interface up.  False (and *why) when the system does not allow it.
bool EnterFreshNetNamespace(QString* why);

// Runs body on a thread of its own inside a fresh network namespace, so the
// rest of the process keeps its network.  False (and *why) when the
// namespace could not be made; body is not run then.
bool RunInFreshNetNamespace(const std::function<void()>& body, QString* why);

// Writes a value under /proc/sys for the calling thread's namespace.
bool WriteSysctl(const char* path, const char* value);

// Takes CAP_NET_RAW out of the calling thread's effective set.
bool DropNetRawCapability();

// Number of open file descriptors of the process.
int OpenDescriptorCount();

// While it lives, the process cannot open another file descriptor.
class NoMoreDescriptors {
public:
    NoMoreDescriptors();
    ~NoMoreDescriptors();
    NoMoreDescriptors(const NoMoreDescriptors&) = delete;
    NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    unsigned long long savedSoft_ = 0;
};

// Local port a socket is bound to; 0 when unknown.
std::uint16_t BoundPort(int fd);

// The network namespace that a test binary linking PrivateNetEnv.cpp moves
// its main thread into before the tests run: loopback up, and a veth link
// ztu0 (10.77.0.1/24, peer ztu1 without address) with the route for
// 255.255.255.255.
struct PrivateNet {
    bool entered = false; // own namespace
    bool link = false;    // ztu0 and its routes are there
    QString why;          // what failed
};
const PrivateNet& ThePrivateNet();

// Runs the ip tool (in the calling thread's namespace); true on success.
bool Ip(const QStringList& args);

// A plain UDP socket bound to a port of its own on all IPv4 addresses.
class UdpPeer {
public:
    explicit UdpPeer(std::uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    bool sendTo(const QByteArray& data, std::uint32_t address, std::uint16_t port);
    // One datagram, waiting at most timeoutMs; false on time-out.
    bool receive(QByteArray& data, std::uint32_t& fromAddress, std::uint16_t& fromPort, int timeoutMs);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that nothing holds at the moment (bound and released again).
std::uint16_t UnusedUdpPort();

// A descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }
    void reset();
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A TCP socket bound to address:port (0: a free one), listening unless told
// otherwise; a receive buffer size, when given, is inherited by the
// connections it accepts.  Not ok() when that failed.
Fd BoundTcp(const char* address, std::uint16_t port = 0, bool listening = true, int receiveBuffer = 0);

// One pending connection, waiting at most timeoutMs; *from gets its source
// address as text.
Fd AcceptTcp(int listener, QString* from = nullptr, int timeoutMs = 10000);

// fd becomes readable within timeoutMs.
bool Readable(int fd, int timeoutMs);

// Reads until count bytes came, the peer closed, or 10 s passed in silence.
QByteArray ReadUpTo(int fd, qsizetype count);

} // namespace zt::test
