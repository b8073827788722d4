// Flashing the older models through their service loader, against the
// simulated box: over UDP and over the serial line, with and without the
// final erase of the image's JFFS2 area, and QX220's second stage.
#include "QxE2E.h"
#include "loader/LoaderImages.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

QString Hex(std::uint32_t v)
{
    return QStringLiteral("0x") + QString::number(v, 16).rightJustified(8, QLatin1Char('0')).toUpper();
}

// The requests of one opcode the box executed (repeats left out).
QStringList Requests(E2E& e, const char* op)
{
    QStringList out;
    for (const QString& line : e.sim().eventsNamed(QStringLiteral("request")))
        if (BoxSimProcess::field(line, "op") == QLatin1String(op) && BoxSimProcess::field(line, "repeat").isEmpty())
            out.append(line);
    return out;
}

// The CRC the box computed over that area and range; "" when it computed none.
QString BoxComputedCrc(E2E& e, const char* area, std::uint32_t addr, std::uint32_t len)
{
    QString crc;
    for (const QString& line : e.sim().eventsNamed(QStringLiteral("crc")))
        if (BoxSimProcess::field(line, "area") == QLatin1String(area) && BoxSimProcess::field(line, "addr") == Hex(addr)
            && BoxSimProcess::field(line, "len") == QString::number(len))
            crc = BoxSimProcess::field(line, "crc");
    return crc;
}

struct FlashCase {
    bool network;
    bool eraseYes;
};

void PrintTo(const FlashCase& c, std::ostream* os)
{
    *os << (c.network ? "UDP" : "serial") << (c.eraseYes ? ", final erase" : ", no final erase");
}

class QxFlash : public testing::TestWithParam<FlashCase> {};

// A QX110 image of 0x640000 bytes whose JFFS2 area starts at 0x600000: the
// block count is rounded up to 50, so the search reaches that block.
TEST_P(QxFlash, ImageWithJffs2AreaIsFlashedAndVerified)
{
    const FlashCase c = GetParam();
    constexpr std::uint32_t Size = 0x640000, Jffs2 = 0x600000;
    ZT_E2E(e, QxBox("QX110", c.network));
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray before = ReadWhole(e.sim().flashFile());
    ASSERT_EQ(before.size(), int(NorFlashSize));
    QxImages images;
    const QString path = images.make(Size, Jffs2);
    const QByteArray image = ReadWhole(path);

    FlashImage(e, path, c.eraseYes ? MsgResult::Yes : MsgResult::No);

    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << FinishedJob(e)->detail.toStdString() << "\n"
                                                             << e.rec.memo.toStdString();
    // The question keeps its words; its second line says what it erases.
    ASSERT_EQ(BoxesOf(e, MsgType::Confirmation).size(), 1);
    EXPECT_TRUE(BoxesOf(e, MsgType::Confirmation)[0].startsWith(
        "Perform a flash-erase during the process?\r\nThis erases the rest of the firmware area after the image: "))
        << BoxesOf(e, MsgType::Confirmation)[0].toStdString();
    EXPECT_EQ(WithoutSummary(BoxesOf(e, MsgType::Information)), QStringList{"Box was flashed successfully"});
    EXPECT_TRUE(BoxesOf(e, MsgType::Error).isEmpty()) << BoxesOf(e, MsgType::Error).join('|').toStdString();
    EXPECT_EQ(e.form().Lb_Status.caption, "OK, flash-copy succeeded");

    // Every block went up on the transport of the link, in order.
    const QStringList uploads = Requests(e, "UPLOAD");
    ASSERT_EQ(uploads.size(), int(Size / 1024));
    for (int i = 0; i < uploads.size(); ++i) {
        ASSERT_EQ(BoxSimProcess::field(uploads[i], "addr"), Hex(0x00800000u + std::uint32_t(i) * 1024)) << i;
        ASSERT_EQ(BoxSimProcess::field(uploads[i], "transport"), c.network ? "udp" : "serial") << i;
    }
    // The box's checks over memory and over the flash saw the image.
    const QString crc = Hex(BoxCrc(image));
    EXPECT_EQ(BoxComputedCrc(e, "ram", 0x00800000, Size), crc);
    EXPECT_EQ(BoxComputedCrc(e, "flash", NorFlashBase, Size), crc);

    // Lock bits: one clear, then the two boot blocks set again, in order.
    EXPECT_EQ(LockRequests(e), (QStringList{"0 0x7F800000", "1 0x7FFC0000", "1 0x7FFE0000"}));

    const QByteArray after = ReadWhole(e.sim().flashFile());
    ASSERT_EQ(after.size(), int(NorFlashSize));
    if (c.eraseYes) {
        // The final erase clears the image's JFFS2 area and the rest of the
        // firmware area, so the box starts with an empty one.
        EXPECT_TRUE(after.left(Jffs2) == image.left(Jffs2));
        EXPECT_TRUE(after.mid(Jffs2, NorFirmwareArea - Jffs2) == QByteArray(NorFirmwareArea - Jffs2, char(0xFF)));
        const QStringList erases = Requests(e, "FLASHERASE");
        ASSERT_EQ(erases.size(), 2);
        EXPECT_EQ(BoxSimProcess::field(erases[1], "addr"), "0x7FE00000");
        EXPECT_EQ(BoxSimProcess::field(erases[1], "len"), QString::number(0x1C0000));
        EXPECT_EQ(e.memoCount(QStringLiteral(" \"flash erase\"...")), 1);
    } else {
        EXPECT_TRUE(after.left(Size) == image);
        EXPECT_TRUE(after.mid(Size, NorFirmwareArea - Size) == before.mid(Size, NorFirmwareArea - Size));
        EXPECT_EQ(Requests(e, "FLASHERASE").size(), 1);
    }
    EXPECT_TRUE(after.mid(NorFirmwareArea) == before.mid(NorFirmwareArea)) << "boot blocks changed";
    ExpectBootBlocksLocked(e, before.mid(NorFirmwareArea));
    ExpectReadyAndIdle(e);
}

INSTANTIATE_TEST_SUITE_P(Links, QxFlash,
                         testing::Values(FlashCase{true, true}, FlashCase{true, false}, FlashCase{false, true},
                                         FlashCase{false, false}),
                         [](const testing::TestParamInfo<FlashCase>& info) {
                             return std::string(info.param.network ? "Udp" : "Serial")
                                    + (info.param.eraseYes ? "_EraseYes" : "_EraseNo");
                         });

class OtherNorModels : public testing::TestWithParam<const char*> {};

// The rest of the NOR family flashes the same way (their own banners and,
// for QX210, its own loader).
TEST_P(OtherNorModels, FlashTheImageAndClearItsJffs2Area)
{
    constexpr std::uint32_t Size = 0x640000, Jffs2 = 0x600000;
    ZT_E2E(e, QxBox(GetParam(), false));
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray before = ReadWhole(e.sim().flashFile());
    QxImages images;
    const QString path = images.make(Size, Jffs2, 3);
    FlashImage(e, path, MsgResult::Yes);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    EXPECT_EQ(WithoutSummary(BoxesOf(e, MsgType::Information)), QStringList{"Box was flashed successfully"});
    EXPECT_EQ(BoxComputedCrc(e, "flash", NorFlashBase, Size), Hex(BoxCrc(ReadWhole(path))));
    const QByteArray after = ReadWhole(e.sim().flashFile());
    ASSERT_EQ(after.size(), int(NorFlashSize));
    EXPECT_TRUE(after.left(Jffs2) == ReadWhole(path).left(Jffs2));
    EXPECT_TRUE(after.mid(Jffs2, NorFirmwareArea - Jffs2) == QByteArray(NorFirmwareArea - Jffs2, char(0xFF)));
    EXPECT_TRUE(after.mid(NorFirmwareArea) == before.mid(NorFirmwareArea));
    ExpectBootBlocksLocked(e, before.mid(NorFirmwareArea));
}

INSTANTIATE_TEST_SUITE_P(Models, OtherNorModels, testing::Values("QX1400", "QX1420", "KALTRO 91", "QX210"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                             return name;
                         });

TEST(QxFlashE2E, ShortImageGoesAsThreePacketsToConsecutiveAddresses)
{
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray before = ReadWhole(e.sim().flashFile());
    QxImages images;
    const QString path = images.make(2500);
    // No JFFS2 area: the rest of the firmware area from the next block on
    // is offered for erasing; No keeps it.
    FlashImage(e, path, MsgResult::No);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    const QStringList uploads = Requests(e, "UPLOAD");
    ASSERT_EQ(uploads.size(), 3);
    const std::uint32_t lengths[] = {1024, 1024, 452};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(BoxSimProcess::field(uploads[i], "addr"), Hex(0x00800000u + std::uint32_t(i) * 1024));
        EXPECT_EQ(BoxSimProcess::field(uploads[i], "len"), QString::number(lengths[i]));
    }
    // The erase before programming takes the whole first block.
    const QByteArray after = ReadWhole(e.sim().flashFile());
    EXPECT_TRUE(after.left(2500) == ReadWhole(path));
    EXPECT_TRUE(after.mid(2500, NorEraseBlock - 2500) == QByteArray(NorEraseBlock - 2500, char(0xFF)));
    EXPECT_TRUE(after.mid(NorEraseBlock) == before.mid(NorEraseBlock));
}

// The block count is rounded: a JFFS2 magic at 0x400000 is found but is not
// the firmware's JFFS2 area, so no erase is offered.
TEST(QxFlashE2E, MagicOutsideTheJffs2AreaOffersNoErase)
{
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    QxImages images;
    const QString path = images.make(0x500000, 0x400000);
    FlashImage(e, path, MsgResult::Yes);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    EXPECT_TRUE(BoxesOf(e, MsgType::Confirmation).isEmpty());
    EXPECT_EQ(e.memoCount(QStringLiteral("Found no valid jffs2 in image, flash-erase not supported")), 1);
    EXPECT_EQ(Requests(e, "FLASHERASE").size(), 1);
    EXPECT_TRUE(ReadWhole(e.sim().flashFile()).left(0x500000) == ReadWhole(path));
}

// Where the final erase starts when the image has no JFFS2 area of its
// own: the question comes for an image smaller than the firmware area, and
// Yes erases from the block after the image's end (one block left as it
// was) to the end of the area; an image of the whole area has nothing
// behind it to erase.
struct RangeCase {
    const char* name;
    std::uint32_t size;
    qint64 jffs2;
    bool asks;
    std::uint32_t eraseStart, eraseSize; // of the final erase, in the area
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class QxEraseRange : public testing::TestWithParam<RangeCase> {};

TEST_P(QxEraseRange, FinalEraseTakesTheRangeBehindTheImage)
{
    const RangeCase c = GetParam();
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray before = ReadWhole(e.sim().flashFile());
    QxImages images;
    const QString path = images.make(c.size, c.jffs2, 5);
    const QByteArray image = ReadWhole(path);
    FlashImage(e, path, MsgResult::Yes);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    EXPECT_EQ(WithoutSummary(BoxesOf(e, MsgType::Information)), QStringList{"Box was flashed successfully"});
    EXPECT_EQ(BoxesOf(e, MsgType::Confirmation).size(), c.asks ? 1 : 0);
    EXPECT_EQ(e.memoCount(QStringLiteral("Found no valid jffs2 in image, flash-erase not supported")), c.asks ? 0 : 1);
    EXPECT_EQ(BoxComputedCrc(e, "flash", NorFlashBase, c.size), Hex(BoxCrc(image)));

    const QByteArray after = ReadWhole(e.sim().flashFile());
    ASSERT_EQ(after.size(), int(NorFlashSize));
    EXPECT_TRUE(after.left(int(c.size)) == image);
    const QStringList erases = e.sim().eventsNamed("flash-erased");
    if (c.asks) {
        ASSERT_EQ(erases.size(), 2);
        EXPECT_EQ(BoxSimProcess::field(erases[1], "addr"), Hex(NorFlashBase + c.eraseStart));
        EXPECT_EQ(BoxSimProcess::field(erases[1], "len"), QString::number(c.eraseSize));
        EXPECT_EQ(c.eraseStart + c.eraseSize, NorFirmwareArea);
        EXPECT_TRUE(after.mid(int(c.size), int(c.eraseStart - c.size)) == before.mid(int(c.size), int(c.eraseStart - c.size)));
        EXPECT_TRUE(after.mid(int(c.eraseStart), int(c.eraseSize)) == QByteArray(int(c.eraseSize), char(0xFF)));
    } else {
        EXPECT_EQ(erases.size(), 1);
    }
    EXPECT_TRUE(after.mid(NorFirmwareArea) == before.mid(NorFirmwareArea)) << "boot blocks changed";
    ExpectBootBlocksLocked(e, before.mid(NorFirmwareArea));
}

INSTANTIATE_TEST_SUITE_P(
    Images, QxEraseRange,
    testing::Values(RangeCase{"MagicAtOffsetZero", 0x400000, 0, true, 0x420000, 0x3A0000},
                    RangeCase{"NoMagic4MiB", 0x400000, -1, true, 0x420000, 0x3A0000},
                    RangeCase{"NoMagicWholeArea", NorFirmwareArea, -1, false, 0, 0}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(QxFlashE2E, ImageLargerThanTheFirmwareAreaSendsNothing)
{
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray before = ReadWhole(e.sim().flashFile());
    QxImages images;
    const QString path = images.make(NorFirmwareArea + 1);
    const int requests = e.sim().eventCount("request");
    FlashImage(e, path);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Failed);
    EXPECT_EQ(BoxesOf(e, MsgType::Error), QStringList{"file to big!"});
    PumpFor(300);
    EXPECT_EQ(e.sim().eventCount("request"), requests);
    EXPECT_TRUE(ReadWhole(e.sim().flashFile()) == before);
    e.rec.answers.clear();
    ExpectReadyAndIdle(e);
}

class SecondStage : public testing::TestWithParam<bool> {};

// Flash 2nd Stage of a QX220: the built-in image, no file asked, programmed
// at the flash base after the confirmation; No sends nothing.
TEST_P(SecondStage, RestoredAfterItsConfirmation)
{
    const bool network = GetParam();
    ZT_E2E(e, QxBox("QX220", network));
    ASSERT_TRUE(MakeQxReady(e));
    ASSERT_TRUE(e.form().Bt_Flash2ndStage.visible && e.form().Bt_Flash2ndStage.enabled);
    const QByteArray before = ReadWhole(e.sim().flashFile());

    // No: nothing starts, nothing is sent, the buttons stay as they were.
    e.rec.answers = {MsgResult::No};
    const int requests = e.sim().eventCount("request");
    Click(e, &TForm1::Bt_Flash2ndClick);
    ASSERT_EQ(e.rec.boxes.size(), 1u);
    EXPECT_EQ(e.rec.boxes[0].text,
              "This restores the 2nd stage bootloader only. Afterwards\r\nyou can flash the box via browser or "
              "CompactFlash.\r\nContinue?");
    EXPECT_TRUE(e.rec.startedJobs.isEmpty());
    PumpFor(300);
    EXPECT_EQ(e.sim().eventCount("request"), requests);
    EXPECT_TRUE(e.form().Bt_Flash2ndStage.enabled && e.form().Bt_Flash.enabled);

    // Yes: the built-in image goes up and is programmed.
    e.rec.answers = {MsgResult::Yes};
    Click(e, &TForm1::Bt_Flash2ndClick);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    EXPECT_TRUE(e.rec.dialogTitles.isEmpty()) << "no file is asked for";
    EXPECT_EQ(WithoutSummary(BoxesOf(e, MsgType::Information)), QStringList{"Box was flashed successfully"});

    qint64 uploaded = 0;
    for (const QString& line : Requests(e, "UPLOAD")) {
        uploaded += BoxSimProcess::field(line, "len").toLongLong();
        EXPECT_EQ(BoxSimProcess::field(line, "transport"), network ? "udp" : "serial");
    }
    EXPECT_EQ(uploaded, SecondStageSize);
    const EmbeddedImage second = GetEmbeddedImage(LoaderImage::SecondStage);
    ASSERT_EQ(int(second.size), SecondStageSize);
    const QByteArray secondBytes(reinterpret_cast<const char*>(second.data), int(second.size));
    EXPECT_EQ(BoxComputedCrc(e, "ram", 0x00800000, SecondStageSize), Hex(BoxCrc(secondBytes)));
    const QStringList written = e.sim().eventsNamed("flash-written");
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(BoxSimProcess::field(written[0], "dest"), "0x7F800000");
    EXPECT_EQ(BoxSimProcess::field(written[0], "len"), QString::number(SecondStageSize));
    EXPECT_EQ(BoxSimProcess::field(written[0], "outcome"), "ok");
    // No lock bits, no erase and no verification for this model.
    EXPECT_TRUE(Requests(e, "FLASHLOCK").isEmpty());
    EXPECT_TRUE(Requests(e, "FLASHERASE").isEmpty());
    EXPECT_TRUE(BoxComputedCrc(e, "flash", NorFlashBase, SecondStageSize).isEmpty());

    const QByteArray after = ReadWhole(e.sim().flashFile());
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.left(SecondStageSize) == secondBytes);
    ExpectReadyAndIdle(e);
}

INSTANTIATE_TEST_SUITE_P(Links, SecondStage, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Udp" : "Serial"; });

} // namespace
