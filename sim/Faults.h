// Faults the box can be told to show, each off by default, and the seeded
// random source behind the loss and corruption rates.
#pragma once
#include "sim/QxPacket.h"

#include <cstdint>
#include <optional>
#include <string>

namespace boxsim {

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
    bool downloadShort = false;
    int detachAfter = 0;                      // 0 = never

    bool httpNoOk = false;
    bool httpErrorLine = false;
    bool httpCloseEarly = false;
    bool httpNeverRead = false;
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

    // Uniform in [0, 1).
    double uniform();

private:
    FaultOptions options_;
    std::uint64_t state_;
};

} // namespace boxsim
