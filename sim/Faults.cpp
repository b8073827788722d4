#include "sim/Faults.h"

#include "sim/EventLog.h"

namespace boxsim {

Faults::Faults(const FaultOptions& options, std::uint64_t seed) : options_(options), state_(seed ^ 0x9E3779B97F4A7C15ull)
{
    if (state_ == 0)
        state_ = 1;
}

double Faults::uniform()
{
    // splitmix64: the same sequence for the same seed everywhere.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return double(z >> 11) * (1.0 / 9007199254740992.0);
}

bool Faults::lose(Transport transport, const char* direction, const Bytes& packet)
{
    const double rate = transport == Transport::Udp      ? options_.udpLoss
                       : transport == Transport::Serial ? options_.serialLoss
                                                        : 0.0;
    if (rate <= 0 || uniform() >= rate)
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
    if (rate <= 0 || packet.empty() || uniform() >= rate)
        return false;
    const std::size_t at = static_cast<std::size_t>(uniform() * double(packet.size())) % packet.size();
    const std::uint8_t flip = static_cast<std::uint8_t>(1u << (static_cast<unsigned>(uniform() * 8) % 8));
    Event("fault")
        .kv("kind", "corrupt")
        .kv("transport", TransportName(transport))
        .kv("dir", direction)
        .kv("op", packet.size() > 4 ? OpName(packet[4]) : std::string("?"))
        .kv("byte", static_cast<long long>(at));
    packet[at] ^= flip;
    return true;
}

} // namespace boxsim
