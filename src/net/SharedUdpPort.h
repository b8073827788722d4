// The UDP port shared by all box sessions of the process.
//
// The service protocol uses the same port at both ends, and the port's
// socket is bound on all local addresses, so that another holder of the
// port is seen.  SharedUdpPort holds that socket: the first subscription
// binds it, the last one closes it.  Once a subscription knows its box's
// address and port it also gets a socket of its own on the port,
// connected to the box (SO_REUSEADDR + SO_REUSEPORT): the kernel hands the
// box's datagrams to that socket directly, and its session reads them
// there without any thread between.  The port's own socket keeps what
// matches no box's socket; a reader thread takes those datagrams and hands
// each to the subscription it belongs to:
//
//  1. a datagram whose sender is a subscription's box address (from another
//     port than the box's, or before the box's socket was connected) goes
//     to that subscription's queue;
//  2. else an announcement (OP_DISCOVER, at least 18 bytes with the packet
//     header) goes to the subscription whose box hardware address (bytes
//     8-13) it carries, failing that to the one whose box address (bytes
//     14-17) it carries;
//  3. anything else is dropped and counted (Stats::unrouted); so is a
//     datagram for a subscription whose queue is full (Stats::overflow and
//     the subscription's own overflow()).
//
// The reader thread never logs (the log is not thread-safe): owners read the
// counters and write the log lines themselves.  The counters are atomics:
// reading them takes no lock.
//
// Sockets are per network namespace, so the port is shared per namespace of
// the thread that opens the subscription; a box's socket is made only in
// that namespace (elsewhere its datagrams take the reader's way).
#pragma once
#include "net/Ipv4Address.h"
#include "common/BoxConstants.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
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
        std::uint64_t delivered = 0;  // queued for a subscription or read on a box's own socket
        std::uint64_t direct = 0;     // of those delivered: read on a box's own socket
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
    // A snapshot of the counters, without a lock.
    Stats stats() const;
    // Stats::unrouted alone (what a session's receive looks at).
    std::uint64_t unrouted() const { return counts_.unrouted.load(std::memory_order_relaxed); }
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

    // The counters; the reader thread and the subscriptions add to them.
    struct Counters {
        std::atomic<std::uint64_t> received{0}, delivered{0}, direct{0}, unrouted{0}, overflow{0}, discarded{0},
            receiveErrors{0};
        std::atomic<int> lastReceiveError{0};
        std::atomic<std::uint32_t> lastUnroutedSender{0};
        std::atomic<std::uint16_t> lastUnroutedPort{0};
    };

    SharedUdpPort(std::uint16_t port, int socket, int stopFd, dev_t netnsDevice, ino_t netnsInode);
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
    void noteReceiveError(int error);
    // Whether the calling thread is in the namespace the socket was bound in.
    bool inItsNamespace() const;
    UdpSubscription* findByAddress(std::uint32_t address) const;
    UdpSubscription* findByMac(const std::uint8_t* mac) const;

    const std::uint16_t localPort_;
    const int socket_;
    const int stopFd_;   // eventfd: readable when the reader thread is to end
    const dev_t netnsDevice_;
    const ino_t netnsInode_;
    int references_ = 0; // under the registry's lock

    // The subscriptions, their addresses and MACs.  The reader holds it
    // while it finds a datagram's subscription and queues the datagram, not
    // while it wakes the subscription's owner.
    mutable std::mutex mutex_;
    std::vector<UdpSubscription*> subscriptions_;
    Counters counts_;
    std::thread reader_;
};

// A session's share of the port: datagrams of its box arrive on its own
// socket or in its queue, and what it sends goes to its box.
//
// Its owner is the thread that waits on its wake-up event (the event's
// sources are that thread's): open it, destroy it, send, receive and set
// its box's address and port there.  The queries may be called from any
// thread; the port's reader thread fills the queue.
class UdpSubscription {
public:
    struct Options {
        Ipv4Address boxAddress;              // 0.0.0.0: none yet
        std::optional<MacAddress> boxMac;    // announcements naming it come here
        std::uint16_t remotePort = QxUdpPort;
        // Readable as long as datagrams are queued or wait on the box's
        // own socket (both are read sources of it).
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
    // Leaves the port: datagrams still queued or waiting on the box's socket
    // are discarded and counted, and later ones of its box count as
    // unrouted.  The last subscription closes
    // the socket and ends the reader thread.
    ~UdpSubscription();
    UdpSubscription(const UdpSubscription&) = delete;
    UdpSubscription& operator=(const UdpSubscription&) = delete;

    // One datagram to the box address and remote port; bytes sent, 0 on a
    // failure (*error then gets errno; EAGAIN when the socket has no room).
    int send(const void* data, int length, int* error = nullptr);
    // The next datagram without waiting (the queued ones first, they are
    // older): its length (cut to size), 0 when none is here.  sender and
    // senderPort as it came.
    int receive(void* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort);
    // The same, waiting up to timeoutMs for one: with the box's own socket
    // a single blocking receive on it (a datagram queued meanwhile is seen
    // after the wait), else a wait on the queue.
    int receiveWait(void* buffer, int size, int timeoutMs, Ipv4Address& sender, std::uint16_t& senderPort);
    int queued() const { return count_.load(std::memory_order_acquire); }

    // The box address, when the attach learns or changes it.  False (and
    // the address unchanged) when another subscription of the port has it.
    // A new address or port gives the box a new socket of its own; what
    // waited on the old one is queued first.
    bool setBoxAddress(Ipv4Address address);
    Ipv4Address boxAddress() const { return Ipv4Address::FromValue(boxAddress_.load()); }
    void setBoxMac(const std::optional<MacAddress>& mac);
    void setRemotePort(std::uint16_t port);
    std::uint16_t remotePort() const { return remotePort_.load(); }

    // Datagrams of this subscription dropped because its queue was full.
    std::uint64_t overflow() const;
    // Readable while datagrams are queued.
    int readyFd() const;
    // The box's own socket, connected to its address and port; -1 while
    // there is none (no address yet, or another namespace).
    int boxSocket() const { return boxSocket_; }
    SharedUdpPort& port() const { return *port_; }

private:
    friend class SharedUdpPort;
    struct Doorbell;
    enum class Pushed { Queued, QueuedFirst, Full };

    UdpSubscription(SharedUdpPort* port, const Options& options, std::shared_ptr<Doorbell> bell);
    // Under the port's lock (the reader thread) or by the owner.
    Pushed push(const std::uint8_t* data, int length, std::uint32_t sender, std::uint16_t senderPort);
    int discardAll();
    int takeQueued(void* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort);
    int readBoxSocket(void* buffer, int size, int flags, Ipv4Address& sender, std::uint16_t& senderPort);
    // The box's socket for the present address and port (the old one's
    // datagrams queued, or with discard counted as discarded), on the owner.
    void renewBoxSocket();
    void closeBoxSocket(bool discard);
    // Takes what waits on the box's socket: the peer's own datagrams
    // counted as discarded (with discard) or routed like the rest, by the
    // port's rules.
    void rerouteWaiting(bool discard);

    SharedUdpPort* const port_;
    AutoResetEvent* const wakeUp_;
    const std::shared_ptr<Doorbell> bell_; // the reader may still ring it after the subscription ended
    int boxSocket_ = -1;
    std::uint32_t boxSocketAddress_ = 0; // where it is connected
    std::uint16_t boxSocketPort_ = 0;
    int boxSocketTimeoutMs_ = -1;        // its receive time-out as last set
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
    std::atomic<int> count_{0};      // changed under queueMutex_, read without it
    std::uint64_t overflow_ = 0;
};

} // namespace zt
