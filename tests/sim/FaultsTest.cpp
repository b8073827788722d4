// The seeded loss and corruption decisions.
#include "sim/Faults.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <vector>

using namespace boxsim;

namespace {

// Builds a new Faults for each call, so the draws start at the beginning of the seed's stream. Two
// calls with the same arguments can then be compared element by element.
std::vector<bool> Losses(std::uint64_t seed, double rate, int n)
{
    FaultOptions o;
    o.udpLoss = rate;
    Faults f(o, seed);
    const Bytes p{0x51, 0x58, 0x00, 0x07, 0x04, 0x01, 0x0B};
    std::vector<bool> out;
    for (int i = 0; i < n; ++i)
        out.push_back(f.lose(Transport::Udp, "in", p));
    return out;
}

} // namespace

TEST(BoxSimFaults, LossIsSeededAndFollowsTheRate)
{
    EXPECT_EQ(Losses(7, 0.5, 200), Losses(7, 0.5, 200));
    EXPECT_NE(Losses(7, 0.5, 200), Losses(8, 0.5, 200));
    // The ends of the range are exact: rate 0 loses no packet and rate 1 loses all of them.
    const auto none = Losses(7, 0.0, 200);
    const auto all = Losses(7, 1.0, 200);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), true), 200);
    // About 1000 losses are expected, with a standard deviation near 27. The bounds lie some seven
    // deviations away, so they catch a wrong rate without depending on this one seed.
    const auto some = Losses(3, 0.25, 4000);
    const auto lost = std::count(some.begin(), some.end(), true);
    EXPECT_GT(lost, 800);
    EXPECT_LT(lost, 1200);
}

TEST(BoxSimFaults, RatesBelongToTheirTransport)
{
    FaultOptions o;
    // Only the serial rate is set. A rate applied to the wrong transport would lose one of the
    // other two packets.
    o.serialLoss = 1.0;
    Faults f(o, 1);
    const Bytes p{0x51, 0x58, 0x00, 0x07, 0x04, 0x01, 0x0B};
    EXPECT_TRUE(f.lose(Transport::Serial, "out", p));
    EXPECT_FALSE(f.lose(Transport::Udp, "out", p));
    EXPECT_FALSE(f.lose(Transport::Tcp, "out", p));
}

TEST(BoxSimFaults, CorruptionFlipsExactlyOneBit)
{
    FaultOptions o;
    o.udpCorrupt = 1.0;
    Faults f(o, 5);
    for (int i = 0; i < 50; ++i) {
        const Bytes original{0x51, 0x58, 0x00, 0x0B, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09};
        // corrupt() changes the packet in place, so each pass needs a fresh copy to compare with
        // the original.
        Bytes p = original;
        ASSERT_TRUE(f.corrupt(Transport::Udp, "out", p));
        int bits = 0;
        for (std::size_t k = 0; k < p.size(); ++k)
            bits += __builtin_popcount(unsigned(p[k] ^ original[k]));
        EXPECT_EQ(bits, 1);
    }
}

TEST(BoxSimFaults, EachFaultDrawsFromItsOwnStream)
{
    // The serial line's losses are the same whether or not UDP packets and
    // the junk were decided in between.
    FaultOptions serialOnly;
    serialOnly.serialLoss = 0.5;
    FaultOptions both = serialOnly;
    both.udpLoss = 0.5;
    both.udpCorrupt = 0.5;
    Faults a(serialOnly, 21), b(both, 21);
    const Bytes p{0x51, 0x58, 0x00, 0x07, 0x04, 0x01, 0x0B};
    const Bytes discover{0x51, 0x58, 0x00, 0x05, 0x00};
    // Only b gets the extra draws, and then both decide on the same serial packet. If any extra
    // draw came from that stream, b would run ahead and the two would soon disagree at a rate of
    // 0.5.
    for (int i = 0; i < 300; ++i) {
        b.lose(Transport::Udp, "in", p);
        Bytes copy = p;
        b.corrupt(Transport::Udp, "out", copy);
        b.lose(Transport::Serial, "in", discover); // announcements come by the clock
        b.junkRng().next();
        EXPECT_EQ(a.lose(Transport::Serial, "in", p), b.lose(Transport::Serial, "in", p)) << "packet " << i;
    }
    // The label separates streams of one seed, and the seed separates streams of one label.
    EXPECT_NE(Rng(21, "junk").next(), Rng(21, "progress").next());
    EXPECT_NE(Rng(21, "junk").next(), Rng(22, "junk").next());
}

TEST(BoxSimFaults, TheScheduledPowerFailureComesOnce)
{
    // Asking also uses it up: the first call returns true and the second false, so a caller must
    // act on the first answer.
    Faults f(FaultOptions{}, 1);
    EXPECT_TRUE(f.takeScheduledPowerCycle());
    EXPECT_FALSE(f.takeScheduledPowerCycle());
}
