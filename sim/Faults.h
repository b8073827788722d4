// Faults the box can be told to show, each off by default, and the seeded
// random streams behind the rates and the hostile data.
#pragma once
#include "sim/QxPacket.h"
#include "sim/Random.h"

#include <cstdint>
#include <optional>
#include <string>

namespace boxsim {

// --download-hostile: how an OP_DOWNLOAD's data go wrong.
enum class HostileDownload { None, OutOfRange, Overlap, More, Endless, ShortPacket };
// --progress-values: what the progress reports carry instead of the truth.
enum class ProgressValues { Normal, Negative, PastMax, Garbage };

const char* HostileDownloadName(HostileDownload mode);
std::optional<HostileDownload> ParseHostileDownload(const std::string& text);
const char* ProgressValuesName(ProgressValues mode);
std::optional<ProgressValues> ParseProgressValues(const std::string& text);

struct FaultOptions {
    // Rates (0 to 1) per qxtest packet, for both directions of a transport.
    double udpLoss = 0;
    double udpCorrupt = 0;
    double serialLoss = 0;
    double serialCorrupt = 0;

    enum class Attach { Normal, Refuse, Ignore } attach = Attach::Normal;
    bool noNop = false;                       // NOP requests are not answered
    bool keepAnnouncing = false;              // OP_DISCOVER goes on after an attach
    std::optional<std::uint32_t> nopAnswer;   // answer NOP with another value
    bool wrongMemCrc = false;
    bool wrongFlashCrc = false;
    bool failErase = false;
    bool failCopy = false;
    bool corruptCopy = false;                 // OP_FLASHCOPY programs one bit wrong, answers success
    bool downloadShort = false;
    HostileDownload downloadHostile = HostileDownload::None;
    ProgressValues progressValues = ProgressValues::Normal;
    bool staleJunk = false;                   // junk and forged answers while idle
    int detachAfter = 0;                      // 0 = never
    int powerCycleAfterRequests = 0;          // 0 = never
    std::uint64_t powerCycleAfterBytes = 0;   // HTTP body bytes; 0 = never

    bool httpNoOk = false;
    bool httpErrorLine = false;
    bool httpCloseEarly = false;
    bool httpNeverRead = false;
    // TCP: the connection is dropped on purpose: closed as soon as it is
    // accepted, or reset once the first request bytes arrive.
    enum class HangUp { None, Accept, Reset } httpHangUp = HangUp::None;
    bool httpEndlessHeader = false;
    bool httpEndlessLine = false;
    bool httpNoReport = false;
    bool httpStayOpen = false;
    bool httpSplitAnswer = false;
    std::string httpExtraLine;                // a report line added behind the first
    int httpReportDelayMs = 0;                // pause before the first report line
    int httpReadPauseMs = 0;                  // once half the body is in, not reading for this long
    int httpReceiveBuffer = 0;                // TCP: the HTTP port's receive buffer in bytes (0: the system's)
    // How the serial loop line follows a request: whole, in two pieces, or in
    // one write with the last report line.
    enum class LoopLine { Whole, Split, WithLast } httpLoopLine = LoopLine::Whole;
    int endlessRate = 8192;                   // bytes per second of an endless answer
    bool noCa = false;
    bool foreignMac = false;
};

class Faults {
public:
    Faults(const FaultOptions& options, std::uint64_t seed);

    const FaultOptions& options() const { return options_; }

    // Whether a packet on this transport is lost (either direction).
    bool lose(Transport transport, const char* direction, const Bytes& packet);
    // Corrupts one byte of the packet at the transport's rate; true if it did.
    bool corrupt(Transport transport, const char* direction, Bytes& packet);

    // Streams of the hostile data.
    Rng& junkRng() { return junk_; }
    Rng& junkTimingRng() { return junkTiming_; }
    Rng& progressRng() { return progress_; }

    // The scheduled power failure happens once per run: true the first time.
    bool takeScheduledPowerCycle();

private:
    FaultOptions options_;
    // By transport (serial, udp, tcp), direction (in, out) and whether the
    // packet is an OP_DISCOVER: the announcements come by the clock, so
    // they draw from streams of their own and the decisions about the
    // other packets only depend on how many of those went before.
    Rng loss_[3][2][2];
    Rng corrupt_[3][2][2];
    Rng junk_;
    Rng junkTiming_;
    Rng progress_;
    bool powerCycleTaken_ = false;
};

} // namespace boxsim
