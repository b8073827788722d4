#include "sim/HostileProgress.h"

#include <cstdio>

namespace boxsim {

namespace {

std::string Hex8(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

std::string GarbageTwoNumbers(std::uint32_t done, std::uint32_t size, int index)
{
    switch (index % 5) {
    case 0: return "zz1x / " + Hex8(size);
    case 1: return " / " + Hex8(size);          // no done value
    case 2: return Hex8(done) + " / zzzzzzzz";
    case 3: return Hex8(done) + " / ";          // no total
    default: return "0x" + Hex8(done) + " / " + Hex8(size);
    }
}

std::string GarbageOneNumber(int index)
{
    switch (index % 8) {
    case 0: return "";                          // nothing behind the blank
    case 1: return "g00d";
    case 2: return "123456789abcdef0123";       // too long for 32 bits
    case 3: return "12 34";
    case 4: return std::string(300, 'f');       // longer than a line's value may be
    case 5: return "+1f";
    case 6: return "\x01\x7f\xfe";
    default: return "1a2b-";
    }
}

} // namespace

QxProgressReport QxProgressValue(ProgressValues mode, std::uint32_t value, std::uint32_t max, int index, Rng& rng)
{
    QxProgressReport r;
    switch (mode) {
    case ProgressValues::Normal: r.value = value; break;
    case ProgressValues::Negative: r.value = index == 0 ? 0x80000000u : ~value; break;
    case ProgressValues::PastMax: r.value = index == 0 ? 0x7FFFFFFFu : max + 1 + value; break;
    case ProgressValues::Garbage:
        r.value = rng.next32();
        r.shortPacket = index % 3 == 2;
        break;
    }
    return r;
}

std::string HttpProgressText(ProgressValues mode, std::uint32_t done, std::uint32_t size, bool twoNumbers, int index)
{
    switch (mode) {
    case ProgressValues::Normal: break;
    case ProgressValues::Negative:
        return twoNumbers ? "-" + Hex8(done + 1) + " / " + Hex8(size) : Hex8(~done);
    case ProgressValues::PastMax: done = size + done + 1; break;
    case ProgressValues::Garbage:
        return twoNumbers ? GarbageTwoNumbers(done, size, index) : GarbageOneNumber(index);
    }
    return twoNumbers ? Hex8(done) + " / " + Hex8(size) : Hex8(done);
}

} // namespace boxsim
