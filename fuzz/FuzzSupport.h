// What every fuzz target shares: the Qt application and a private settings
// folder, a quiet log, a reader over the fuzzer's bytes, a clock whose
// sleeps and waits cost no time, a network of the process's own, and the
// report of a broken invariant.  (The targets that go through the real
// serial port have SocketLine.h.)
#pragma once
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zt::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Once per process, from LLVMFuzzerInitialize (or the replay driver).
void Init(int* argc, char*** argv);

// Reads the input front to back; past its end every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    std::size_t left() const { return n_; }
    std::uint8_t byte();
    std::uint16_t u16();
    std::uint32_t u32();
    bool flag() { return byte() & 1; }
    // Up to n bytes (fewer at the end).
    Bytes take(std::size_t n);
    // The same, appended to out (no allocation once out has grown).
    void takeInto(Bytes& out, std::size_t n);
    QByteArray takeText(std::size_t n);
    Bytes rest() { return take(n_); }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

// The clock the core reads (NowMs) is the monotonic clock plus an offset;
// SleepMs moves the offset instead of sleeping.  Targets move it further to
// let time-outs come quickly.
void AdvanceClock(int ms);

// The box's turn in every wait of the port, the TCP connection and the
// wake-up event (PollMs): called before the wait looks at its descriptors, it lets
// the target's box take what the tool sent and answer; true when it has
// just written something to the tool, which the wait then gives the kernel
// a moment to deliver.  A wait that finds nothing ready moves the clock to
// its time-out and returns at once.  Empty: no turns.
void SetBoxTurn(std::function<bool()> turn);

// With ZT_FUZZ_LOG set in the environment (replaying one input by hand),
// the tool's log and these notes go to stderr; otherwise nothing.
void Note(const QString& text);

// A broken invariant: says which, and aborts so that the fuzzer keeps the
// input.
[[noreturn]] void Violation(const char* what);
#define ZT_FUZZ_CHECK(cond)                                   \
    do {                                                      \
        if (!(cond))                                          \
            ::zt::fuzz::Violation("check failed: " #cond);    \
    } while (0)

// Gives the process a network namespace of its own with its loopback up
// (so that fixed ports cannot clash with anything else on the machine);
// false when that is not allowed (not root).
bool PrivateNetwork();

} // namespace zt::fuzz
