// A session's share of the shared UDP port: its queue, which the port's
// reader fills, and its box's own socket, which the kernel fills.
#include "net/SharedUdpPort.h"

#include "common/AutoResetEvent.h"
#include "common/SysCallCount.h"
#include "net/SharedUdpPortParts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zt {

using namespace sharedudp;

namespace {

// What the kernel reports on a connected socket for an ICMP error the box's
// network sent back (nobody listening yet, no route): no datagram, and no
// failure of the socket.
bool IcmpReport(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

// A socket of the box's own on the port, connected to it; -1 when that
// failed.  It blocks only in a receive that waits (every other call passes
// MSG_DONTWAIT).
int ConnectedSocket(std::uint16_t localPort, std::uint32_t address, std::uint16_t remotePort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    const sockaddr_in local = Endpoint(INADDR_ANY, localPort);
    const sockaddr_in remote = Endpoint(address, remotePort);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

UdpSubscription::UdpSubscription(SharedUdpPort* port, const Options& options, std::shared_ptr<Doorbell> bell)
    : port_(port)
    , wakeUp_(options.wakeUp)
    , bell_(std::move(bell))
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
    auto bell = std::make_shared<Doorbell>(readyFd);
    SharedUdpPort* port = SharedUdpPort::Acquire(localPort, &err);
    if (!port)
        return nullptr;
    // From here the destructor gives the port back.
    std::unique_ptr<UdpSubscription> subscription(new UdpSubscription(port, options, std::move(bell)));
    if (!port->add(subscription.get(), &err))
        return nullptr;
    if (subscription->wakeUp_)
        subscription->wakeUp_->addReadSource(readyFd);
    subscription->renewBoxSocket();
    return subscription;
}

UdpSubscription::~UdpSubscription()
{
    port_->remove(this); // the reader thread does not see it any more
    closeBoxSocket(true);
    if (wakeUp_)
        wakeUp_->removeReadSource(bell_->fd);
    SharedUdpPort::Release(port_);
}

int UdpSubscription::readyFd() const
{
    return bell_->fd;
}

void UdpSubscription::renewBoxSocket()
{
    const std::uint32_t address = boxAddress_.load();
    const std::uint16_t remotePort = remotePort_.load();
    if (boxSocket_ >= 0 && address == boxSocketAddress_ && remotePort == boxSocketPort_)
        return;
    if (address == 0 || remotePort == 0 || !port_->inItsNamespace()) {
        closeBoxSocket(false); // the reader's way alone
        return;
    }
    if (boxSocket_ >= 0) {
        // Connected again, never unconnected on the way: what the old peer
        // sent and still waits here goes where the reader would send it.
        const sockaddr_in remote = Endpoint(address, remotePort);
        if (::connect(boxSocket_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
            closeBoxSocket(false);
            return;
        }
    } else {
        boxSocket_ = ConnectedSocket(port_->localPort(), address, remotePort);
        if (boxSocket_ < 0)
            return;
        boxSocketTimeoutMs_ = -1;
        if (wakeUp_)
            wakeUp_->addReadSource(boxSocket_);
    }
    boxSocketAddress_ = address;
    boxSocketPort_ = remotePort;
    // Between its bind and its connect the socket took a share of the
    // port's datagrams of no connected socket: they go their way now.
    rerouteWaiting(false);
}

void UdpSubscription::rerouteWaiting(bool discard)
{
    std::uint8_t buffer[SharedUdpPort::SlotSize];
    for (;;) {
        sockaddr_in from;
        std::memset(&from, 0, sizeof from);
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(boxSocket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && (errno == EINTR || IcmpReport(errno)))
            continue;
        if (n < 0)
            break;
        const std::uint32_t sender = ntohl(from.sin_addr.s_addr);
        const std::uint16_t senderPort = ntohs(from.sin_port);
        if (discard && sender == boxSocketAddress_ && senderPort == boxSocketPort_) {
            auto& counts = port_->counts_;
            counts.delivered.fetch_add(1, std::memory_order_relaxed);
            counts.discarded.fetch_add(1, std::memory_order_relaxed);
            counts.received.fetch_add(1, std::memory_order_release);
        } else {
            port_->route(buffer, int(n), sender, senderPort);
        }
    }
}

void UdpSubscription::closeBoxSocket(bool discard)
{
    if (boxSocket_ < 0)
        return;
    // What waits on it came while it was this subscription's: queued as the
    // reader would queue it, or counted as discarded at the end.  (A
    // datagram that arrives between the last read and the close is lost
    // with the socket.)
    rerouteWaiting(discard);
    if (wakeUp_)
        wakeUp_->removeReadSource(boxSocket_);
    ::close(boxSocket_);
    boxSocket_ = -1;
}

int UdpSubscription::send(const void* data, int length, int* error)
{
    const std::uint32_t address = boxAddress_.load();
    if (address == 0) {
        if (error)
            *error = EDESTADDRREQ;
        return 0;
    }
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    ssize_t n = -1;
    if (boxSocket_ >= 0) {
        // An ICMP report of an earlier datagram fails the next send once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            CountSysCall(SysCall::DatagramSend);
            NoteDatagramSending();
            n = ::send(boxSocket_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0 || !IcmpReport(errno))
                break;
        }
    } else {
        const sockaddr_in to = Endpoint(address, remotePort_.load());
        CountSysCall(SysCall::DatagramSend);
        NoteDatagramSending();
        n = ::sendto(port_->socket_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
    }
    if (n < 0) {
        if (error)
            *error = errno;
        return 0;
    }
    if (error)
        *error = 0;
    return static_cast<int>(n);
}

UdpSubscription::Pushed UdpSubscription::push(const std::uint8_t* data, int length, std::uint32_t sender,
                                              std::uint16_t senderPort)
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    const int depth = static_cast<int>(slots_.size());
    const int count = count_.load(std::memory_order_relaxed);
    if (count == depth) {
        ++overflow_;
        return Pushed::Full;
    }
    const int index = (head_ + count) % depth;
    const int n = std::clamp(length, 0, SharedUdpPort::SlotSize);
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    slot.sender = sender;
    slot.senderPort = senderPort;
    slot.length = static_cast<std::uint16_t>(n);
    std::memcpy(data_.data() + static_cast<std::size_t>(index) * SharedUdpPort::SlotSize, data, static_cast<std::size_t>(n));
    count_.store(count + 1, std::memory_order_release);
    return count == 0 ? Pushed::QueuedFirst : Pushed::Queued;
}

int UdpSubscription::takeQueued(void* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort)
{
    int n = -1;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        const int count = count_.load(std::memory_order_relaxed);
        if (count > 0) {
            const Slot& slot = slots_[static_cast<std::size_t>(head_)];
            n = std::clamp(size, 0, int(slot.length));
            if (n > 0)
                std::memcpy(buffer, data_.data() + static_cast<std::size_t>(head_) * SharedUdpPort::SlotSize,
                            static_cast<std::size_t>(n));
            sender = Ipv4Address::FromValue(slot.sender);
            senderPort = slot.senderPort;
            head_ = (head_ + 1) % static_cast<int>(slots_.size());
            count_.store(count - 1, std::memory_order_release);
        }
    }
    if (count_.load(std::memory_order_acquire) == 0)
        bell_->quiet(count_);
    return n;
}

int UdpSubscription::readBoxSocket(void* buffer, int size, int flags, Ipv4Address& sender, std::uint16_t& senderPort)
{
    for (;;) {
        sockaddr_in from;
        std::memset(&from, 0, sizeof from);
        socklen_t fromLength = sizeof from;
        CountSysCall(SysCall::DatagramReceive);
        const ssize_t n = ::recvfrom(boxSocket_, buffer, size > 0 ? static_cast<std::size_t>(size) : 0, flags,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            const int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && !IcmpReport(e))
                port_->noteReceiveError(e);
            return 0;
        }
        const std::uint32_t address = ntohl(from.sin_addr.s_addr);
        const std::uint16_t port = ntohs(from.sin_port);
        if (address != boxSocketAddress_ || port != boxSocketPort_) {
            // Not the peer's (it came before the socket was connected, or
            // from the peer before a new one): the reader's way.
            port_->route(static_cast<const std::uint8_t*>(buffer), int(n), address, port);
            if (flags == 0)
                return 0; // the wait is over, without an answer
            continue;
        }
        if (n > 0)
            NoteDatagramReceived();
        auto& counts = port_->counts_;
        counts.delivered.fetch_add(1, std::memory_order_relaxed);
        counts.direct.fetch_add(1, std::memory_order_relaxed);
        counts.received.fetch_add(1, std::memory_order_release);
        sender = Ipv4Address::FromValue(address);
        senderPort = port;
        return static_cast<int>(n);
    }
}

int UdpSubscription::receive(void* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort)
{
    sender = Ipv4Address::FromValue(0xFFFFFFFFu);
    senderPort = 0;
    if (count_.load(std::memory_order_acquire) > 0) {
        const int n = takeQueued(buffer, size, sender, senderPort);
        if (n >= 0)
            return n;
    } else if (bell_->rung.load(std::memory_order_relaxed)) {
        bell_->quiet(count_);
    }
    return boxSocket_ >= 0 ? readBoxSocket(buffer, size, MSG_DONTWAIT, sender, senderPort) : 0;
}

int UdpSubscription::receiveWait(void* buffer, int size, int timeoutMs, Ipv4Address& sender, std::uint16_t& senderPort)
{
    if (count_.load(std::memory_order_acquire) > 0 || timeoutMs <= 0)
        return receive(buffer, size, sender, senderPort);
    sender = Ipv4Address::FromValue(0xFFFFFFFFu);
    senderPort = 0;
    if (boxSocket_ < 0) {
        pollfd p = {bell_->fd, POLLIN, 0};
        CountSysCall(SysCall::EventWait);
        if (::poll(&p, 1, timeoutMs) <= 0)
            return 0;
        return receive(buffer, size, sender, senderPort);
    }
    // The time-out is set once, not per wait.
    if (boxSocketTimeoutMs_ != timeoutMs) {
        timeval t{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (::setsockopt(boxSocket_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0)
            return receive(buffer, size, sender, senderPort);
        boxSocketTimeoutMs_ = timeoutMs;
    }
    return readBoxSocket(buffer, size, 0, sender, senderPort);
}

int UdpSubscription::discardAll()
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    const int n = count_.load(std::memory_order_relaxed);
    count_.store(0, std::memory_order_release);
    head_ = 0;
    return n;
}

std::uint64_t UdpSubscription::overflow() const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return overflow_;
}

bool UdpSubscription::setBoxAddress(Ipv4Address address)
{
    {
        std::lock_guard<std::mutex> lock(port_->mutex_);
        if (port_->addressTaken(address, this))
            return false;
        boxAddress_.store(address.value());
    }
    renewBoxSocket();
    return true;
}

void UdpSubscription::setRemotePort(std::uint16_t port)
{
    remotePort_.store(port);
    renewBoxSocket();
}

void UdpSubscription::setBoxMac(const std::optional<MacAddress>& mac)
{
    std::lock_guard<std::mutex> lock(port_->mutex_);
    boxMac_ = mac;
}

} // namespace zt
