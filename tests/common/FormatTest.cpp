#include "common/Format.h"

#include <gtest/gtest.h>
#include <limits>

using zt::Format;

TEST(Format, Placeholders)
{
    EXPECT_EQ(Format("uploading (%u kb/s)", {42}), "uploading (42 kb/s)");
    EXPECT_EQ(Format("approx. %2.2u minutes and %2.2u seconds left", {3, 7}),
              "approx. 03 minutes and 07 seconds left");
    EXPECT_EQ(Format("%2.2u", {123}), "123");
    EXPECT_EQ(Format("imgSize 0x%x", {0x7c0000}), "imgSize 0x7C0000");
    EXPECT_EQ(Format("CRC32 = %8.8x", {0x1ab}), "CRC32 = 000001AB");
    EXPECT_EQ(Format("RC=%d", {-7}), "RC=-7");
    EXPECT_EQ(Format("%u", {-1}), "4294967295");
    EXPECT_EQ(Format("ip %s\r\nrest", {"1.2.3.4"}), "ip 1.2.3.4\r\nrest");
    EXPECT_EQ(Format("100%% %s", {"done"}), "100% done");
    EXPECT_EQ(Format("[%5d]", {42}), "[   42]");
    EXPECT_EQ(Format("[%-5d]", {42}), "[42   ]");
}

TEST(Format, TranslationsMayDropOrLackArguments)
{
    // A row without the placeholder simply does not show the detail.
    EXPECT_EQ(Format("FEIL. Opplasting avbrutt!", {"[timeout]"}), "FEIL. Opplasting avbrutt!");
    // A placeholder without an argument is kept as written.
    EXPECT_EQ(Format("ERROR %s, upload aborted!", {}), "ERROR %s, upload aborted!");
    EXPECT_EQ(Format("a %q b", {1}), "a %q b");
    EXPECT_EQ(Format("tail %", {1}), "tail %");
}

TEST(Format, HugeFieldsAreHeldToASaneSize)
{
    // Widths and precisions that would overflow the count (undefined
    // behaviour) or ask for gigabytes are held to 255.
    EXPECT_EQ(Format("%66466666666666666666666d", {7}).size(), 255);
    EXPECT_EQ(Format("%.99999999999999u", {7}), QString(254, u'0') + "7");
    EXPECT_EQ(Format("%2147483648s|", {"x"}), QString(254, u' ') + "x|");
    // The most negative value has no positive counterpart.
    EXPECT_EQ(Format("%d", {std::numeric_limits<long long>::min()}), "-9223372036854775808");
}
