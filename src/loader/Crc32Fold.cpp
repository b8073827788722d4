// Both CRC-32 registers by carry-less multiplication (PCLMULQDQ), for
// processors that have it: the bytes are folded 64 at a time into four
// 128-bit lanes, then into one, and the last 128 bits go through the table.
//
// A lane holds 128 bits of the message as a polynomial, its first bit the
// highest power (the bytes are reversed on loading).  Moving a lane D bits
// further, A = H x^64 + L becomes H (x^(64+D) mod P) + L (x^D mod P): two
// 64 x 32-bit products of at most 95 bits, congruent to A x^D, which the
// 128 bits D further on take in.  Nothing but the congruence matters until
// the end, where the register is the last lane times x^32 mod P: the table
// routine fed the lane's 16 bytes from a zero register.
//
// The reflected register (LSB-first) keeps its lanes as they lie in memory,
// bit 0 the highest power.  A product of two reflected 64-bit halves comes
// out reflected over 127 bits, one place short of 128; multiplying by
// x^(63+D) and x^(D-1) instead makes up for that place.
#include "loader/Crc32Parts.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zt::crc32 {

namespace {

// x^k mod P, P = x^32 + 0x04C11DB7 (the MSB-first polynomial).
constexpr std::uint32_t XPowMod(int k)
{
    std::uint64_t v = 1;
    for (int i = 0; i < k; ++i) {
        v <<= 1;
        if (v & 0x100000000ull)
            v ^= 0x104C11DB7ull;
    }
    return std::uint32_t(v);
}

static_assert(XPowMod(32) == 0x04C11DB7u, "x^32 mod P is the polynomial's low part");
static_assert(XPowMod(31) == 0x80000000u, "below the degree nothing is reduced");

constexpr std::uint32_t Reflected32(std::uint32_t v)
{
    std::uint32_t r = 0;
    for (int i = 0; i < 32; ++i)
        r |= ((v >> i) & 1u) << (31 - i);
    return r;
}

} // namespace

#if defined(__x86_64__) || defined(__i386__)

bool FoldingAvailable()
{
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    }();
    return available;
}

namespace {

// The multipliers for moving a lane D bits on: x^(64+D) for its high half,
// x^D for its low half.
struct Step {
    long long high, low;
};
constexpr Step StepOf(int d)
{
    return Step{static_cast<long long>(XPowMod(64 + d)), static_cast<long long>(XPowMod(d))};
}
constexpr Step By512 = StepOf(512), By384 = StepOf(384), By256 = StepOf(256), By128 = StepOf(128);

// The same for a reflected lane: its first half (the low one) is the high
// powers, so it takes x^(63+D), the second x^(D-1), each reflected over 64
// bits.
constexpr Step ReflectedStepOf(int d)
{
    return Step{static_cast<long long>(std::uint64_t(Reflected32(XPowMod(d - 1))) << 32),
                static_cast<long long>(std::uint64_t(Reflected32(XPowMod(63 + d))) << 32)};
}
constexpr Step RBy512 = ReflectedStepOf(512), RBy384 = ReflectedStepOf(384), RBy256 = ReflectedStepOf(256),
               RBy128 = ReflectedStepOf(128);

__attribute__((target("pclmul,ssse3"))) inline __m128i Plain(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Reversed(const std::uint8_t* p)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Moved(__m128i lane, __m128i step)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, step, 0x11), _mm_clmulepi64_si128(lane, step, 0x00));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i StepVector(const Step& s)
{
    return _mm_set_epi64x(s.high, s.low);
}

// The two registers' ways of loading and leaving a lane, their steps and
// their tables.
struct MsbFirst {
    static constexpr Step by512 = By512, by384 = By384, by256 = By256, by128 = By128;
    __attribute__((target("pclmul,ssse3"))) static __m128i load(const std::uint8_t* p) { return Reversed(p); }
    __attribute__((target("pclmul,ssse3"))) static __m128i start(std::uint32_t crc)
    {
        return _mm_set_epi32(static_cast<int>(crc), 0, 0, 0);
    }
    __attribute__((target("pclmul,ssse3"))) static void store(__m128i x, std::uint8_t* to)
    {
        const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(x, reverse));
    }
    static std::uint32_t table(std::uint32_t crc, const std::uint8_t* p, std::size_t n) { return MsbTable(crc, p, n); }
};

struct LsbFirst {
    static constexpr Step by512 = RBy512, by384 = RBy384, by256 = RBy256, by128 = RBy128;
    __attribute__((target("pclmul,ssse3"))) static __m128i load(const std::uint8_t* p) { return Plain(p); }
    __attribute__((target("pclmul,ssse3"))) static __m128i start(std::uint32_t crc)
    {
        return _mm_cvtsi32_si128(static_cast<int>(crc));
    }
    __attribute__((target("pclmul,ssse3"))) static void store(__m128i x, std::uint8_t* to)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), x);
    }
    static std::uint32_t table(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
    {
        return ReflectedTable(crc, p, n);
    }
};

template <typename Order>
__attribute__((target("pclmul,ssse3"))) std::uint32_t Folded(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    if (n < 64)
        return Order::table(crc, p, n);
    __m128i x0 = _mm_xor_si128(Order::load(p), Order::start(crc));
    __m128i x1 = Order::load(p + 16), x2 = Order::load(p + 32), x3 = Order::load(p + 48);
    p += 64;
    n -= 64;
    const __m128i by512 = StepVector(Order::by512);
    for (; n >= 64; n -= 64, p += 64) {
        x0 = _mm_xor_si128(Moved(x0, by512), Order::load(p));
        x1 = _mm_xor_si128(Moved(x1, by512), Order::load(p + 16));
        x2 = _mm_xor_si128(Moved(x2, by512), Order::load(p + 32));
        x3 = _mm_xor_si128(Moved(x3, by512), Order::load(p + 48));
    }
    __m128i x = _mm_xor_si128(_mm_xor_si128(Moved(x0, StepVector(Order::by384)), Moved(x1, StepVector(Order::by256))),
                              _mm_xor_si128(Moved(x2, StepVector(Order::by128)), x3));
    const __m128i by128 = StepVector(Order::by128);
    for (; n >= 16; n -= 16, p += 16)
        x = _mm_xor_si128(Moved(x, by128), Order::load(p));
    std::uint8_t last[16];
    Order::store(x, last);
    return Order::table(Order::table(0, last, 16), p, n);
}

} // namespace

std::uint32_t MsbFolded(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    return Folded<MsbFirst>(crc, p, n);
}

std::uint32_t ReflectedFolded(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    return Folded<LsbFirst>(crc, p, n);
}

#else

bool FoldingAvailable()
{
    return false;
}

std::uint32_t MsbFolded(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    return MsbTable(crc, p, n);
}

std::uint32_t ReflectedFolded(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    return ReflectedTable(crc, p, n);
}

#endif

} // namespace zt::crc32
