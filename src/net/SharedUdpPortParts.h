// What the shared UDP port and its subscriptions share inside the net
// library: endpoints, eventfd signals, the doorbell that wakes a
// subscription's owner.
#pragma once
#include "net/SharedUdpPort.h"

#include <atomic>
#include <cstdint>
#include <netinet/in.h>

namespace zt::sharedudp {

sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port);
void SignalFd(int fd);
void ClearFd(int fd);

} // namespace zt::sharedudp

namespace zt {

// A subscription's eventfd, readable while its queue holds datagrams.  The
// reader rings it after it let go of the port's lock, so the bell is shared:
// it outlives a subscription that ends meanwhile.
//
// ring() signals the descriptor and then notes it; quiet(), by the owner
// when it found the queue empty, clears a noted signal and rings again when
// a datagram was queued meanwhile.  A ring that comes after the owner took
// the datagram leaves the descriptor readable once more, which the owner's
// next look at the empty queue clears: never a datagram without a signal.
struct UdpSubscription::Doorbell {
    explicit Doorbell(int descriptor) : fd(descriptor) {}
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    void ring();
    void quiet(const std::atomic<int>& queued);

    const int fd;
    std::atomic<bool> rung{false};
};

} // namespace zt
