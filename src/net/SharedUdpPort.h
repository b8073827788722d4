// One UDP socket on a local port for all box sessions of the process.
//
// The service protocol uses the same port at both ends, and its socket is
// bound on all local addresses, so a process can hold only one socket on
// that port.  SharedUdpPort is that socket: the first subscription binds it,
// the last one closes it.  A reader thread of its own takes every datagram
// and hands it to the subscription it belongs to:
//
//  1. a datagram whose sender is a subscription's box address goes to that
//     subscription;
//  2. else an announcement (OP_DISCOVER, at least 18 bytes with the packet
//     header) goes to the subscription whose box hardware address (bytes
//     8-13) it carries, failing that to the one whose box address (bytes
//     14-17) it carries;
//  3. anything else is dropped and counted (Stats::unrouted); so is a
//     datagram for a subscription whose queue is full (Stats::overflow and
//     the subscription's own overflow()).
//
// The reader thread never logs (the log is not thread-safe): owners read the
// counters and write the log lines themselves.
//
// Sockets are per network namespace, so the port is shared per namespace of
// the thread that opens the subscription.
#pragma once
#include "net/Ipv4Address.h"
#include "common/BoxConstants.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zt {

class AutoResetEvent;
class UdpSubscription;

using MacAddress = std::array<std::uint8_t, 6>;

class SharedUdpPort {
public:
    // Counts since the socket was bound, for all its subscriptions.
    struct Stats {
        std::uint64_t received = 0;   // datagrams read from the socket
        std::uint64_t delivered = 0;  // queued for a subscription
        std::uint64_t unrouted = 0;   // of no subscription: dropped
        std::uint64_t overflow = 0;   // for a subscription with a full queue: dropped
        std::uint64_t discarded = 0;  // still queued when their subscription ended
        std::uint64_t receiveErrors = 0; // failed reads (other than would-block)
        int lastReceiveError = 0;        // errno of the last failed read
        Ipv4Address lastUnroutedSender;  // sender of the last unrouted datagram
        std::uint16_t lastUnroutedPort = 0;
    };

    std::uint16_t localPort() const { return localPort_; }
    int socket() const { return socket_; }
    Stats stats() const;
    int subscriptionCount() const;

    // Number of shared sockets the process holds now (all ports, all
    // namespaces), and whether the calling thread's namespace holds one on
    // port.
    static int OpenCount();
    static bool IsOpen(std::uint16_t port);

    SharedUdpPort(const SharedUdpPort&) = delete;
    SharedUdpPort& operator=(const SharedUdpPort&) = delete;

    // Slot size of the queues: the largest packet; longer datagrams are cut.
    static constexpr int SlotSize = QxMaxPacket;

private:
    friend class UdpSubscription;
    struct Registry;

    SharedUdpPort(std::uint16_t port, int socket, int stopFd);
    ~SharedUdpPort();

    // The calling thread's namespace's socket on port, bound when it is not
    // open yet; null and *error (errno of the failed call) when that failed.
    static SharedUdpPort* Acquire(std::uint16_t port, int* error);
    // Gives back what Acquire gave; the last one closes the socket.
    static void Release(SharedUdpPort* port);

    bool add(UdpSubscription* subscription, int* error);
    void remove(UdpSubscription* subscription);
    bool addressTaken(Ipv4Address address, const UdpSubscription* except) const;
    void readLoop();
    void route(const std::uint8_t* data, int length, std::uint32_t sender, std::uint16_t senderPort);
    UdpSubscription* findByAddress(std::uint32_t address) const;
    UdpSubscription* findByMac(const std::uint8_t* mac) const;

    const std::uint16_t localPort_;
    const int socket_;
    const int stopFd_;   // eventfd: readable when the reader thread is to end
    int references_ = 0; // under the registry's lock

    mutable std::mutex mutex_; // the subscriptions, their addresses and MACs, stats_
    std::vector<UdpSubscription*> subscriptions_;
    Stats stats_;
    std::thread reader_;
};

// A session's share of the port: datagrams of its box arrive in its queue,
// and what it sends goes to its box.
//
// Open and destroy it on the thread that waits on its wake-up event (the
// event's sources are that thread's); send(), receive() and the setters may
// be called from any thread.
class UdpSubscription {
public:
    struct Options {
        Ipv4Address boxAddress;              // 0.0.0.0: none yet
        std::optional<MacAddress> boxMac;    // announcements naming it come here
        std::uint16_t remotePort = QxUdpPort;
        // Readable as long as datagrams are queued (a read source of it).
        AutoResetEvent* wakeUp = nullptr;
        int queueDepth = 256;                // datagrams; beyond that dropped
    };

    // Joins the socket on localPort, binding it when this is the first
    // subscription there.  Null when that failed: *error is the errno of the
    // failed call (EADDRINUSE when another socket holds the port), or EEXIST
    // when another subscription of the port already has this box address.
    // The caller reports it; the port and the number are all it needs to
    // name the socket's holder too.
    static std::unique_ptr<UdpSubscription> Open(std::uint16_t localPort, const Options& options, int* error);
    // Leaves the port: datagrams still queued are discarded and counted, and
    // later ones of its box count as unrouted.  The last subscription closes
    // the socket and ends the reader thread.
    ~UdpSubscription();
    UdpSubscription(const UdpSubscription&) = delete;
    UdpSubscription& operator=(const UdpSubscription&) = delete;

    // One datagram to the box address and remote port; bytes sent, 0 on a
    // failure (*error then gets errno; EAGAIN when the socket has no room).
    int send(const void* data, int length, int* error = nullptr);
    // The oldest queued datagram without waiting: its length (cut to size),
    // 0 when none is queued.  sender and senderPort as it came.
    int receive(void* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort);
    int queued() const;

    // The box address, when the attach learns or changes it.  False (and
    // the address unchanged) when another subscription of the port has it.
    bool setBoxAddress(Ipv4Address address);
    Ipv4Address boxAddress() const { return Ipv4Address::FromValue(boxAddress_.load()); }
    void setBoxMac(const std::optional<MacAddress>& mac);
    void setRemotePort(std::uint16_t port) { remotePort_.store(port); }
    std::uint16_t remotePort() const { return remotePort_.load(); }

    // Datagrams of this subscription dropped because its queue was full.
    std::uint64_t overflow() const;
    // Readable while datagrams are queued.
    int readyFd() const { return readyFd_; }
    SharedUdpPort& port() const { return *port_; }

private:
    friend class SharedUdpPort;
    UdpSubscription(SharedUdpPort* port, const Options& options, int readyFd);
    // Under the port's lock (the reader thread).
    bool push(const std::uint8_t* data, int length, std::uint32_t sender, std::uint16_t senderPort);
    int discardAll();

    SharedUdpPort* const port_;
    AutoResetEvent* const wakeUp_;
    const int readyFd_;
    std::atomic<std::uint32_t> boxAddress_;
    std::atomic<std::uint16_t> remotePort_;
    std::optional<MacAddress> boxMac_; // under the port's lock

    struct Slot {
        std::uint32_t sender = 0;
        std::uint16_t senderPort = 0;
        std::uint16_t length = 0;
    };
    mutable std::mutex queueMutex_; // the ring below and overflow_
    std::vector<Slot> slots_;
    std::vector<std::uint8_t> data_; // slots_.size() * SlotSize bytes
    int head_ = 0;                   // oldest queued
    int count_ = 0;
    std::uint64_t overflow_ = 0;
};

} // namespace zt
