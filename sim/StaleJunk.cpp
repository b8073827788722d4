/*
 * Puts stray ACKs, noise and broken packets on an idle link, paced by a one-shot timer that renews
 * itself. start() arms the timer; when it fires, tick() runs and schedule() then draws the next
 * interval. tick() asks the host about the link, has MakeJunk build one item, logs it and hands
 * the bytes to the host's send.
 */
#include "sim/StaleJunk.h"

#include "common/BoxConstants.h"
#include "sim/EventLog.h"

namespace boxsim {

namespace {

std::int32_t WrongResult(Rng& rng)
{
    switch (rng.below(4)) {
    case 0: return -1;
    case 1: return 0;
    case 2: return 0x7FFFFFFF;
    default: return static_cast<std::int32_t>(rng.next32());
    }
}

Bytes Noise(Rng& rng)
{
    Bytes bytes(1 + rng.below(32));
    for (auto& b : bytes) {
        // A start byte is drawn again rather than replaced, so noise of the same length can use up
        // different numbers of draws.
        do
            b = static_cast<std::uint8_t>(rng.below(256));
        while (b == zt::QxMagic0);
    }
    return bytes;
}

} // namespace

JunkItem MakeJunk(Rng& rng, std::uint8_t lastSeq, bool udp, bool serial)
{
    JunkItem j;
    const std::uint32_t kind = rng.below(4);
    const bool coin = rng.below(2) == 1; // drawn always, so that later draws do not depend on the transports
    const bool byUdp = udp && (!serial || coin);
    j.transport = byUdp ? Transport::Udp : Transport::Serial;
    switch (kind) {
    case 0:
        j.item = "stale-ack";
        // The cast wraps modulo 256: lastSeq 1 less a draw of 3 gives 254.
        j.seq = static_cast<std::uint8_t>(lastSeq - rng.below(4));
        j.result = WrongResult(rng);
        j.bytes = BuildAck(static_cast<std::uint8_t>(j.seq), j.result);
        break;
    case 1:
        j.item = "early-ack";
        j.seq = static_cast<std::uint8_t>(lastSeq + 1);
        j.result = WrongResult(rng);
        j.bytes = BuildAck(static_cast<std::uint8_t>(j.seq), j.result);
        break;
    case 2:
        if (serial) {
            j.item = "noise";
            j.transport = Transport::Serial;
            j.bytes = Noise(rng);
            break;
        }
        // Noise has no datagram form: with UDP alone this kind becomes a bad-datagram, which then
        // takes two of the four kinds.
        [[fallthrough]];
    default: {
        j.item = "bad-datagram";
        j.transport = udp ? Transport::Udp : Transport::Serial;
        const std::uint32_t variant = rng.below(j.transport == Transport::Udp ? 3 : 2);
        j.seq = static_cast<std::uint8_t>(lastSeq + 1);
        j.bytes = BuildAck(static_cast<std::uint8_t>(j.seq), 0);
        if (variant == 0) {
            j.variant = "bad-checksum";
            // Flipping bits in the checksum byte makes the XOR over the packet 0xA5 instead of 0.
            j.bytes.back() ^= 0xA5;
        } else if (variant == 1) {
            j.variant = "tiny-length";
            j.bytes = Bytes{zt::QxMagic0, zt::QxMagic1, 0x00, 0x03, zt::OP_ACK, j.bytes[5], 0x00};
        } else {
            j.variant = "cut-short";
            j.bytes.resize(8);
        }
        break;
    }
    }
    return j;
}

StaleJunk::StaleJunk(EventLoop& loop, Rng& items, Rng& timing, Host host)
    : loop_(loop), items_(items), timing_(timing), host_(std::move(host))
{
}

StaleJunk::~StaleJunk()
{
    stop();
}

void StaleJunk::start()
{
    // Cancelling first keeps a second start() from leaving two timers running side by side.
    stop();
    schedule();
}

void StaleJunk::stop()
{
    loop_.cancel(timer_);
}

void StaleJunk::schedule()
{
    // below(501) gives 0 to 500, so both ends, 250 and 750 ms, can occur.
    const int interval = MinIntervalMs + static_cast<int>(timing_.below(MaxIntervalMs - MinIntervalMs + 1));
    timer_ = loop_.after(interval, [this] {
        timer_ = 0;
        tick();
        schedule();
    });
}

void StaleJunk::tick()
{
    const bool udp = host_.udpPossible();
    const bool serial = host_.serialPossible();
    // Leaving before MakeJunk means a skipped tick draws nothing from items_; the interval draws
    // go on regardless.
    if ((!udp && !serial) || !host_.idle())
        return;
    const JunkItem j = MakeJunk(items_, host_.lastSeq(), udp, serial);
    {
        Event e("fault");
        e.kv("kind", "stale-junk").kv("item", j.item).kv("transport", TransportName(j.transport));
        if (!j.variant.empty())
            e.kv("variant", j.variant);
        if (j.seq >= 0)
            e.kv("seq", j.seq);
        if (j.item == "stale-ack" || j.item == "early-ack")
            e.kv("result", static_cast<long long>(j.result));
        e.kv("len", static_cast<long long>(j.bytes.size()));
    }
    host_.send(j.bytes, j.transport);
}

} // namespace boxsim
