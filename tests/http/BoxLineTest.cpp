// The grammar of the box's report lines.
#include "http/BoxLine.h"

#include <gtest/gtest.h>
#include <optional>

using namespace zt;

namespace {

constexpr int FlashMax = 0x02000000;  // QX230 and its kin
const ProgressBarState Fresh{FlashMax, FlashMax};

TEST(ReadHexField, Values)
{
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"1a2b", 6699},
        {"1A2B", 6699},
        {"00800000", 0x00800000},
        {"00000000", 0},
        {"0", 0},
        {"ffffffff", 0xFFFFFFFFu},
        {"000000000000ffffffff", 0xFFFFFFFFu},  // leading zeros do not count
        {"123456789", std::nullopt},            // nine digits
        {"", std::nullopt},
        {"g00d", std::nullopt},
        {"12 34", std::nullopt},
        {"+1f", std::nullopt},
        {"-00000001", std::nullopt},
        {"0x1388", std::nullopt},
        {"1a2b-", std::nullopt},
        {"1a2b\r", std::nullopt},
        {"\x01\x7f\xfe", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadHexField(QByteArrayView(c.text)), c.value) << '"' << c.text << '"';
}

TEST(HandleBoxLine, KindsInOrderOfPrecedence)
{
    struct Case {
        const char* line;
        BoxLineKind kind;
    };
    const Case cases[] = {
        {"--- 009 progress: 1a2b", BoxLineKind::Progress},
        // The progress mark wins over everything else in the line.
        {"--- 009 progress: 1a2b *** 999", BoxLineKind::Progress},
        {"*** 999 --- 009 progress: 00", BoxLineKind::Progress},
        {"*** 010 image received, 3 bytes, checksum 1686944627 ok", BoxLineKind::Action},
        {"*** 999 flashing done, 3 bytes written", BoxLineKind::Success},
        {"note: *** 999 somewhere", BoxLineKind::Success},
        {"*** 99 not quite", BoxLineKind::Action},
        {"*** +++ !!!", BoxLineKind::Action},
        {"+++ erasing flash", BoxLineKind::Note},
        {"+++ !!!", BoxLineKind::Note},
        {"!!! 017 write error at 00400000, bad block", BoxLineKind::Failure},
        {"entering serial loop...", BoxLineKind::Ignored},
        {"", BoxLineKind::Ignored},
        {"-- 009 progress: 12", BoxLineKind::Ignored},
        {"** 999", BoxLineKind::Ignored},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HandleBoxLine(c.line, Fresh).kind, c.kind) << c.line;
}

TEST(HandleBoxLine, TextIsTheLineWithoutTheCrOfItsEnd)
{
    const BoxLineAction a = HandleBoxLine("!!! 003 image checksum wrong\r", Fresh);
    EXPECT_EQ(a.kind, BoxLineKind::Failure);
    EXPECT_EQ(a.text, QStringLiteral("!!! 003 image checksum wrong"));
    EXPECT_EQ(HandleBoxLine("+++ a\rb", Fresh).text, QStringLiteral("+++ a\rb"));
    EXPECT_EQ(HandleBoxLine("+++ \xe9t\xe9", Fresh).text, QString::fromUtf8("+++ \xc3\xa9t\xc3\xa9"));  // Latin-1
}

struct ProgressCase {
    const char* name;
    const char* line;
    ProgressBarState bar;
    std::optional<int> maximum;
    std::optional<int> position;
};

TEST(HandleBoxLine, ProgressValues)
{
    const ProgressCase cases[] = {
        {"single number", "--- 009 progress: 1a2b", Fresh, std::nullopt, 6699},
        {"single with CR LF end", "--- 009 progress: 1a2b\r", Fresh, std::nullopt, 6699},
        {"single, leading zeros", "--- 009 progress: 00001388\r", Fresh, std::nullopt, 5000},
        {"first done/total sets the maximum", "--- 009 progress: 00000000 / 00800000\r", Fresh, 8388608, 0},
        {"maximum set once only", "--- 009 progress: 00400000 / 00900000\r", {8388608, FlashMax}, std::nullopt,
         0x400000},
        {"total of eight characters only", "--- 009 progress: 00000010 / 000000200\r", Fresh, 0x20, 0x10},
        {"short total", "--- 009 progress: 10 / 20\r", Fresh, 0x20, 0x10},
        {"zeros only", "--- 009 progress: 0000 / 0000", Fresh, 0, 0},
        {"beyond the bar's range", "--- 009 progress: ffffffff", Fresh, std::nullopt, 0x7FFFFFFF},
        // Not hexadecimal: nothing moves, neither maximum nor position.
        {"garbage single", "--- 009 progress: g00d\r", Fresh, std::nullopt, std::nullopt},
        {"nothing behind the blank", "--- 009 progress: \r", Fresh, std::nullopt, std::nullopt},
        {"no blank either", "--- 009 progress:", Fresh, std::nullopt, std::nullopt},
        {"two numbers with a blank", "--- 009 progress: 12 34", Fresh, std::nullopt, std::nullopt},
        {"bad done", "--- 009 progress: zz1x / 00001388\r", Fresh, std::nullopt, std::nullopt},
        {"empty done", "--- 009 progress:  / 00001388\r", Fresh, std::nullopt, std::nullopt},
        {"bad total", "--- 009 progress: 00000010 / zzzzzzzz\r", Fresh, std::nullopt, std::nullopt},
        {"empty total", "--- 009 progress: 00000010 / \r", Fresh, std::nullopt, std::nullopt},
        {"negative done", "--- 009 progress: -00000001 / 00001388\r", Fresh, std::nullopt, std::nullopt},
        {"0x prefix", "--- 009 progress: 0x10 / 00001388\r", Fresh, std::nullopt, std::nullopt},
        {"too many digits", "--- 009 progress: 123456789abcdef0123\r", Fresh, std::nullopt, std::nullopt},
        // The value is read from the 19th character, wherever the mark is.
        {"mark later in the line", "xx--- 009 progress: 1a2b", Fresh, std::nullopt, std::nullopt},
        {"mark later, value at 19", "x--- 009 progress:1a2b", Fresh, std::nullopt, 0x1a2b},
        {"with *** 999 behind", "--- 009 progress: 00000010 / 00000020 *** 999", Fresh, 0x20, 0x10},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BoxLineAction a = HandleBoxLine(c.line, c.bar);
        EXPECT_EQ(a.kind, BoxLineKind::Progress);
        EXPECT_EQ(a.maximum, c.maximum);
        EXPECT_EQ(a.position, c.position);
    }
}

// Only the first 256 characters behind the mark and its blank count.
TEST(HandleBoxLine, ValueIsAtMost256Characters)
{
    const QByteArray prefix = "--- 009 progress: ";
    const QByteArray fits = prefix + QByteArray(248, '0') + "00001a2b" + QByteArray(10, 'z');
    EXPECT_EQ(HandleBoxLine(fits, Fresh).position, 0x1a2b);
    const QByteArray separatorPast = prefix + QByteArray(255, '0') + "1 / 00000020";
    EXPECT_EQ(HandleBoxLine(separatorPast, Fresh).position, 1);
    EXPECT_EQ(HandleBoxLine(separatorPast, Fresh).maximum, std::nullopt);
}

TEST(HandleBoxLine, OtherKindsMoveNothing)
{
    for (const char* line : {"*** 999 done 00000010 / 00000020", "+++ 1a2b", "!!! 1a2b"}) {
        const BoxLineAction a = HandleBoxLine(line, Fresh);
        EXPECT_FALSE(a.maximum.has_value()) << line;
        EXPECT_FALSE(a.position.has_value()) << line;
    }
}

} // namespace
