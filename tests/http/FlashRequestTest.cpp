// The request header's exact bytes and the checksum it carries.
#include "http/FlashRequest.h"

#include <gtest/gtest.h>
#include <vector>

using namespace zt;

namespace {

TEST(FlashRequest, HeaderPiecesAreExact)
{
    const QList<QByteArray> pieces = FlashRequestPieces(3, 1686944627u);
    ASSERT_EQ(pieces.size(), 5);
    EXPECT_EQ(pieces[0], QByteArray("PUT /FLASH HTTP/1.1\r\n"));
    EXPECT_EQ(pieces[1], QByteArray("Content-Length: 3\r\n"));
    EXPECT_EQ(pieces[2], QByteArray("Content-Type: application/x-flash-image\r\n"));
    EXPECT_EQ(pieces[3], QByteArray("X-Content-CRC: 1686944627\r\n"));
    EXPECT_EQ(pieces[4], QByteArray("\n"));  // a bare LF ends the header
}

TEST(FlashRequest, NumbersAreUnsignedDecimalWithoutLeadingZeros)
{
    struct Case {
        std::int64_t size;
        std::uint32_t crc;
        const char* length;
        const char* checksum;
    };
    const Case cases[] = {
        {0, 0, "Content-Length: 0\r\n", "X-Content-CRC: 0\r\n"},
        {0x42000000, 0xFFFFFFFFu, "Content-Length: 1107296256\r\n", "X-Content-CRC: 4294967295\r\n"},
        {33554432, 0x80000000u, "Content-Length: 33554432\r\n", "X-Content-CRC: 2147483648\r\n"},
    };
    for (const Case& c : cases) {
        const QList<QByteArray> pieces = FlashRequestPieces(c.size, c.crc);
        EXPECT_EQ(pieces[1], QByteArray(c.length));
        EXPECT_EQ(pieces[3], QByteArray(c.checksum));
    }
}

TEST(FlashChecksum, IsCrc32Bzip2)
{
    const auto of = [](const char* text) {
        FlashChecksum sum;
        sum.add(text, std::strlen(text));
        return sum.value();
    };
    EXPECT_EQ(of("abc"), 1686944627u);
    EXPECT_EQ(of("123456789"), 0xFC891918u);
    EXPECT_EQ(of(""), 0u);  // an empty image: the register's complement
}

// Pieces of any size, also past what the routine counts in one call.
TEST(FlashChecksum, PiecesGiveTheWholeStreamsValue)
{
    std::vector<std::uint8_t> data(200000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    FlashChecksum whole;
    whole.add(data.data(), data.size());
    FlashChecksum blocks;
    for (std::size_t at = 0; at < data.size(); at += 1024)
        blocks.add(data.data() + at, std::min<std::size_t>(1024, data.size() - at));
    FlashChecksum odd;
    odd.add(data.data(), 1);
    odd.add(data.data() + 1, 65536);
    odd.add(data.data() + 65537, data.size() - 65537);
    EXPECT_EQ(blocks.value(), whole.value());
    EXPECT_EQ(odd.value(), whole.value());
    EXPECT_NE(whole.value(), 0u);
}

} // namespace
