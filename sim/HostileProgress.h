// What the progress reports carry with --progress-values: OP_PROGRESS
// positions of the service loader and the numbers of the second stage's
// "--- 009 progress:" lines.
#pragma once
#include "sim/Faults.h"
#include "sim/Random.h"

#include <cstdint>
#include <string>

namespace boxsim {

struct QxProgressReport {
    std::uint32_t value = 0;
    bool shortPacket = false; // an OP_PROGRESS of 7 bytes, without a position
};

// The report number `index` (0 for the first of an operation) of position
// `value` on a scale up to `max`:
//   negative  the first 0x80000000, then -(value + 1)
//   past-max  the first 0x7FFFFFFF, then max + 1 + value
//   garbage   random 32-bit values; every third report a short packet
QxProgressReport QxProgressValue(ProgressValues mode, std::uint32_t value, std::uint32_t max, int index, Rng& rng);

// The text after "--- 009 progress: " of a report line.  Erase lines carry
// two numbers (done / total, total the image size), write lines one.
// `index` counts the lines of that form, from 0.
//   normal    "%08x / %08x" and "%08x"
//   negative  "-%08x / %08x" with done + 1; "%08x" of -(done + 1) in 32 bits
//   past-max  done replaced by size + done + 1
//   garbage   texts that are no hexadecimal numbers (a fixed list, in turn)
std::string HttpProgressText(ProgressValues mode, std::uint32_t done, std::uint32_t size, bool twoNumbers, int index);

} // namespace boxsim
