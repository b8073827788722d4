#include "sim/Faults.h"

#include "common/BoxConstants.h"
#include "sim/EventLog.h"

#include <cstring>
#include <string>

namespace boxsim {

namespace {

const struct {
    HostileDownload mode;
    const char* name;
} DownloadModes[] = {
    {HostileDownload::OutOfRange, "out-of-range"}, {HostileDownload::Overlap, "overlap"},
    {HostileDownload::More, "more"},               {HostileDownload::Endless, "endless"},
    {HostileDownload::ShortPacket, "short-packet"},
};

const struct {
    ProgressValues mode;
    const char* name;
} ProgressModes[] = {
    {ProgressValues::Negative, "negative"},
    {ProgressValues::PastMax, "past-max"},
    {ProgressValues::Garbage, "garbage"},
};

int Index(Transport t)
{
    return t == Transport::Serial ? 0 : t == Transport::Udp ? 1 : 2;
}

int Index(const char* direction)
{
    return std::strcmp(direction, "in") == 0 ? 0 : 1;
}

int Kind(const Bytes& packet)
{
    return packet.size() > 4 && packet[4] == zt::OP_DISCOVER ? 1 : 0;
}

std::string StreamName(const char* what, int transport, int direction, int kind)
{
    static const char* const transports[] = {"serial", "udp", "tcp"};
    return std::string(what) + "/" + transports[transport] + (direction == 0 ? "/in" : "/out") +
           (kind == 1 ? "/discover" : "");
}

} // namespace

const char* HostileDownloadName(HostileDownload mode)
{
    for (const auto& m : DownloadModes) {
        if (m.mode == mode)
            return m.name;
    }
    return "none";
}

std::optional<HostileDownload> ParseHostileDownload(const std::string& text)
{
    for (const auto& m : DownloadModes) {
        if (text == m.name)
            return m.mode;
    }
    return std::nullopt;
}

const char* ProgressValuesName(ProgressValues mode)
{
    for (const auto& m : ProgressModes) {
        if (m.mode == mode)
            return m.name;
    }
    return "normal";
}

std::optional<ProgressValues> ParseProgressValues(const std::string& text)
{
    for (const auto& m : ProgressModes) {
        if (text == m.name)
            return m.mode;
    }
    return std::nullopt;
}

Faults::Faults(const FaultOptions& options, std::uint64_t seed)
    : options_(options), junk_(seed, "junk"), junkTiming_(seed, "junk-timing"), progress_(seed, "progress")
{
    for (int t = 0; t < 3; ++t) {
        for (int d = 0; d < 2; ++d) {
            for (int k = 0; k < 2; ++k) {
                loss_[t][d][k] = Rng(seed, StreamName("loss", t, d, k).c_str());
                corrupt_[t][d][k] = Rng(seed, StreamName("corrupt", t, d, k).c_str());
            }
        }
    }
}

bool Faults::lose(Transport transport, const char* direction, const Bytes& packet)
{
    const double rate = transport == Transport::Udp      ? options_.udpLoss
                       : transport == Transport::Serial ? options_.serialLoss
                                                        : 0.0;
    if (rate <= 0 || loss_[Index(transport)][Index(direction)][Kind(packet)].uniform() >= rate)
        return false;
    Event("fault")
        .kv("kind", "loss")
        .kv("transport", TransportName(transport))
        .kv("dir", direction)
        .kv("op", packet.size() > 4 ? OpName(packet[4]) : std::string("?"));
    return true;
}

bool Faults::corrupt(Transport transport, const char* direction, Bytes& packet)
{
    const double rate = transport == Transport::Udp      ? options_.udpCorrupt
                       : transport == Transport::Serial ? options_.serialCorrupt
                                                        : 0.0;
    Rng& rng = corrupt_[Index(transport)][Index(direction)][Kind(packet)];
    if (rate <= 0 || packet.empty() || rng.uniform() >= rate)
        return false;
    const std::size_t at = rng.below(static_cast<std::uint32_t>(packet.size()));
    const std::uint8_t flip = static_cast<std::uint8_t>(1u << rng.below(8));
    Event("fault")
        .kv("kind", "corrupt")
        .kv("transport", TransportName(transport))
        .kv("dir", direction)
        .kv("op", packet.size() > 4 ? OpName(packet[4]) : std::string("?"))
        .kv("byte", static_cast<long long>(at));
    packet[at] ^= flip;
    return true;
}

bool Faults::takeScheduledPowerCycle()
{
    if (powerCycleTaken_)
        return false;
    powerCycleTaken_ = true;
    return true;
}

} // namespace boxsim
