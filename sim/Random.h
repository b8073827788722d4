// Seeded random numbers for the fault switches.  Every fault draws from its
// own stream, derived from --seed and the stream's name, so that what one
// fault decides does not depend on how often another one was asked: the
// tenth packet the box receives on the serial line is lost or not whatever
// the junk on UDP did meanwhile.
#pragma once
#include <cstdint>

namespace boxsim {

class Rng {
public:
    Rng() : Rng(1, "") {}
    Rng(std::uint64_t seed, const char* stream);

    std::uint64_t next();
    std::uint32_t next32() { return static_cast<std::uint32_t>(next() >> 32); }
    // Uniform in [0, 1).
    double uniform();
    // Uniform in [0, n); 0 for n == 0.
    std::uint32_t below(std::uint32_t n);

private:
    std::uint64_t state_;
};

} // namespace boxsim
