#include "net/SharedUdpPort.h"

#include "common/AutoResetEvent.h"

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
// it holds its own.

namespace zt {

namespace {

// Datagrams read in one go before the reader looks for the stop signal
// again.
constexpr int kReadBurst = 64;
// An announcement must reach the box address field for the routing to read
// it.
constexpr int kDiscoverRoutable = 18;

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

SharedUdpPort::SharedUdpPort(std::uint16_t port, int socket, int stopFd)
    : localPort_(port)
    , socket_(socket)
    , stopFd_(stopFd)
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
    // no address reuse, so that another holder of the port is seen.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    const sockaddr_in local = Endpoint(INADDR_ANY, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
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

    auto* shared = new SharedUdpPort(port, fd, stopFd);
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

SharedUdpPort::Stats SharedUdpPort::stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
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
    stats_.discarded += static_cast<std::uint64_t>(subscription->discardAll());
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
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.received;
    UdpSubscription* to = findByAddress(sender);
    if (!to && length >= kDiscoverRoutable && data[0] == QxMagic0 && data[1] == QxMagic1 && data[4] == OP_DISCOVER) {
        to = findByMac(data + 8);
        if (!to)
            to = findByAddress(BigEndian32(data + 14));
    }
    if (!to) {
        ++stats_.unrouted;
        stats_.lastUnroutedSender = Ipv4Address::FromValue(sender);
        stats_.lastUnroutedPort = senderPort;
        return;
    }
    if (to->push(data, length, sender, senderPort))
        ++stats_.delivered;
    else
        ++stats_.overflow;
}

void SharedUdpPort::readLoop()
{
    std::uint8_t buffer[SlotSize];
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            const int e = errno;
            if (e != EINTR) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++stats_.receiveErrors;
                stats_.lastReceiveError = e;
            }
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
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++stats_.receiveErrors;
                        stats_.lastReceiveError = e;
                    }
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

UdpSubscription::UdpSubscription(SharedUdpPort* port, const Options& options, int readyFd)
    : port_(port)
    , wakeUp_(options.wakeUp)
    , readyFd_(readyFd)
    , boxAddress_(options.boxAddress.value())
    , remotePort_(options.remotePort)
    , boxMac_(options.boxMac)
    , slots_(static_cast<std::size_t>(std::max(options.queueDepth, 1)))
    , data_(slots_.size() * SharedUdpPort::SlotSize)
{
}

std::unique_ptr<UdpSubscription> UdpSubscription::Open(std::uint16_t localPort, const Options& options, int* error)
{
    int ignored = 0;
    int& err = error ? *error : ignored;
    err = 0;
    const int readyFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (readyFd < 0) {
        err = errno;
        return nullptr;
    }
    SharedUdpPort* port = SharedUdpPort::Acquire(localPort, &err);
    if (!port) {
        ::close(readyFd);
        return nullptr;
    }
    // From here the destructor gives the port back.
    std::unique_ptr<UdpSubscription> subscription(new UdpSubscription(port, options, readyFd));
    if (!port->add(subscription.get(), &err))
        return nullptr;
    if (subscription->wakeUp_)
        subscription->wakeUp_->addReadSource(readyFd);
    return subscription;
}

UdpSubscription::~UdpSubscription()
{
    port_->remove(this); // the reader thread does not see it any more
    if (wakeUp_)
        wakeUp_->removeReadSource(readyFd_);
    ::close(readyFd_);
    SharedUdpPort::Release(port_);
}

int UdpSubscription::send(const void* data, int length, int* error)
{
    const std::uint32_t address = boxAddress_.load();
    if (address == 0) {
        if (error)
            *error = EDESTADDRREQ;
        return 0;
    }
    const sockaddr_in to = Endpoint(address, remotePort_.load());
    const ssize_t n = ::sendto(port_->socket_, data, length > 0 ? static_cast<std::size_t>(length) : 0,
                               MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0) {
        if (error)
            *error = errno;
        return 0;
    }
    if (error)
        *error = 0;
    return static_cast<int>(n);
}

bool UdpSubscription::push(const std::uint8_t* data, int length, std::uint32_t sender, std::uint16_t senderPort)
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    const int depth = static_cast<int>(slots_.size());
    if (count_ == depth) {
        ++overflow_;
        return false;
    }
    const int index = (head_ + count_) % depth;
    const int n = std::clamp(length, 0, SharedUdpPort::SlotSize);
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    slot.sender = sender;
    slot.senderPort = senderPort;
    slot.length = static_cast<std::uint16_t>(n);
    std::memcpy(data_.data() + static_cast<std::size_t>(index) * SharedUdpPort::SlotSize, data, static_cast<std::size_t>(n));
    if (++count_ == 1)
        SignalFd(readyFd_);
    return true;
}

int UdpSubscription::receive(void* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort)
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (count_ == 0) {
        sender = Ipv4Address::FromValue(0xFFFFFFFFu);
        senderPort = 0;
        return 0;
    }
    const Slot& slot = slots_[static_cast<std::size_t>(head_)];
    const int n = std::clamp(size, 0, int(slot.length));
    if (n > 0)
        std::memcpy(buffer, data_.data() + static_cast<std::size_t>(head_) * SharedUdpPort::SlotSize, static_cast<std::size_t>(n));
    sender = Ipv4Address::FromValue(slot.sender);
    senderPort = slot.senderPort;
    head_ = (head_ + 1) % static_cast<int>(slots_.size());
    if (--count_ == 0)
        ClearFd(readyFd_);
    return n;
}

int UdpSubscription::queued() const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return count_;
}

int UdpSubscription::discardAll()
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    const int n = count_;
    count_ = 0;
    head_ = 0;
    ClearFd(readyFd_);
    return n;
}

std::uint64_t UdpSubscription::overflow() const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return overflow_;
}

bool UdpSubscription::setBoxAddress(Ipv4Address address)
{
    std::lock_guard<std::mutex> lock(port_->mutex_);
    if (port_->addressTaken(address, this))
        return false;
    boxAddress_.store(address.value());
    return true;
}

void UdpSubscription::setBoxMac(const std::optional<MacAddress>& mac)
{
    std::lock_guard<std::mutex> lock(port_->mutex_);
    boxMac_ = mac;
}

} // namespace zt
