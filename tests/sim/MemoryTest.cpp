// RAM and NOR flash emulation of the service loader.
#include "sim/Memory.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vector>

using namespace boxsim;

namespace {

constexpr std::uint32_t Base = 0x7F800000;
constexpr std::uint32_t Block = 0x20000;
constexpr std::uint32_t Size = 0x00800000;

std::vector<std::uint8_t> Read(const NorFlash& f, std::uint32_t address, std::uint32_t length)
{
    std::vector<std::uint8_t> out(length);
    f.read(address, out.data(), length);
    return out;
}

class NorFlashTest : public ::testing::Test {
protected:
    NorFlash flash{Base, Size, Block};
    void SetUp() override
    {
        flash.fill(NorFlash::Fill::Pattern, 0x007C0000);
        flash.powerOn(2);
    }
};

} // namespace

TEST_F(NorFlashTest, EraseSetsOneWholeBlockToFF)
{
    const auto before = Read(flash, Base + 2 * Block, 16);
    ASSERT_EQ(flash.eraseBlock(1), NorFlash::Status::Ok);
    EXPECT_EQ(Read(flash, Base + Block, Block), std::vector<std::uint8_t>(Block, 0xFF));
    EXPECT_NE(Read(flash, Base + Block - 16, 16), std::vector<std::uint8_t>(16, 0xFF)) << "block 0 untouched";
    EXPECT_EQ(Read(flash, Base + 2 * Block, 16), before) << "block 2 untouched";
}

TEST_F(NorFlashTest, ProgrammingOnlyClearsBits)
{
    ASSERT_EQ(flash.eraseBlock(0), NorFlash::Status::Ok);
    const std::uint8_t first[4] = {0xA5, 0xFF, 0x0F, 0x00};
    std::uint32_t mismatch = 0;
    ASSERT_EQ(flash.program(Base + 8, first, 4, &mismatch), NorFlash::Status::Ok);
    EXPECT_EQ(mismatch, 4u) << "erased cells take any data";
    EXPECT_EQ(Read(flash, Base + 8, 4), (std::vector<std::uint8_t>{0xA5, 0xFF, 0x0F, 0x00}));

    // Over programmed cells: bits can go 1 -> 0, never 0 -> 1.
    const std::uint8_t second[4] = {0xA1, 0x3C, 0xF0, 0xFF};
    ASSERT_EQ(flash.program(Base + 8, second, 4, &mismatch), NorFlash::Status::Ok);
    EXPECT_EQ(Read(flash, Base + 8, 4), (std::vector<std::uint8_t>{0xA1, 0x3C, 0x00, 0x00}));
    EXPECT_EQ(mismatch, 2u) << "byte 2 would have needed bits set";
}

TEST_F(NorFlashTest, BootBlocksAreLockedAtPowerOnAndRefuseEraseAndProgram)
{
    const int top = flash.blockCount() - 1;
    EXPECT_TRUE(flash.locked(top));
    EXPECT_TRUE(flash.locked(top - 1));
    EXPECT_FALSE(flash.locked(top - 2));
    const auto bmon = Read(flash, flash.blockAddress(top - 1), 64);
    const auto lastFirmwareByte = Read(flash, flash.blockAddress(top - 1) - 1, 1);

    EXPECT_EQ(flash.eraseBlock(top - 1), NorFlash::Status::Locked);
    const std::uint8_t zero[2] = {0, 0};
    std::uint32_t mismatch = 0;
    // A write that reaches into a locked block fails as a whole.
    EXPECT_EQ(flash.program(flash.blockAddress(top - 1) - 1, zero, 2, &mismatch), NorFlash::Status::Locked);
    EXPECT_EQ(Read(flash, flash.blockAddress(top - 1), 64), bmon);
    EXPECT_EQ(Read(flash, flash.blockAddress(top - 1) - 1, 1), lastFirmwareByte) << "nothing of the write happened";

    flash.clearAllLocks();
    EXPECT_EQ(flash.eraseBlock(top), NorFlash::Status::Ok);
    flash.setLock(top, true);
    EXPECT_EQ(flash.eraseBlock(top), NorFlash::Status::Locked);

    flash.powerOn(2); // power-on state again
    EXPECT_TRUE(flash.locked(top - 1));
    EXPECT_FALSE(flash.locked(0));
}

TEST_F(NorFlashTest, RangeChecks)
{
    EXPECT_TRUE(flash.contains(Base, Size));
    EXPECT_FALSE(flash.contains(Base, Size + 1));
    EXPECT_FALSE(flash.contains(Base - 1, 1));
    EXPECT_FALSE(flash.contains(0xFFFFFFF0u, 0x20)) << "no wrap-around";
    EXPECT_EQ(flash.eraseBlock(flash.blockCount()), NorFlash::Status::OutOfRange);
    std::uint32_t mismatch = 0;
    const std::uint8_t b = 0;
    EXPECT_EQ(flash.program(Base + Size, &b, 1, &mismatch), NorFlash::Status::OutOfRange);
}

TEST(NorFlashFile, ContentsPersistAndAreLoadedAgain)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("flash.bin")).toStdString();
    std::string error;
    std::vector<std::uint8_t> pattern;
    {
        NorFlash flash(Base, Size, Block);
        flash.fill(NorFlash::Fill::Pattern, 0x007C0000);
        ASSERT_TRUE(flash.attachFile(path, &error)) << error;
        pattern = Read(flash, Base, 64);
        ASSERT_EQ(flash.eraseBlock(3), NorFlash::Status::Ok);
        const std::uint8_t data[3] = {1, 2, 3};
        std::uint32_t mismatch = 0;
        ASSERT_EQ(flash.program(Base + 3 * Block + 5, data, 3, &mismatch), NorFlash::Status::Ok);
    }
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_EQ(bytes.size(), qsizetype(Size));
    EXPECT_EQ(std::uint8_t(bytes[3 * Block + 5]), 1);
    EXPECT_EQ(std::uint8_t(bytes[3 * Block + 7]), 3);
    EXPECT_EQ(std::uint8_t(bytes[3 * Block + 8]), 0xFF);

    NorFlash again(Base, Size, Block);
    again.fill(NorFlash::Fill::Erased, 0x007C0000);
    ASSERT_TRUE(again.attachFile(path, &error)) << error;
    EXPECT_EQ(Read(again, Base, 64), pattern) << "loaded, not refilled";
    EXPECT_EQ(Read(again, Base + 3 * Block + 5, 4), (std::vector<std::uint8_t>{1, 2, 3, 0xFF}));
}

TEST(NorFlashFill, ErasedFirmwareAreaAndMarkedBootBlocks)
{
    NorFlash flash(Base, Size, Block);
    flash.fill(NorFlash::Fill::Erased, 0x007C0000);
    EXPECT_EQ(Read(flash, Base + 0x007C0000 - 4, 4), std::vector<std::uint8_t>(4, 0xFF));
    const auto bmon = Read(flash, Base + 0x007C0000, 13);
    EXPECT_EQ(std::string(bmon.begin(), bmon.end()), "SYLVARAN BMON");
}

TEST(SparseRam, UnwrittenReadsZeroAndWritesCrossPieces)
{
    SparseRam ram(0x00800000, 0x02000000);
    EXPECT_TRUE(ram.contains(0x00800000, 0x02000000));
    EXPECT_FALSE(ram.contains(0x00800000, 0x02000001));
    EXPECT_FALSE(ram.contains(0x007FFFFF, 1));
    EXPECT_FALSE(ram.contains(0xFFFFFFFFu, 2));

    std::vector<std::uint8_t> data(3000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 7 + 1);
    const std::uint32_t at = 0x00800000 + SparseRam::PieceSize - 1000; // spans two pieces
    ram.write(at, data.data(), static_cast<std::uint32_t>(data.size()));
    EXPECT_EQ(ram.allocatedBytes(), 2 * std::size_t(SparseRam::PieceSize));

    std::vector<std::uint8_t> out(3010);
    ram.read(at - 5, out.data(), static_cast<std::uint32_t>(out.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 5), std::vector<std::uint8_t>(5, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 5, out.begin() + 3005), data);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 3005, out.end()), std::vector<std::uint8_t>(5, 0));

    ram.clear();
    ram.read(at, out.data(), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), std::vector<std::uint8_t>(4, 0));
}
