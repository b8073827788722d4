/*
 * Turns a seed and a stream name into a 64-bit state that next() steps by a constant and
 * scrambles. uniform() and below() take one next() per call, except that below(0) draws nothing.
 */
#include "sim/Random.h"

namespace boxsim {

namespace {

constexpr std::uint64_t Golden = 0x9E3779B97F4A7C15ull;

std::uint64_t Mix(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// FNV-1a of the stream name.
std::uint64_t NameHash(const char* name)
{
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const char* p = name; *p; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001B3ull;
    return h;
}

} // namespace

Rng::Rng(std::uint64_t seed, const char* stream) : state_(Mix(seed ^ Golden) ^ NameHash(stream)) {}

std::uint64_t Rng::next()
{
    // splitmix64: the same sequence for the same seed everywhere.
    return Mix(state_ += Golden);
}

double Rng::uniform()
{
    // The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and 1.0 never comes
    // out.
    return double(next() >> 11) * (1.0 / 9007199254740992.0);
}

std::uint32_t Rng::below(std::uint32_t n)
{
    return n == 0 ? 0 : static_cast<std::uint32_t>((next() >> 32) % n);
}

} // namespace boxsim
