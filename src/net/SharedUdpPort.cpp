#include "net/SharedUdpPort.h"

#include "net/SharedUdpPortParts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>

// Locks: the registry's, then a port's, then a subscription's queue.  The
// reader thread takes only the last two, so the registry may join it while
// it holds its own.  No lock is held while a descriptor is signalled.

namespace zt {

namespace sharedudp {

sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

void SignalFd(int fd)
{
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ClearFd(int fd)
{
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

} // namespace sharedudp

using namespace sharedudp;

UdpSubscription::Doorbell::~Doorbell()
{
    ::close(fd);
}

void UdpSubscription::Doorbell::ring()
{
    SignalFd(fd);
    rung.store(true, std::memory_order_release);
}

void UdpSubscription::Doorbell::quiet(const std::atomic<int>& queued)
{
    if (!rung.exchange(false, std::memory_order_acq_rel))
        return;
    ClearFd(fd);
    if (queued.load(std::memory_order_acquire) > 0)
        ring();
}

namespace {

// Datagrams read in one go before the reader looks for the stop signal
// again.
constexpr int kReadBurst = 64;
// An announcement must reach the box address field for the routing to read
// it.
constexpr int kDiscoverRoutable = 18;

std::uint32_t BigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

} // namespace

// The open sockets by network namespace and port.
struct SharedUdpPort::Registry {
    using Key = std::tuple<dev_t, ino_t, std::uint16_t>;

    std::mutex mutex;
    std::map<Key, SharedUdpPort*> ports;

    static Registry& instance()
    {
        static Registry* const registry = new Registry; // never destroyed: ports may outlive static teardown
        return *registry;
    }

    // The calling thread's network namespace and the port.
    static Key keyOf(std::uint16_t port)
    {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        if (::stat("/proc/thread-self/ns/net", &st) != 0)
            std::memset(&st, 0, sizeof st);
        return Key(st.st_dev, st.st_ino, port);
    }
};

SharedUdpPort::SharedUdpPort(std::uint16_t port, int socket, int stopFd, dev_t netnsDevice, ino_t netnsInode)
    : localPort_(port)
    , socket_(socket)
    , stopFd_(stopFd)
    , netnsDevice_(netnsDevice)
    , netnsInode_(netnsInode)
{
}

SharedUdpPort::~SharedUdpPort()
{
    if (reader_.joinable()) {
        SignalFd(stopFd_);
        reader_.join();
    }
    ::close(socket_);
    ::close(stopFd_);
}

SharedUdpPort* SharedUdpPort::Acquire(std::uint16_t port, int* error)
{
    int ignored = 0;
    int& err = error ? *error : ignored;
    err = 0;
    if (port == 0) {
        err = EINVAL;
        return nullptr;
    }

    Registry& registry = Registry::instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const Registry::Key key = Registry::keyOf(port);
    const auto found = registry.ports.find(key);
    if (found != registry.ports.end()) {
        ++found->second->references_;
        return found->second;
    }

    // Bound as the single-box endpoint binds: IPv4, all local addresses,
    // no address reuse, so that another holder of the port is seen.  Only
    // then may the port be shared, by the boxes' own sockets: a socket
    // that binds without both options later (another program, another run
    // of this one) still finds the port taken.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    const sockaddr_in local = Endpoint(INADDR_ANY, port);
    const int on = 1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        err = errno;
        ::close(fd);
        return nullptr;
    }
    const int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd < 0) {
        err = errno;
        ::close(fd);
        return nullptr;
    }

    auto* shared = new SharedUdpPort(port, fd, stopFd, std::get<0>(key), std::get<1>(key));
    try {
        shared->reader_ = std::thread(&SharedUdpPort::readLoop, shared);
    } catch (const std::system_error& e) {
        err = e.code().value() ? e.code().value() : EAGAIN;
        delete shared;
        return nullptr;
    }
    shared->references_ = 1;
    registry.ports.emplace(key, shared);
    return shared;
}

void SharedUdpPort::Release(SharedUdpPort* port)
{
    if (!port)
        return;
    Registry& registry = Registry::instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (--port->references_ > 0)
        return;
    for (auto it = registry.ports.begin(); it != registry.ports.end(); ++it) {
        if (it->second == port) {
            registry.ports.erase(it);
            break;
        }
    }
    // Closed under the registry's lock: a new Acquire of the port binds
    // only after this socket is gone.
    delete port;
}

int SharedUdpPort::OpenCount()
{
    Registry& registry = Registry::instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return static_cast<int>(registry.ports.size());
}

bool SharedUdpPort::IsOpen(std::uint16_t port)
{
    Registry& registry = Registry::instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.ports.count(Registry::keyOf(port)) != 0;
}

bool SharedUdpPort::inItsNamespace() const
{
    const Registry::Key key = Registry::keyOf(localPort_);
    return std::get<0>(key) == netnsDevice_ && std::get<1>(key) == netnsInode_;
}

SharedUdpPort::Stats SharedUdpPort::stats() const
{
    constexpr auto relaxed = std::memory_order_relaxed;
    Stats s;
    s.received = counts_.received.load(std::memory_order_acquire);
    s.delivered = counts_.delivered.load(relaxed);
    s.direct = counts_.direct.load(relaxed);
    s.unrouted = counts_.unrouted.load(relaxed);
    s.overflow = counts_.overflow.load(relaxed);
    s.discarded = counts_.discarded.load(relaxed);
    s.receiveErrors = counts_.receiveErrors.load(relaxed);
    s.lastReceiveError = counts_.lastReceiveError.load(relaxed);
    s.lastUnroutedSender = Ipv4Address::FromValue(counts_.lastUnroutedSender.load(relaxed));
    s.lastUnroutedPort = counts_.lastUnroutedPort.load(relaxed);
    return s;
}

void SharedUdpPort::noteReceiveError(int error)
{
    counts_.lastReceiveError.store(error, std::memory_order_relaxed);
    counts_.receiveErrors.fetch_add(1, std::memory_order_relaxed);
}

int SharedUdpPort::subscriptionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(subscriptions_.size());
}

bool SharedUdpPort::addressTaken(Ipv4Address address, const UdpSubscription* except) const
{
    if (address.value() == 0)
        return false;
    return std::any_of(subscriptions_.begin(), subscriptions_.end(), [&](const UdpSubscription* s) {
        return s != except && s->boxAddress_.load() == address.value();
    });
}

bool SharedUdpPort::add(UdpSubscription* subscription, int* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (addressTaken(subscription->boxAddress(), subscription)) {
        if (error)
            *error = EEXIST;
        return false;
    }
    subscriptions_.push_back(subscription);
    return true;
}

void SharedUdpPort::remove(UdpSubscription* subscription)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(subscriptions_.begin(), subscriptions_.end(), subscription);
    if (it == subscriptions_.end())
        return;
    subscriptions_.erase(it);
    counts_.discarded.fetch_add(static_cast<std::uint64_t>(subscription->discardAll()), std::memory_order_relaxed);
}

UdpSubscription* SharedUdpPort::findByAddress(std::uint32_t address) const
{
    if (address == 0)
        return nullptr;
    for (UdpSubscription* s : subscriptions_) {
        if (s->boxAddress_.load() == address)
            return s;
    }
    return nullptr;
}

UdpSubscription* SharedUdpPort::findByMac(const std::uint8_t* mac) const
{
    for (UdpSubscription* s : subscriptions_) {
        if (s->boxMac_ && std::equal(s->boxMac_->begin(), s->boxMac_->end(), mac))
            return s;
    }
    return nullptr;
}

void SharedUdpPort::route(const std::uint8_t* data, int length, std::uint32_t sender, std::uint16_t senderPort)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    std::shared_ptr<UdpSubscription::Doorbell> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        UdpSubscription* to = findByAddress(sender);
        if (!to && length >= kDiscoverRoutable && data[0] == QxMagic0 && data[1] == QxMagic1
            && data[4] == OP_DISCOVER) {
            to = findByMac(data + 8);
            if (!to)
                to = findByAddress(BigEndian32(data + 14));
        }
        if (!to) {
            counts_.lastUnroutedSender.store(sender, relaxed);
            counts_.lastUnroutedPort.store(senderPort, relaxed);
            counts_.unrouted.fetch_add(1, relaxed);
        } else {
            switch (to->push(data, length, sender, senderPort)) {
            case UdpSubscription::Pushed::Full:
                counts_.overflow.fetch_add(1, relaxed);
                break;
            case UdpSubscription::Pushed::QueuedFirst:
                wake = to->bell_; // the owner is woken once the lock is let go
                counts_.delivered.fetch_add(1, relaxed);
                break;
            case UdpSubscription::Pushed::Queued:
                counts_.delivered.fetch_add(1, relaxed);
                break;
            }
        }
    }
    if (wake)
        wake->ring();
    // Counted last: whoever sees the datagram counted sees it routed, its
    // owner woken.
    counts_.received.fetch_add(1, std::memory_order_release);
}

void SharedUdpPort::readLoop()
{
    std::uint8_t buffer[SlotSize];
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            const int e = errno;
            if (e != EINTR)
                noteReceiveError(e);
            continue;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;

        for (int i = 0; i < kReadBurst; ++i) {
            sockaddr_in from;
            std::memset(&from, 0, sizeof from);
            socklen_t fromLength = sizeof from;
            // A datagram longer than a slot is cut to it, as a 2048-byte
            // read of the single-box endpoint cuts it.
            const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                const int e = errno;
                if (e == EINTR)
                    continue;
                if (e != EAGAIN && e != EWOULDBLOCK) {
                    noteReceiveError(e);
                    // A lasting failure must not spin: a short rest that
                    // the stop signal still ends.
                    pollfd stop = {stopFd_, POLLIN, 0};
                    if (::poll(&stop, 1, 1) > 0)
                        return;
                }
                break;
            }
            std::uint32_t sender = 0xFFFFFFFFu;
            std::uint16_t senderPort = 0;
            if (fromLength >= sizeof from && from.sin_family == AF_INET) {
                sender = ntohl(from.sin_addr.s_addr);
                senderPort = ntohs(from.sin_port);
            }
            route(buffer, static_cast<int>(n), sender, senderPort);
        }
    }
}


} // namespace zt
