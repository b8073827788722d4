// The summary every job leaves in the log at level 0: its start with the
// box's model and link, the image it worked with (name, size, checksum)
// and its outcome, so that a saved log tells what happened to which box.
#include "JobRig.h"

#include "common/DebugLog.h"
#include "loader/Crc32.h"
#include "locale/Catalogue.h"

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <functional>
#include <optional>

using namespace zt;
using namespace zt::test;

namespace {

// The standard CRC-32 (the register's complement), as a maker publishes it
// and as the flash job's first line names the image.
QString Crc(const std::vector<std::uint8_t>& bytes)
{
    return QStringLiteral("CRC-32 0x%1")
        .arg(~CalcCrc32Pieces(0xFFFFFFFFu, bytes.data(), bytes.size(), 32768), 8, 16, QLatin1Char('0'));
}


struct SummaryCase {
    const char* what;
    bool network;
    // Sets the box up and runs the job; the image or backup file and its
    // bytes are written to *path and *bytes.
    std::function<void(JobRig&, QString* path, std::vector<std::uint8_t>* bytes)> run;
    const char* job;
    const char* role;
    bool checksum;     // the job got as far as computing it
    const char* ended; // the outcome line after "Job <job> "
    const char* lastStep; // the job's own last line before the summary's end
    // The file's line after "Job <job>: <role> <path>" when the job wrote no
    // file it had named (a failed backup): neither size nor checksum then.
    const char* unwritten = nullptr;
};

void PrintTo(const SummaryCase& c, std::ostream* os)
{
    *os << c.what;
}

void FlashImage(JobRig& rig, QString* path, std::vector<std::uint8_t>* bytes)
{
    const std::int64_t n = 0x30000 + 77;
    *bytes = JobRig::ImageBytes(n, -1, 3);
    *path = rig.writeImage(QStringLiteral("fw.img"), n, -1, 3);
    rig.rec().fileAnswers = {*path};
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
}

void Backup(JobRig& rig, QString* path, std::vector<std::uint8_t>* bytes)
{
    *path = rig.path(QStringLiteral("backup.bin"));
    rig.rec().fileAnswers = {*path};
    rig.form().Invoke([&] { rig.form().Bt_BackupClick(); });
    QFile f(*path);
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray data = f.readAll();
        bytes->assign(data.begin(), data.end());
    }
}

class JobSummary : public testing::TestWithParam<SummaryCase> {
protected:
    void SetUp() override { BuildLocales(); }
};

TEST_P(JobSummary, StartImageAndOutcomeAreInTheLog)
{
    const SummaryCase& c = GetParam();
    JobRig rig("QX110", c.network);
    QString path;
    std::vector<std::uint8_t> bytes;
    c.run(rig, &path, &bytes);

    const QStringList lines = Lines(rig.rec().memo);
    const QString job = QString::fromLatin1(c.job);
    const QString start = QStringLiteral("Job %1 started: box QX110, over the %2")
                              .arg(job, c.network ? QStringLiteral("network") : QStringLiteral("serial line"));
    const int first = int(lines.indexOf(start));
    ASSERT_GE(first, 0) << rig.rec().memo.toStdString();
    EXPECT_EQ(lines.count(start), 1);

    // The image line and the outcome come last, after the job's own steps.
    ASSERT_GE(lines.size(), first + 3);
    const QString outcome = lines.last();
    EXPECT_EQ(outcome, QStringLiteral("Job %1 %2").arg(job, QString::fromUtf8(c.ended)));
    const QString image = lines[lines.size() - 2];
    if (c.unwritten) {
        EXPECT_EQ(image, QStringLiteral("Job %1: %2 %3%4").arg(job, QString::fromLatin1(c.role), path,
                                                               QString::fromUtf8(c.unwritten)));
        EXPECT_FALSE(QFile::exists(path));
    } else if (c.checksum) {
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(image, QStringLiteral("Job %1: %2 %3, %4 bytes, %5")
                             .arg(job, QString::fromLatin1(c.role), path)
                             .arg(qint64(bytes.size()))
                             .arg(Crc(bytes)));
        // The same figure as the flash job's first line.
        if (job == QLatin1String("flash"))
            EXPECT_EQ(lines.count(QStringLiteral("Image %1: %2 bytes, %3").arg(path).arg(qint64(bytes.size())).arg(Crc(bytes))), 1)
                << rig.rec().memo.toStdString();
    } else {
        EXPECT_TRUE(image.startsWith(QStringLiteral("Job %1: %2 %3, ").arg(job, QString::fromLatin1(c.role), path)))
            << image.toStdString();
        EXPECT_TRUE(image.endsWith(QStringLiteral(", checksum not computed"))) << image.toStdString();
    }
    // The steps of the job lie between start and end.
    // (The backup's last line goes on with the file's name.)
    int step = -1;
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i] == QString::fromUtf8(c.lastStep) || lines[i].startsWith(QString::fromUtf8(c.lastStep) + QStringLiteral(": ")))
            step = i;
    EXPECT_GT(step, first) << rig.rec().memo.toStdString();
    EXPECT_LT(step, lines.size() - 2) << rig.rec().memo.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobSummary,
    testing::Values(
        SummaryCase{"flash", false, FlashImage, "flash", "image", true, "succeeded", "OK, flash-copy succeeded"},
        SummaryCase{"flash over UDP", true, FlashImage, "flash", "image", true, "succeeded", "OK, flash-copy succeeded"},
        SummaryCase{"backup", false, Backup, "backup", "backup file", true, "succeeded", "Backup finished"},
        SummaryCase{"flash whose copy in the box's memory differs", false,
                    [](JobRig& rig, QString* path, std::vector<std::uint8_t>* bytes) {
                        rig.box.wrongMemCrc = true;
                        FlashImage(rig, path, bytes);
                    },
                    "flash", "image", true, "failed: ERROR, memCRC32 from box not equal local CRC32!!",
                    "ERROR, memCRC32 from box not equal local CRC32!!"},
        SummaryCase{"backup the box sends short", false,
                    [](JobRig& rig, QString* path, std::vector<std::uint8_t>* bytes) {
                        rig.box.downloadShort = true;
                        Backup(rig, path, bytes);
                    },
                    "backup", "backup file", false, "failed: Error while creating Backup",
                    "Error while creating Backup", ": no file was written"},
        SummaryCase{"backup whose flash CRC differs", false,
                    [](JobRig& rig, QString* path, std::vector<std::uint8_t>* bytes) {
                        rig.box.wrongFlashCrc = true;
                        Backup(rig, path, bytes);
                    },
                    "backup", "backup file", true, "failed: Error while creating Backup",
                    "Error while creating Backup", ": no file was written"},
        SummaryCase{"flash the user aborts during the upload", false,
                    [](JobRig& rig, QString* path, std::vector<std::uint8_t>* bytes) {
                        int uploads = 0;
                        rig.box.onRequest = [&](const BoxRequest& r) {
                            if (r.op == OP_UPLOAD && ++uploads == 3)
                                rig.pressConnect();
                        };
                        FlashImage(rig, path, bytes);
                    },
                    "flash", "image", false, "cancelled by the user during \"Uploading file to box...\"",
                    "Cancelled by the user during: Uploading file to box..."}),
    [](const testing::TestParamInfo<SummaryCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(JobSummaryOthers, EraseAndPingNameTheBoxAndTheOutcome)
{
    BuildLocales();
    JobRig rig("QX110");
    rig.rec().answers = {MsgResult::Yes}; // really erase
    rig.form().Invoke([&] { rig.form().Bt_FlashEraseClick(); });
    rig.form().Invoke([&] { rig.form().ButtonPingClick(); });
    const QStringList lines = Lines(rig.rec().memo);
    const QStringList summary = lines.filter(QRegularExpression(QStringLiteral("^Job ")));
    EXPECT_EQ(summary, QStringList({"Job erase started: box QX110, over the serial line", "Job erase succeeded",
                                    "Job ping started: box QX110, over the serial line", "Job ping succeeded"}))
        << rig.rec().memo.toStdString();
}

// A ping the loader answers with anything but the NOP answer is a failed
// job, in the log's summary and for the front ends, and no error box: the
// log's line is the report.
TEST(JobSummaryOthers, PingEndsAsItsAnswerSays)
{
    BuildLocales();
    struct Case {
        const char* what;
        std::optional<std::int32_t> answer;
        const char* ended;
        JobOutcome outcome;
    };
    const Case cases[] = {
        {"NOP answer", std::nullopt, "Job ping succeeded", JobOutcome::Succeeded},
        {"wrong answer", 0x1234, "Job ping failed: Ping result: NOT OK!!!", JobOutcome::Failed},
        {"negative answer", -1, "Job ping failed: Ping result: NOT OK!!!", JobOutcome::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobRig rig("QX110");
        bool armed = true;
        rig.box.answer = [&](const BoxRequest& r) -> std::optional<std::int32_t> {
            if (armed && r.op == OP_NOP)
                return c.answer;
            return std::nullopt;
        };
        rig.rec().finishedJobs.clear();
        rig.form().Invoke([&] { rig.form().ButtonPingClick(); });
        armed = false;
        const QStringList summary = Lines(rig.rec().memo).filter(QRegularExpression(QStringLiteral("^Job ping (?!started)")));
        EXPECT_EQ(summary, QStringList{QString::fromLatin1(c.ended)}) << rig.rec().memo.toStdString();
        ASSERT_EQ(rig.rec().finishedJobs.size(), 1u);
        EXPECT_EQ(rig.rec().finishedJobs[0].outcome, c.outcome);
        EXPECT_EQ(rig.form().session().qx().ping_ok, c.outcome == JobOutcome::Succeeded);
        EXPECT_TRUE(rig.rec().boxes.empty()) << rig.rec().boxes[0].text.toStdString();
    }
}

} // namespace
