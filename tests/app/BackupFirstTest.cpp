// Back up before flashing: Flash with the setting on backs the firmware
// area up into a file first and flashes the checked image only when that
// backup was written after both checksums matched.  When the backup does
// not happen, nothing that changes the box is sent and the user is told
// that the flash did not start.
#include "TestSupport.h"
#include "JobRig.h"

#include "jobs/Jobs.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// The standard CRC-32, as the job summary gives it.
QString Crc(const std::uint8_t* data, std::size_t n)
{
    return QStringLiteral("CRC-32 0x%1").arg(~CalcCrc32Pieces(0xFFFFFFFFu, data, n, 32768), 8, 16, QLatin1Char('0'));
}


QStringList Texts(const RecorderSurfaces& rec, MsgType type)
{
    QStringList out;
    for (const RecordedBox& b : rec.boxes)
        if (b.type == type)
            out << b.text;
    return out;
}

// Requests that change the box's flash or its lock bits, or prepare that.
int ChangingRequests(const FakeQxBox& box)
{
    int n = 0;
    for (std::uint8_t op : {OP_UPLOAD, OP_FLASHLOCK, OP_FLASHERASE, OP_FLASHCOPY})
        n += int(box.requestsWith(op).size());
    return n;
}

constexpr std::int64_t ImageSize = 0x30000 + 11;

struct BackupFirstCase {
    const char* what;
    // Sets the box and the answers up (image and backup file are given).
    std::function<void(JobRig&, const QString& image, const QString& backup)> arrange;
    JobOutcome outcome;
    bool flashed;        // the box holds the image afterwards
    bool backupWritten;  // the backup file holds the firmware area as it was
    bool backupRequests; // the box was asked for its firmware area
    const char* error;   // the one error box ("" none; "*" the no-backup text)
};

void PrintTo(const BackupFirstCase& c, std::ostream* os)
{
    *os << c.what;
}

class BackupFirst : public testing::TestWithParam<BackupFirstCase> {
protected:
    void SetUp() override { BuildLocales(); }
};

TEST_P(BackupFirst, FlashesOnlyAfterTheBackupWasWritten)
{
    const BackupFirstCase& c = GetParam();
    JobRig rig("QX110");
    TForm1& f = rig.form();
    const std::vector<std::uint8_t> before = rig.box.flash;
    const QString image = rig.writeImage(QStringLiteral("fw.img"), ImageSize, -1, 5);
    const QString backup = rig.path(QStringLiteral("backup.bin"));
    rig.rec().fileAnswers = {image, backup};
    c.arrange(rig, image, backup);
    f.BackupFirst1Click();
    ASSERT_TRUE(f.session().settings().backupFirst);

    f.Invoke([&] { f.Bt_FlashClick(); });

    ASSERT_EQ(rig.rec().finishedJobs.size(), 1u) << rig.rec().memo.toStdString();
    EXPECT_EQ(rig.rec().finishedJobs[0].outcome, c.outcome) << rig.rec().memo.toStdString();
    EXPECT_EQ(rig.rec().startedJobs, QStringList{QStringLiteral("backup-and-flash")});
    // After the user's abort the box is disconnected: its buttons stay off.
    EXPECT_EQ(rig.jobButtonsOn(), c.outcome != JobOutcome::Aborted);
    EXPECT_EQ(!rig.box.requestsWith(OP_DOWNLOAD).empty(), c.backupRequests);

    const QString error = QString::fromLatin1(c.error) == QLatin1String("*") ? BackupFirstNotStartedText()
                                                                              : QString::fromLatin1(c.error);
    EXPECT_EQ(Texts(rig.rec(), MsgType::Error), error.isEmpty() ? QStringList() : QStringList{error});
    // The user's stop is told as such, once, without an error.
    EXPECT_EQ(Texts(rig.rec(), MsgType::Information).count(QStringLiteral("Cancelled by the user")),
              c.outcome == JobOutcome::Aborted ? 1 : 0);
    // The steps show no boxes of their own.
    EXPECT_FALSE(Texts(rig.rec(), MsgType::Information).contains(QStringLiteral("Backup saved")));
    EXPECT_EQ(WithoutSummary(Texts(rig.rec(), MsgType::Information)).count(QStringLiteral("Box was flashed successfully")),
              c.flashed ? 1 : 0);

    QFile saved(backup);
    const std::uint32_t osSize = std::uint32_t(f.session().boxInfo().QX_FLASHOSSIZE);
    if (c.backupWritten) {
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        const QByteArray data = saved.readAll();
        ASSERT_EQ(std::uint32_t(data.size()), osSize);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), before.begin(),
                               [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }))
            << "the backup is not the firmware area as it was before the flash";
    }
    if (c.flashed) {
        const std::vector<std::uint8_t> bytes = JobRig::ImageBytes(ImageSize, -1, 5);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), rig.box.flash.begin())) << "the box does not hold the image";
        // The backup came first, its flash checksum included: nothing that
        // changes the box before it.
        const std::vector<BoxRequest>& all = rig.box.requests;
        const auto firstOf = [&](std::uint8_t op) {
            return std::find_if(all.begin(), all.end(), [&](const BoxRequest& r) { return r.op == op; }) - all.begin();
        };
        EXPECT_LT(firstOf(OP_DOWNLOAD), firstOf(OP_CALCCRC32));
        EXPECT_LT(firstOf(OP_CALCCRC32), firstOf(OP_UPLOAD));
        const QStringList lines = Lines(rig.rec().memo);
        // The summary names both files, each with its checksum.
        EXPECT_TRUE(lines.contains(QStringLiteral("Job backup-and-flash: backup file %1, %2 bytes, %3")
                                       .arg(backup)
                                       .arg(osSize)
                                       .arg(Crc(before.data(), osSize))))
            << rig.rec().memo.toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Job backup-and-flash: image %1, %2 bytes, %3")
                                       .arg(image)
                                       .arg(ImageSize)
                                       .arg(Crc(bytes.data(), bytes.size()))))
            << rig.rec().memo.toStdString();
        EXPECT_EQ(lines.last(), QStringLiteral("Job backup-and-flash succeeded"));
    } else {
        EXPECT_EQ(rig.box.flash, before) << "the box's flash changed";
    }
    if (!c.backupWritten) {
        EXPECT_EQ(ChangingRequests(rig.box), 0) << "a request that changes the box was sent";
        EXPECT_FALSE(QFileInfo(backup).isFile()) << "a failed backup left a file";
    }
    // The image is only read.
    QFile imageFile(image);
    ASSERT_TRUE(imageFile.open(QIODevice::ReadOnly));
    const QByteArray imageBytes = imageFile.readAll();
    const std::vector<std::uint8_t> expected = JobRig::ImageBytes(ImageSize, -1, 5);
    EXPECT_TRUE(imageBytes.size() == qint64(expected.size())
                && std::equal(expected.begin(), expected.end(), imageBytes.begin(),
                              [](std::uint8_t a, char b) { return a == std::uint8_t(b); }));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, BackupFirst,
    testing::Values(
        BackupFirstCase{"backup then flash", [](JobRig&, const QString&, const QString&) {}, JobOutcome::Succeeded, true,
                        true, true, ""},
        BackupFirstCase{"the box's flash checksum differs",
                        [](JobRig& rig, const QString&, const QString&) { rig.box.wrongFlashCrc = true; },
                        JobOutcome::Failed, false, false, true, "*"},
        BackupFirstCase{"the download ends short",
                        [](JobRig& rig, const QString&, const QString&) { rig.box.downloadShort = true; },
                        JobOutcome::Failed, false, false, true, "*"},
        BackupFirstCase{"the backup target is a folder",
                        [](JobRig&, const QString&, const QString& backup) { QDir().mkpath(backup); },
                        JobOutcome::Failed, false, false, false, "*"},
        BackupFirstCase{"the backup target is the image",
                        [](JobRig& rig, const QString& image, const QString&) {
                            rig.rec().fileAnswers = {image, image};
                        },
                        JobOutcome::Failed, false, false, false, "*"},
        BackupFirstCase{"Connect pressed during the backup",
                        [](JobRig& rig, const QString&, const QString&) {
                            rig.box.onRequest = [&rig, pressed = false](const BoxRequest& r) mutable {
                                if (r.op == OP_DOWNLOAD && !pressed) {
                                    pressed = true;
                                    rig.pressConnect();
                                }
                            };
                        },
                        JobOutcome::Aborted, false, false, true, ""},
        BackupFirstCase{"the flash after the backup fails",
                        [](JobRig& rig, const QString&, const QString&) { rig.box.wrongMemCrc = true; },
                        JobOutcome::Failed, false, true, true, "ERROR, memCRC32 from box not equal local CRC32!!"},
        BackupFirstCase{"no backup file chosen",
                        [](JobRig& rig, const QString& image, const QString&) { rig.rec().fileAnswers = {image, QString()}; },
                        JobOutcome::Cancelled, false, false, false, ""},
        BackupFirstCase{"no image chosen",
                        [](JobRig& rig, const QString&, const QString&) { rig.rec().fileAnswers = {QString()}; },
                        JobOutcome::Cancelled, false, false, false, ""},
        BackupFirstCase{"an image larger than the firmware area",
                        [](JobRig& rig, const QString&, const QString&) {
                            rig.rec().fileAnswers = {rig.writeImage(QStringLiteral("big.img"), 0x7C0000 + 1, -1, 2),
                                                     rig.path(QStringLiteral("backup.bin"))};
                        },
                        JobOutcome::Failed, false, false, false, "file to big!"}),
    [](const testing::TestParamInfo<BackupFirstCase>& info) {
        QString name = QString::fromLatin1(info.param.what);
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QString());
        return name.toStdString();
    });

// A cancelled backup dialog and a failed backup say in the log that the
// flash did not start.
TEST(BackupFirstLog, SaysTheFlashDidNotStart)
{
    BuildLocales();
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "failed");
        JobRig rig("QX110");
        rig.box.wrongFlashCrc = !cancel;
        const QString image = rig.writeImage(QStringLiteral("fw.img"), ImageSize, -1, 5);
        rig.rec().fileAnswers = {image, cancel ? QString() : rig.path(QStringLiteral("backup.bin"))};
        rig.form().BackupFirst1Click();
        rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
        EXPECT_TRUE(Lines(rig.rec().memo).contains(BackupFirstNotStartedText())) << rig.rec().memo.toStdString();
        EXPECT_EQ(ChangingRequests(rig.box), 0);
    }
}

// The image's line (name, size, standard CRC-32) comes once, before the
// backup's first request, as every flash job begins.
TEST(BackupFirstChecksumLine, NamesTheImageOnceBeforeAnythingIsSent)
{
    BuildLocales();
    JobRig rig("QX110");
    const QString image = rig.writeImage(QStringLiteral("fw.img"), ImageSize, -1, 5);
    rig.rec().fileAnswers = {image, rig.path(QStringLiteral("backup.bin"))};
    const std::vector<std::uint8_t> bytes = JobRig::ImageBytes(ImageSize, -1, 5);
    const QString line = QStringLiteral("Image %1: %2 bytes, CRC-32 0x%3")
                             .arg(image)
                             .arg(ImageSize)
                             .arg(~CalcCrc32Pieces(0xFFFFFFFFu, bytes.data(), bytes.size(), 32768), 8, 16, QLatin1Char('0'));
    QStringList atFirstRequest;
    rig.box.onRequest = [&](const BoxRequest&) {
        if (atFirstRequest.isEmpty())
            atFirstRequest = Lines(rig.rec().memo) << QStringLiteral("(first request)");
    };
    rig.form().BackupFirst1Click();
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });

    ASSERT_EQ(rig.rec().finishedJobs.size(), 1u);
    EXPECT_EQ(rig.rec().finishedJobs[0].outcome, JobOutcome::Succeeded) << rig.rec().memo.toStdString();
    EXPECT_TRUE(atFirstRequest.contains(line)) << atFirstRequest.join(u'\n').toStdString();
    EXPECT_EQ(Lines(rig.rec().memo).count(line), 1) << rig.rec().memo.toStdString();
}

// A model that offers no backup: the menu entry is not usable, and a Flash
// with the setting on says so and flashes as without it.
TEST(BackupFirstModel, WithoutABackupTheSettingDoesNotApply)
{
    BuildLocales();
    JobRig rig("QX220");
    TForm1& f = rig.form();
    ASSERT_FALSE(f.session().offers(Command::Backup));
    EXPECT_FALSE(f.BackupFirst1.enabled);
    JobRig with("QX110");
    EXPECT_TRUE(with.form().BackupFirst1.enabled);

    f.BackupFirst1Click();
    const QString image = rig.writeImage(QStringLiteral("fw.img"), ImageSize, -1, 5);
    rig.rec().fileAnswers = {image};
    f.Invoke([&] { f.Bt_FlashClick(); });
    EXPECT_EQ(rig.rec().startedJobs, QStringList{QStringLiteral("flash")});
    EXPECT_TRUE(rig.box.requestsWith(OP_DOWNLOAD).empty());
    EXPECT_TRUE(Lines(rig.rec().memo).contains(
        QStringLiteral("Back up before flashing: the QX220 offers no backup, flashing without one")))
        << rig.rec().memo.toStdString();
    ASSERT_EQ(rig.rec().finishedJobs.size(), 1u);
    EXPECT_EQ(rig.rec().finishedJobs[0].outcome, JobOutcome::Succeeded) << rig.rec().memo.toStdString();
}

} // namespace
