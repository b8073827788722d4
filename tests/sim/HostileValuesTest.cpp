// Hostile progress values and the second stage's report lines.
#include "sim/HostileProgress.h"
#include "sim/HttpReport.h"

#include <gtest/gtest.h>
#include <cctype>
#include <string>
#include <vector>

using namespace boxsim;

namespace {

// A plain hexadecimal number of 1 to 8 digits and its value.
bool PlainHex(const std::string& text, std::uint32_t* value = nullptr)
{
    if (text.empty() || text.size() > 8)
        return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    if (value)
        *value = static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
    return true;
}

std::vector<std::string> ProgressTexts(const Report& r)
{
    std::vector<std::string> texts;
    const std::string start = "--- 009 progress: ";
    for (const std::string& line : r.lines) {
        if (line.rfind(start, 0) == 0)
            texts.push_back(line.substr(start.size()));
    }
    return texts;
}

Report Good(ProgressValues mode)
{
    ReportInput in;
    in.size = 5000;
    in.crc = in.expected = 1234;
    in.progress = mode;
    return BuildReport(in);
}

} // namespace

TEST(BoxSimHostileValues, QxProgressValues)
{
    Rng rng(5, "test");
    for (int i = 0; i < 30; ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(i * 3);
        EXPECT_EQ(QxProgressValue(ProgressValues::Normal, v, 100, i, rng).value, v);
        EXPECT_LT(static_cast<std::int32_t>(QxProgressValue(ProgressValues::Negative, v, 100, i, rng).value), 0);
        const auto past = QxProgressValue(ProgressValues::PastMax, v, 100, i, rng);
        EXPECT_GT(past.value, 100u);
        EXPECT_GT(static_cast<std::int32_t>(past.value), 0) << "past the maximum, not negative";
        EXPECT_FALSE(past.shortPacket);
    }
    EXPECT_EQ(QxProgressValue(ProgressValues::Negative, 0, 100, 0, rng).value, 0x80000000u);
    EXPECT_EQ(QxProgressValue(ProgressValues::PastMax, 0, 100, 0, rng).value, 0x7FFFFFFFu);

    Rng a(9, "progress"), b(9, "progress");
    int shorts = 0;
    for (int i = 0; i < 9; ++i) {
        const auto x = QxProgressValue(ProgressValues::Garbage, 10, 100, i, a);
        const auto y = QxProgressValue(ProgressValues::Garbage, 10, 100, i, b);
        EXPECT_EQ(x.value, y.value) << "the same seed, the same garbage";
        shorts += x.shortPacket ? 1 : 0;
    }
    EXPECT_EQ(shorts, 3) << "every third report is a short packet";
}

TEST(BoxSimHostileValues, ReportLinesForEachProgressMode)
{
    const Report normal = Good(ProgressValues::Normal);
    EXPECT_TRUE(normal.success);
    const auto texts = ProgressTexts(normal);
    ASSERT_EQ(texts.size(), 13u);
    EXPECT_EQ(texts[0], "00000000 / 00001388");
    EXPECT_EQ(texts[12], "00001388");

    for (const ProgressValues mode : {ProgressValues::Negative, ProgressValues::PastMax, ProgressValues::Garbage}) {
        SCOPED_TRACE(ProgressValuesName(mode));
        const Report r = Good(mode);
        EXPECT_TRUE(r.success) << "the flashing itself still succeeds";
        EXPECT_EQ(r.lines.size(), normal.lines.size());
        const auto hostile = ProgressTexts(r);
        ASSERT_EQ(hostile.size(), 13u);
        for (std::size_t i = 0; i < hostile.size(); ++i) {
            const std::string& t = hostile[i];
            const std::size_t slash = t.find(" / ");
            const std::string done = slash == std::string::npos ? t : t.substr(0, slash);
            std::uint32_t value = 0;
            if (mode == ProgressValues::Negative) {
                const bool minus = !done.empty() && done[0] == '-' && PlainHex(done.substr(1));
                const bool highBit = PlainHex(done, &value) && done.size() == 8 && static_cast<std::int32_t>(value) < 0;
                EXPECT_TRUE(minus || highBit) << t;
            } else if (mode == ProgressValues::PastMax) {
                ASSERT_TRUE(PlainHex(done, &value)) << t;
                EXPECT_GT(value, 5000u) << t;
            } else {
                const std::string total = slash == std::string::npos ? "" : t.substr(slash + 3);
                EXPECT_FALSE(PlainHex(done) && (slash == std::string::npos || PlainHex(total))) << t;
            }
        }
    }
    const auto garbage = ProgressTexts(Good(ProgressValues::Garbage));
    bool longValue = false;
    for (const auto& t : garbage)
        longValue = longValue || t.size() > 256;
    EXPECT_TRUE(longValue) << "one value is longer than 256 characters";
}

TEST(BoxSimHostileValues, ReportEndings)
{
    ReportInput in;
    in.size = 5000;
    in.crc = 1;
    in.expected = 2;
    Report r = BuildReport(in);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "!!! 003 image checksum wrong (1, header says 2)");

    in.expected = 1;
    in.errorLine = true;
    r = BuildReport(in);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.lines.back().rfind("!!! 017 write error at ", 0), 0u) << r.lines.back();

    in.errorLine = false;
    in.endlessLine = true;
    r = BuildReport(in);
    EXPECT_TRUE(r.endless);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.lines.back(), "+++ writing image") << "the line that never ends comes while writing";

    in.endlessLine = false;
    in.noReport = true;
    EXPECT_TRUE(BuildReport(in).lines.empty());

    in.noReport = false;
    in.size = 0;
    in.crc = in.expected = 0;
    r = BuildReport(in);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "!!! 004 no image data");
}
