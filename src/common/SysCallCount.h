// How many system calls the tool makes through its own wrappers on the
// protocol's paths (the UDP component's datagrams, the wake-up event, the
// serial port's reads and writes, the image file), and how many passes the session's event pump ran, for the
// benchmarks.  Relaxed atomic
// increments: cheap enough to stay in every build, and a tracer (which
// changes the timing it counts) is not needed to read them.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

namespace zt {

enum class SysCall : int {
    DatagramSend,    // sendto of a datagram
    DatagramReceive, // recvfrom of a datagram, whether it found one or not (also the blocking wait for one)
    EventWait,       // poll of the wake-up event and its sources
    EventRead,       // read of the wake-up event (consuming it)
    EventWrite,      // write of the wake-up event (signalling it)
    ImageRead,       // read or pread of an image file
    SerialRead,      // read of the serial port
    SerialWrite,     // write to the serial port
    EventPass,       // one pass of the event pump (the toolkit's own poll)
    Kinds
};

inline constexpr int SysCallKinds = int(SysCall::Kinds);

namespace syscallcount {
inline std::atomic<std::uint64_t> counts[SysCallKinds];
} // namespace syscallcount

inline void CountSysCall(SysCall kind)
{
    syscallcount::counts[int(kind)].fetch_add(1, std::memory_order_relaxed);
}

// The counts since the program started; differences of two snapshots are
// what a stretch of work cost.
struct SysCallCounts {
    std::uint64_t of[SysCallKinds] = {};

    std::uint64_t operator[](SysCall kind) const { return of[int(kind)]; }
    std::uint64_t total() const
    {
        std::uint64_t sum = 0;
        for (std::uint64_t n : of)
            sum += n;
        return sum;
    }
    SysCallCounts operator-(const SysCallCounts& earlier) const
    {
        SysCallCounts d;
        for (int i = 0; i < SysCallKinds; ++i)
            d.of[i] = of[i] - earlier.of[i];
        return d;
    }
};

inline SysCallCounts SysCallSnapshot()
{
    SysCallCounts s;
    for (int i = 0; i < SysCallKinds; ++i)
        s.of[i] = syscallcount::counts[i].load(std::memory_order_relaxed);
    return s;
}

// The turnaround of a stop-and-wait exchange, for the benchmarks: the time
// from a datagram received to the next one sent, which is the part of each
// exchange the sender itself takes (the rest is the wire and the box).
// Off unless a benchmark switches it on; then it is read on the one thread
// that sends and receives.
namespace turnaround {
inline std::atomic<bool> on{false};
inline std::int64_t lastReceiveNs = 0;
inline std::int64_t sumNs = 0;
inline std::int64_t count = 0;

inline std::int64_t NowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Starts the sums over (and switches the measurement on or off).
inline void Start(bool enable = true)
{
    lastReceiveNs = 0;
    sumNs = 0;
    count = 0;
    on.store(enable, std::memory_order_relaxed);
}

// The mean turnaround in microseconds so far, 0 without any.
inline double MeanUs()
{
    return count > 0 ? double(sumNs) / double(count) / 1000.0 : 0;
}
} // namespace turnaround

inline void NoteDatagramReceived()
{
    if (turnaround::on.load(std::memory_order_relaxed))
        turnaround::lastReceiveNs = turnaround::NowNs();
}

inline void NoteDatagramSending()
{
    if (!turnaround::on.load(std::memory_order_relaxed) || turnaround::lastReceiveNs == 0)
        return;
    turnaround::sumNs += turnaround::NowNs() - turnaround::lastReceiveNs;
    ++turnaround::count;
    turnaround::lastReceiveNs = 0;
}

} // namespace zt
