// zentaro-cli verify end to end: a simulated QX110 whose flash holds the
// image, or the image with one byte changed, is compared with it; the
// difference is narrowed down to its erase block (and with --full to its
// byte) by the box's own CRCs and one read-back, and nothing that changes
// the box reaches it.  Models that cannot be verified say so (exit 4).
#include "CliHarness.h"
#include "loader/Crc32.h"

#include <QTemporaryDir>

using namespace zt::test;

namespace {

constexpr quint32 FlashBase = 0x7F800000;
constexpr int FlashSize = 0x800000;      // the QX110's flash, the simulator's flash file
constexpr int FirmwareArea = 0x7C0000;
constexpr int EraseBlock = 0x20000;
constexpr qint64 ChangedAt = 0x345678;   // the byte a case changes in the box's flash
constexpr qint64 ImageSize = 0x500000 + 1234; // its last erase block is a short one

// A flash file for the simulated box: the image from the flash base, then
// the erased state.
QString FlashHolding(const QTemporaryDir& dir, const QByteArray& image)
{
    QByteArray flash(FlashSize, char(0xFF));
    flash.replace(0, image.size(), image);
    return WriteFile(dir.filePath(QStringLiteral("flash.bin")), flash);
}


quint32 Number(const QString& text)
{
    return text.toUInt(nullptr, 0);
}

QString Hex2(int byte)
{
    return QStringLiteral("0x%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper().replace(QLatin1String("0X"), QLatin1String("0x"));
}

struct VerifyCase {
    const char* what;
    bool changeByte; // the box's flash differs from the image at ChangedAt
    bool full;
    int status;
    const char* outcome;
};

TEST(CliVerify, NamesTheFirstDifferingBlockAndByteWithoutChangingTheBox)
{
    const VerifyCase cases[] = {
        {"flash holds the image", false, false, 0, "matches"},
        {"one byte changed", true, false, 1, "differs"},
        {"one byte changed, --full", true, true, 1, "differs"},
    };
    const QByteArray image = CliImageBytes(ImageSize, 5);
    const char imageByte = image[ChangedAt];
    const char boxByte = char(imageByte ^ 0x5A);
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        QByteArray flash = image;
        if (c.changeByte)
            flash[ChangedAt] = boxByte;
        const QString flashFile = FlashHolding(dir, flash);
        const QByteArray before = ReadAll(flashFile);
        ZT_CLI_BOX(box, "QX110", false, {QStringLiteral("--flash-file"), flashFile});
        const QString path = WriteFile(dir.filePath(QStringLiteral("fw.img")), image);

        CliProcess cli;
        QStringList args = box.linkArgs() + QStringList{QStringLiteral("--json"), QStringLiteral("verify"), path};
        if (c.full)
            args << QStringLiteral("--full");
        ASSERT_EQ(cli.run(args), c.status) << cli.describe();

        // The result, for people and for scripts.
        const QString block = QStringLiteral("The box's flash differs from the image in the block at 0x7FB40000 "
                                             "(offset 0x340000 in the image)");
        const QString byte = QStringLiteral("First differing byte at offset 0x345678 in the image: box %1, image %2")
                                 .arg(Hex2(quint8(boxByte)), Hex2(quint8(imageByte)));
        QString result = QStringLiteral("result: verify ") + QString::fromLatin1(c.outcome);
        if (c.changeByte)
            result += QStringLiteral(": ") + block + (c.full ? u' ' + byte : QString());
        EXPECT_TRUE(cli.err().contains(result + u'\n')) << result.toStdString() << "\n" << cli.describe();
        EXPECT_EQ(cli.err().contains(QStringLiteral("First differing byte")), c.full) << cli.describe();
        const std::vector<QJsonObject> events = cli.jsonLines();
        ASSERT_FALSE(events.empty()) << cli.describe();
        EXPECT_EQ(events.back().value(QStringLiteral("outcome")).toString(), QString::fromLatin1(c.outcome));
        EXPECT_EQ(events.back().value(QStringLiteral("status")).toInt(), c.status);
        QJsonObject verify;
        for (const QJsonObject& e : events)
            if (e.value(QStringLiteral("event")).toString() == QLatin1String("verify"))
                verify = e;
        ASSERT_FALSE(verify.isEmpty()) << cli.describe();
        EXPECT_EQ(verify.value(QStringLiteral("matches")).toBool(), !c.changeByte);
        EXPECT_EQ(qint64(verify.value(QStringLiteral("size")).toDouble()), ImageSize);
        EXPECT_EQ(Number(verify.value(QStringLiteral("checksum")).toString()),
                  ~zt::CalcCrc32Pieces(0xFFFFFFFFu, image.constData(), std::size_t(image.size()), 32768));
        if (c.changeByte) {
            EXPECT_EQ(verify.value(QStringLiteral("block_address")).toString(), QStringLiteral("0x7fb40000"));
            EXPECT_EQ(qint64(verify.value(QStringLiteral("block_offset")).toDouble()), 0x340000);
            EXPECT_EQ(qint64(verify.value(QStringLiteral("block_size")).toDouble()), EraseBlock);
        }
        EXPECT_EQ(verify.contains(QStringLiteral("byte_offset")), c.full);
        if (c.full) {
            EXPECT_EQ(qint64(verify.value(QStringLiteral("byte_offset")).toDouble()), ChangedAt);
            EXPECT_EQ(verify.value(QStringLiteral("box_byte")).toInt(), quint8(boxByte));
            EXPECT_EQ(verify.value(QStringLiteral("image_byte")).toInt(), quint8(imageByte));
        }

        // The box was only asked: its CRCs over ranges from erase block
        // boundaries within the image, the first over the whole image, and
        // with --full one download of the differing block.
        const QStringList crcs = box.sim().eventsNamed(QStringLiteral("crc"));
        ASSERT_FALSE(crcs.isEmpty()) << box.sim().events().join('\n').toStdString();
        EXPECT_EQ(Number(BoxSimProcess::field(crcs.first(), QStringLiteral("addr"))), FlashBase);
        EXPECT_EQ(BoxSimProcess::field(crcs.first(), QStringLiteral("len")).toLongLong(), ImageSize);
        for (const QString& line : crcs) {
            const quint32 addr = Number(BoxSimProcess::field(line, QStringLiteral("addr")));
            const qint64 len = BoxSimProcess::field(line, QStringLiteral("len")).toLongLong();
            EXPECT_EQ((addr - FlashBase) % EraseBlock, 0u) << line.toStdString();
            EXPECT_LE(qint64(addr - FlashBase) + len, ImageSize) << line.toStdString();
        }
        // Halving 41 blocks takes six steps of at most two requests each.
        EXPECT_LE(crcs.size(), c.changeByte ? 13 : 1);
        const QStringList downloads = box.sim().eventsNamed(QStringLiteral("download-start"));
        ASSERT_EQ(downloads.size(), c.full ? 1 : 0) << box.sim().events().join('\n').toStdString();
        if (c.full) {
            EXPECT_EQ(Number(BoxSimProcess::field(downloads[0], QStringLiteral("addr"))), FlashBase + 0x340000);
            EXPECT_EQ(BoxSimProcess::field(downloads[0], QStringLiteral("len")).toLongLong(), EraseBlock);
        }
        EXPECT_EQ(box.sim().changingEvents(), 0) << box.sim().events().join('\n').toStdString();
        EXPECT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000));
        EXPECT_TRUE(ReadAll(flashFile) == before) << "the box's flash changed";
    }
}

// The flash job's check of the image: one byte larger than the firmware
// area is refused before the box is asked anything.
TEST(CliVerify, RefusesAnImageLargerThanTheFirmwareArea)
{
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("big.img")), CliImageBytes(FirmwareArea + 1));
    CliProcess cli;
    EXPECT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("verify"), path}), 1) << cli.describe();
    EXPECT_EQ(cli.outLines().value(cli.outLines().size() - 1), QStringLiteral("result: verify failed: file to big!"))
        << cli.describe();
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("crc")), 0) << box.sim().events().join('\n').toStdString();
    EXPECT_EQ(box.sim().changingEvents(), 0);
}

// Models whose loader cannot verify: refused plainly once the box is known,
// with nothing sent to it.
TEST(CliVerify, NotOfferedWhereTheLoaderHasNoChecksum)
{
    const struct {
        const char* model;
        const char* why;
    } cases[] = {
        {"QX230", "the QX230 does not offer verify: its second-stage loader has no read or checksum request"},
        {"QX220", "the QX220 does not offer verify: its loader does not check its flash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ZT_CLI_BOX(box, c.model);
        QTemporaryDir dir;
        const QString path = WriteFile(dir.filePath(QStringLiteral("fw.img")), CliImageBytes(4096));
        CliProcess cli;
        EXPECT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("verify"), path}), 4) << cli.describe();
        EXPECT_TRUE(cli.err().contains(QString::fromLatin1(c.why))) << cli.describe();
        EXPECT_EQ(cli.outLines().value(cli.outLines().size() - 1),
                  QStringLiteral("result: verify not-offered: ") + QString::fromLatin1(c.why))
            << cli.describe();
        EXPECT_EQ(box.sim().eventCount(QStringLiteral("crc")), 0);
        EXPECT_EQ(box.sim().eventCount(QStringLiteral("http-request")), 0);
    }
}

} // namespace
