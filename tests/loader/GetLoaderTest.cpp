#include "LoaderSecrets.h"
#include "common/BoxConstants.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "loader/BoxInfo.h"
#include "loader/DcaInject.h"
#include "loader/LoaderDecrypt.h"
#include "loader/LoaderImages.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>
#include <cstring>
#include <memory>
#include <vector>

using namespace zt;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The standard CRC-32 of zlib, bit by bit: the trailer's check value is its
// complement.
std::uint32_t StandardCrc32(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

Bytes ImageBytes(LoaderImage image)
{
    const EmbeddedImage e = GetEmbeddedImage(image);
    return Bytes(e.data, e.data + e.size);
}

std::size_t MarkerOffset(const Bytes& data)
{
    const auto* m = reinterpret_cast<const std::uint8_t*>(DcaMarker);
    return static_cast<std::size_t>(std::search(data.begin(), data.end(), m, m + DcaMarkerLength) - data.begin());
}

const QString NorFilter = QStringLiteral("Sylvaran Flash Images (*.bin; *.img)|*.bin; *.img||");
const QString NandFilter = QStringLiteral("Sylvaran NAND Flash Images (*.nfi)|*.nfi||");
const QString Untouched = QStringLiteral("untouched");

class GetLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        info = std::make_unique<TBoxInfo>();
        std::memset(info.get(), 0xA5, sizeof(TBoxInfo));
        ClearBoxInfo(*info);
        SetDebugLogSink([this](const QString& t) { log << t; });
    }
    void TearDown() override { SetDebugLogSink(nullptr); }

    void Get(const QString& model, const QString& boxIp = QStringLiteral("192.168.0.20"), bool recover = false)
    {
        GetLoader(*info, model, boxIp, recover, openFilter, saveFilter);
    }

    const std::uint8_t* Buffer() const { return info->QX_LOADER; }
    Bytes Slice(std::size_t at, std::size_t n) const { return Bytes(Buffer() + at, Buffer() + at + n); }

    // The trailer is the check value, most significant byte first, behind
    // the loader, and the check value is the complement of the standard CRC.
    void ExpectTrailer()
    {
        const std::size_t size = static_cast<std::size_t>(info->QX_LOADERSIZE);
        const std::uint32_t crc = ~StandardCrc32(Buffer(), size);
        EXPECT_EQ(static_cast<std::uint32_t>(info->QX_LOADERCRC), crc);
        EXPECT_EQ(Slice(size, 4), (Bytes{std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8),
                                         std::uint8_t(crc)}));
    }

    std::unique_ptr<TBoxInfo> info;
    QString openFilter = Untouched;
    QString saveFilter = Untouched;
    QStringList log;
};

struct Row {
    const char* model;
    LoaderImage image;
    bool header;
    bool dca;
    std::int32_t ping, lockbits, erase, verify, backup, secondStage, secondStageFlash, httpFlash;
    std::int32_t loadAddr, progressMax, flashBase, flashOsSize, flashSize, eraseBlock;
    bool nand;
};

constexpr std::int32_t Y = -1, N = 0;

// clang-format off
const Row Rows[] = {
    {"QX110",     LoaderImage::A, false, false, Y, Y, Y, Y, Y, N, N, N, 0x00800000, 100,        0x7F800000, 0x007C0000, 0x00800000, 0x00020000, false},
    {"QX14xx",    LoaderImage::A, false, false, Y, Y, Y, Y, Y, N, N, N, 0x00800000, 100,        0x7F800000, 0x007C0000, 0x00800000, 0x00020000, false},
    {"KALTRO 91", LoaderImage::A, false, false, Y, Y, Y, Y, Y, N, N, N, 0x00800000, 100,        0x7F800000, 0x007C0000, 0x00800000, 0x00020000, false},
    {"QX210",     LoaderImage::B, false, false, Y, Y, Y, Y, Y, N, N, N, 0x00800000, 100,        0x7F800000, 0x007C0000, 0x00800000, 0x00020000, false},
    {"QX220",     LoaderImage::C, false, false, Y, N, N, N, N, Y, Y, N, 0x00800000, 0x02000000, 0x7F800000, 0x02000000, 0x00800000, 0x00020000, true},
    {"QX230",     LoaderImage::D, false, true,  N, N, N, N, N, Y, N, Y, 0x00800000, 0x02000000, 0x7F800000, 0x02000000, 0x00800000, 0x00020000, true},
    {"QX310",     LoaderImage::E, true,  true,  N, N, N, N, N, Y, N, Y, 0x00800000, 0x04000000, 0x7F800000, 0x42000000, 0x00800000, 0x00020000, true},
    {"QX320",     LoaderImage::F, true,  true,  N, N, N, N, N, Y, N, Y, 0x00800000, 0x10000000, 0x7F800000, 0x42000000, 0x00800000, 0x00020000, true},
    {"QX110+",    LoaderImage::G, false, true,  N, N, N, N, N, Y, N, Y, 0x00800000, 0x02000000, 0x7F800000, 0x02000000, 0x00800000, 0x00020000, true},
    {"QX150PVR",  LoaderImage::H, false, true,  N, N, N, N, N, Y, N, Y, 0x00800000, 0x02000000, 0x7F800000, 0x02000000, 0x00800000, 0x00020000, true},
};
// clang-format on

// The loader as it should stand in the buffer (before encryption).
Bytes PreparedPlain(const Row& row, const std::uint8_t address[4], bool recover)
{
    Bytes plain = ImageBytes(row.image);
    if (row.dca) {
        const std::size_t at = MarkerOffset(plain);
        const std::uint8_t dca[12] = {0x23, 0x01, 0x02, 0x20, 0x04, address[0], address[1], address[2], address[3],
                                      0x41, 0x01, std::uint8_t(recover ? 1 : 0)};
        std::uint8_t x = 0;
        for (std::uint8_t b : dca)
            x ^= b;
        std::memcpy(plain.data() + at, dca, 12);
        const std::uint8_t end[4] = {0xFF, 0x02, 0x00, x};
        std::memcpy(plain.data() + at + 12, end, 4);
    }
    return plain;
}

} // namespace

// Every row: flags, parameters, filters, loader and trailer.  All rows run on
// one record, forwards and backwards, so nothing of an earlier model may
// survive into the next.
TEST_F(GetLoaderTest, ModelTable)
{
    const std::uint8_t address[4] = {192, 168, 0, 20};
    std::vector<const Row*> order;
    for (const Row& r : Rows)
        order.push_back(&r);
    for (auto it = std::rbegin(Rows); it != std::rend(Rows); ++it)
        order.push_back(&*it);

    for (const Row* row : order) {
        SCOPED_TRACE(row->model);
        Get(QString::fromLatin1(row->model));
        EXPECT_EQ(info->QX_PING, row->ping);
        EXPECT_EQ(info->QX_LOCKBITS, row->lockbits);
        EXPECT_EQ(info->QX_ERASE, row->erase);
        EXPECT_EQ(info->QX_VERIFY, row->verify);
        EXPECT_EQ(info->QX_BACKUP, row->backup);
        EXPECT_EQ(info->QX_2NDSTAGE, row->secondStage);
        EXPECT_EQ(info->QX_2NDSTAGEFLASH, row->secondStageFlash);
        EXPECT_EQ(info->QX_HTTPFLASH, row->httpFlash);
        EXPECT_EQ(info->QX_LOADADDR, row->loadAddr);
        EXPECT_EQ(info->QX_PROGRESSMAX, row->progressMax);
        EXPECT_EQ(info->QX_FLASHBASE, row->flashBase);
        EXPECT_EQ(info->QX_FLASHOSSIZE, row->flashOsSize);
        EXPECT_EQ(info->QX_FLASHSIZE, row->flashSize);
        EXPECT_EQ(info->QX_ERASEBLOCK, row->eraseBlock);
        EXPECT_EQ(openFilter, row->nand ? NandFilter : NorFilter);
        EXPECT_EQ(saveFilter, openFilter);

        const Bytes plain = PreparedPlain(*row, address, false);
        const std::size_t header = row->header ? 16 : 0;
        ASSERT_EQ(info->QX_LOADERSIZE, static_cast<std::int32_t>(plain.size() + header));
        if (row->header) {
            EXPECT_EQ(Slice(0, 16), Bytes(LoaderHeader, LoaderHeader + 16));
            EXPECT_NE(Slice(16, plain.size()), plain) << "encrypted";
        } else {
            EXPECT_EQ(Slice(0, plain.size()), plain);
        }
        ExpectTrailer();
    }
}

TEST_F(GetLoaderTest, Qx230ConfigurationBlock)
{
    const Bytes image = ImageBytes(LoaderImage::D);
    const std::size_t at = MarkerOffset(image);
    ASSERT_LT(at, image.size());
    struct Case {
        bool recover;
        Bytes dca;
    };
    const Case cases[] = {
        {false, {0x23, 0x01, 0x02, 0x20, 0x04, 0xC0, 0xA8, 0x00, 0x14, 0x41, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x38}},
        {true, {0x23, 0x01, 0x02, 0x20, 0x04, 0xC0, 0xA8, 0x00, 0x14, 0x41, 0x01, 0x01, 0xFF, 0x02, 0x00, 0x39}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recover ? "recovery on" : "recovery off");
        log.clear();
        Get(QStringLiteral("QX230"), QStringLiteral("192.168.0.20"), c.recover);
        EXPECT_EQ(Slice(at, 16), c.dca);
        // the rest of the marker text stays
        EXPECT_EQ(Slice(at + 16, 11), Bytes(DcaMarker + 16, DcaMarker + 27));
        EXPECT_EQ(Slice(0, at), Bytes(image.begin(), image.begin() + static_cast<long>(at)));
        EXPECT_EQ(Slice(at + 27, image.size() - at - 27), Bytes(image.begin() + static_cast<long>(at + 27), image.end()));
        EXPECT_EQ(info->QX_LOADERSIZE, 369880);
        ExpectTrailer();

        static const QRegularExpression timed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d Enabled recovery of bad sectors\r\n$"));
        if (c.recover) {
            ASSERT_EQ(log.size(), 1) << log.join(QString()).toStdString();
            EXPECT_TRUE(timed.match(log[0]).hasMatch()) << log[0].toStdString();
        } else {
            EXPECT_TRUE(log.isEmpty()) << log.join(QString()).toStdString();
        }
    }
}

TEST_F(GetLoaderTest, MarkerPositionIsLoggedAtLevel1)
{
    struct Case {
        const char* model;
        LoaderImage image;
        std::size_t header;
    };
    for (const Case& c : {Case{"QX230", LoaderImage::D, 0}, Case{"QX320", LoaderImage::F, 16},
                          Case{"QX150PVR", LoaderImage::H, 0}}) {
        SCOPED_TRACE(c.model);
        const std::size_t pos = MarkerOffset(ImageBytes(c.image)) + c.header + 1;
        log.clear();
        {
            DebugLevelHold hold(1);
            Get(QString::fromLatin1(c.model));
        }
        EXPECT_EQ(log, QStringList{QStringLiteral("Found injectable DCA at pos %1\r\n").arg(pos)});
        log.clear();
        Get(QString::fromLatin1(c.model));
        EXPECT_TRUE(log.isEmpty()) << "level 1 is not shown at level 0";
    }
}

// QX310 and QX320: clear header, then the encrypted image with its block;
// the trailer covers header and ciphertext.
TEST_F(GetLoaderTest, EncryptedModels)
{
    const std::uint8_t address[4] = {10, 1, 2, 3};
    for (const Row& row : Rows) {
        if (!row.header)
            continue;
        SCOPED_TRACE(row.model);
        Get(QString::fromLatin1(row.model), QStringLiteral("10.1.2.3"), true);
        const Bytes plain = PreparedPlain(row, address, true);
        ASSERT_EQ(info->QX_LOADERSIZE, static_cast<std::int32_t>(plain.size() + 16));
        EXPECT_EQ(Slice(0, 16), Bytes(LoaderHeader, LoaderHeader + 16));
        ExpectTrailer();

        Bytes body = Slice(16, plain.size());
        EXPECT_EQ(MarkerOffset(body), body.size()) << "no marker text left in clear";
        ASSERT_EQ(CbcDecryptCs2(LoaderCipherKey, 128, LoaderCipherIV, body.data(), body.data(), body.size()), 0);
        EXPECT_EQ(body, plain);
        EXPECT_EQ(std::memcmp(body.data(), "\x7f" "ELF", 4), 0);
    }
    EXPECT_EQ(info->QX_LOADERSIZE, 429988);
}

TEST_F(GetLoaderTest, AddressBytes)
{
    const std::size_t at = MarkerOffset(ImageBytes(LoaderImage::G));
    struct Case {
        const char* text;
        Bytes bytes;
    };
    const Case cases[] = {
        {"192.168.0.20", {0xC0, 0xA8, 0x00, 0x14}},
        {"10.0.0.300", {0x0A, 0x00, 0x00, 0x2C}},
        {"1.2.3.4.5", {0x01, 0x02, 0x03, 0x04}},
        {"1.2.3.4.x", {0x01, 0x02, 0x03, 0x04}},
        {"255.256.-1.007", {0xFF, 0x00, 0xFF, 0x07}},
    };
    for (const Case& c : cases) {
        Get(QStringLiteral("QX110+"), QString::fromLatin1(c.text));
        EXPECT_EQ(Slice(at + 5, 4), c.bytes) << c.text;
        std::uint8_t x = 0;
        for (std::uint8_t b : Slice(at, 12))
            x ^= b;
        EXPECT_EQ(Buffer()[at + 15], x) << c.text;
        ExpectTrailer();
    }
}

// A bad address stops the preparation before any parameter is stored: no
// parameters, no check value, no trailer, no save filter.
TEST_F(GetLoaderTest, BadBoxAddress)
{
    struct Case {
        const char* text;
        const char* part;
    };
    const Case cases[] = {{"", ""}, {"1.2.3", ""}, {"1.2.x.4", "x"}, {"a.b.c.d", "a"}, {"1..2.3", ""},
                          {"1.2.3.4 ", "4 "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ClearBoxInfo(*info);
        saveFilter = Untouched;
        try {
            Get(QStringLiteral("QX230"), QString::fromLatin1(c.text));
            ADD_FAILURE() << "no conversion error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(QString::fromLatin1(c.part)));
        }
        EXPECT_EQ(info->QX_HTTPFLASH, 0);
        EXPECT_EQ(info->QX_2NDSTAGE, 0);
        EXPECT_EQ(info->QX_FLASHOSSIZE, 0);
        EXPECT_EQ(info->QX_PROGRESSMAX, 0);
        EXPECT_EQ(info->QX_LOADERCRC, 0);
        EXPECT_EQ(Slice(369880, 4), Bytes(4, 0)) << "no trailer";
        EXPECT_EQ(saveFilter, Untouched);
    }
}

// Models without a block never read the address.
TEST_F(GetLoaderTest, ModelsWithoutBlockIgnoreTheAddress)
{
    for (const char* model : {"QX110", "QX210", "QX220"}) {
        SCOPED_TRACE(model);
        ClearBoxInfo(*info);
        EXPECT_NO_THROW(Get(QString::fromLatin1(model), QStringLiteral("not an address"), true));
        EXPECT_TRUE(log.isEmpty()) << "no recovery line without a block";
        EXPECT_EQ(info->QX_PING, -1);
        ExpectTrailer();
    }
    Get(QStringLiteral("QX110"), QStringLiteral("a.b.c.d"));
    EXPECT_EQ(info->QX_LOADERSIZE, 43040);
    EXPECT_EQ(Slice(0, 43040), ImageBytes(LoaderImage::A));
}

TEST_F(GetLoaderTest, TrailerWithLeadingZeroByte)
{
    bool found = false;
    for (int third = 0; third < 256 && !found; ++third) {
        for (int fourth = 1; fourth < 255 && !found; ++fourth) {
            Get(QStringLiteral("QX230"), QStringLiteral("192.168.%1.%2").arg(third).arg(fourth));
            if (static_cast<std::uint32_t>(info->QX_LOADERCRC) < 0x10000000u) {
                found = true;
                EXPECT_EQ(Buffer()[369880] >> 4, 0) << "leading digit";
                ExpectTrailer();
            }
        }
    }
    ASSERT_TRUE(found) << "no box address gave a check value below 0x10000000";
}

// Names that match no row (other case or length, or banner models without
// a row): only the check value and trailer over the current length.
TEST_F(GetLoaderTest, NamesWithoutRow)
{
    for (const char* model : {"QX160", "QX110PVR", "qx230", "Qx310", "QX230 ", "QX11", "kaltro 91", ""}) {
        SCOPED_TRACE(model);
        ClearBoxInfo(*info);
        openFilter = saveFilter = Untouched;
        Get(QString::fromLatin1(model), QStringLiteral("a.b.c.d"));
        EXPECT_EQ(info->QX_LOADERSIZE, 0);
        EXPECT_EQ(static_cast<std::uint32_t>(info->QX_LOADERCRC), 0xFFFFFFFFu);
        EXPECT_EQ(Slice(0, 4), Bytes(4, 0xFF));
        EXPECT_EQ(Slice(4, 1000), Bytes(1000, 0));
        EXPECT_EQ(info->QX_PING, 0);
        EXPECT_EQ(info->QX_HTTPFLASH, 0);
        EXPECT_EQ(info->QX_LOADADDR, 0);
        EXPECT_EQ(openFilter, Untouched);
        EXPECT_EQ(saveFilter, Untouched);
    }

    // after a prepared loader the parameters stay and the trailer is rewritten
    Get(QStringLiteral("QX210"));
    const Bytes before = Slice(0, 65568 + 4);
    std::memset(info->QX_LOADER + 65568, 0, 4);
    Get(QStringLiteral("QX160"));
    EXPECT_EQ(Slice(0, 65568 + 4), before);
    EXPECT_EQ(info->QX_ERASE, -1);
    EXPECT_EQ(openFilter, NorFilter);
}

// A length that does not fit the buffer is held to it rather than read
// beyond the end.
TEST_F(GetLoaderTest, OutOfRangeLengthStaysInTheBuffer)
{
    info->QX_LOADERSIZE = LoaderBufferSize;
    Get(QStringLiteral("QX160"));
    EXPECT_EQ(static_cast<std::uint32_t>(info->QX_LOADERCRC), ~StandardCrc32(Buffer(), LoaderBufferSize - 4));
    info->QX_LOADERSIZE = -5;
    Get(QStringLiteral("QX160"));
    EXPECT_EQ(static_cast<std::uint32_t>(info->QX_LOADERCRC), 0xFFFFFFFFu);
}

TEST(BoxInfo, ClearBoxInfoZeroFillsEverything)
{
    auto info = std::make_unique<TBoxInfo>();
    std::memset(info.get(), 0x5A, sizeof(TBoxInfo));
    ClearBoxInfo(*info);
    const auto* p = reinterpret_cast<const std::uint8_t*>(info.get());
    EXPECT_TRUE(std::all_of(p, p + sizeof(TBoxInfo), [](std::uint8_t b) { return b == 0; }));
}

// The block on its own: where the marker is looked for and what happens
// without one.
TEST(InjectDca, MarkerSearch)
{
    QStringList log;
    SetDebugLogSink([&](const QString& t) { log << t; });
    const Bytes marker(DcaMarker, DcaMarker + DcaMarkerLength);
    struct Case {
        const char* what;
        std::vector<std::size_t> markersAt;
        std::size_t length; // searched bytes
        std::ptrdiff_t found;
    };
    const Case cases[] = {
        {"none", {}, 200, -1},
        {"at the start", {0}, 200, 0},
        {"ending at the searched length", {173}, 200, 173},
        {"cut off by the searched length", {174}, 200, -1},
        {"first of two", {150, 40}, 200, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf(256, 0x00);
        for (std::size_t at : c.markersAt)
            std::copy(marker.begin(), marker.end(), buf.begin() + static_cast<long>(at));
        const Bytes before = buf;
        log.clear();
        DebugLevelHold hold(1);
        if (c.found < 0) {
            // without a marker the address is not read at all
            EXPECT_EQ(InjectDca(buf.data(), c.length, QStringLiteral("a.b.c.d"), true), -1);
            EXPECT_EQ(buf, before);
            EXPECT_EQ(log, QStringList{QStringLiteral("ERROR, no DCA found in Loader!\r\n")});
        } else {
            EXPECT_EQ(InjectDca(buf.data(), c.length, QStringLiteral("1.2.3.4"), false), c.found);
            EXPECT_EQ(log, QStringList{QStringLiteral("Found injectable DCA at pos %1\r\n").arg(c.found + 1)});
            const std::size_t at = static_cast<std::size_t>(c.found);
            EXPECT_EQ(Bytes(buf.begin() + static_cast<long>(at), buf.begin() + static_cast<long>(at + 16)),
                      (Bytes{0x23, 0x01, 0x02, 0x20, 0x04, 1, 2, 3, 4, 0x41, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x40}));
            // nothing outside those 16 bytes changes
            for (std::size_t i = 0; i < buf.size(); ++i) {
                if (i < at || i >= at + 16) {
                    ASSERT_EQ(buf[i], before[i]) << "byte " << i;
                }
            }
        }
    }
    SetDebugLogSink(nullptr);
}

// A bad address is found before anything is written.
TEST(InjectDca, BadAddressWritesNothing)
{
    Bytes buf(64, 0);
    std::copy(DcaMarker, DcaMarker + DcaMarkerLength, buf.begin() + 8);
    const Bytes before = buf;
    EXPECT_THROW(InjectDca(buf.data(), buf.size(), QStringLiteral("1.2.3"), true), EConvertError);
    EXPECT_EQ(buf, before);
}
