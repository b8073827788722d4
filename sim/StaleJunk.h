// --stale-junk: what a confused box leaves in the tool's queues while the
// link is idle after the attach.  Now and then (every 250 to 750 ms, drawn
// from the seed) it sends one item:
//   stale-ack     an OP_ACK for one of the last four sequence numbers the
//                 tool used, with a wrong result;
//   early-ack     an OP_ACK for the sequence number the tool will use next,
//                 with a wrong result (a forged early answer);
//   noise         1 to 32 random bytes on the serial line, never 0x51 ("Q"),
//                 so they start no frame;
//   bad-datagram  a broken packet from port 20824: an OP_ACK for the next
//                 number with a wrong checksum, one cut short (its length
//                 field says 11, 8 bytes come) or one whose length field is 3.
// ACKs go by UDP or on the serial line (drawn from the seed), noise on the
// serial line, broken packets by UDP; without a PC address (attached over
// the serial line only) everything goes on the serial line, where a cut-short
// packet is not used.  Nothing is sent while the tool's port is closed.
#pragma once
#include "sim/EventLoop.h"
#include "sim/QxPacket.h"
#include "sim/Random.h"

#include <cstdint>
#include <functional>
#include <string>

namespace boxsim {

struct JunkItem {
    std::string item;     // stale-ack, early-ack, noise, bad-datagram
    std::string variant;  // bad-datagram: bad-checksum, cut-short, tiny-length
    Transport transport = Transport::Serial;
    Bytes bytes;
    int seq = -1;         // the ACKs' sequence number
    std::int32_t result = 0;
};

// One item.  lastSeq is the sequence number of the tool's last request.
JunkItem MakeJunk(Rng& rng, std::uint8_t lastSeq, bool udp, bool serial);

class StaleJunk {
public:
    // The link counts as idle once the tool has sent nothing for this long.
    static constexpr int QuietMs = 400;
    static constexpr int MinIntervalMs = 250;
    static constexpr int MaxIntervalMs = 750;

    struct Host {
        std::function<bool()> idle;             // attached, nothing executing, nothing waiting to be read
        std::function<std::uint8_t()> lastSeq;  // sequence number of the tool's last request
        std::function<bool()> udpPossible;      // a PC address to send datagrams to
        std::function<bool()> serialPossible;   // the tool holds the port open
        std::function<void(const Bytes&, Transport)> send; // as it is, without the loss and corruption rates
    };

    // Items and intervals come from streams of their own, so that the Nth
    // item sent is the same whatever the link was doing in between.
    StaleJunk(EventLoop& loop, Rng& items, Rng& timing, Host host);
    ~StaleJunk();
    StaleJunk(const StaleJunk&) = delete;
    StaleJunk& operator=(const StaleJunk&) = delete;

    void start();
    void stop();

private:
    EventLoop& loop_;
    Rng& items_;
    Rng& timing_;
    Host host_;
    EventLoop::TimerId timer_ = 0;

    void schedule();
    void tick();
};

} // namespace boxsim
