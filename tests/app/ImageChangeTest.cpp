// An image file changed in place while a flash job reads it: what the box
// was sent must be the image the job named at its start, or nothing that
// changes the flash goes out and the job says why.
#include "JobRig.h"

#include "jobs/Jobs.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

constexpr int ImageSize = 20 * 1024;

// Overwrites n bytes of the file at offset, in place (no new file, no
// truncation), as another program writing into it would.
void Overwrite(const QString& path, qint64 offset, int n)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(offset));
    ASSERT_EQ(f.write(QByteArray(n, '\x5a')), n);
}

struct ChangeCase {
    const char* name;
    int atUpload;   // the change comes when this upload (from 0) reaches the box
    qint64 offset;  // where in the file
    bool detected;  // what was sent differs from the image at the start
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ImageChange : public testing::TestWithParam<ChangeCase> {
protected:
    void SetUp() override { BuildLocales(); }
};

TEST_P(ImageChange, IsCaughtBeforeTheFlashChanges)
{
    const ChangeCase& c = GetParam();
    JobRig r;
    r.form().session().boxInfo().QX_FLASHOSSIZE = 0x640000;
    const std::vector<std::uint8_t> image = JobRig::ImageBytes(ImageSize, -1, 3);
    const QString path = r.writeImage(QStringLiteral("fw.img"), ImageSize, -1, 3);
    const std::vector<std::uint8_t> flashBefore = r.box.flash;
    int uploads = 0;
    r.box.onRequest = [&](const BoxRequest& q) {
        if (q.op != OP_UPLOAD || q.repeat)
            return;
        if (uploads++ == c.atUpload)
            Overwrite(path, c.offset, 26);
    };
    r.rec().answers = {MsgResult::Yes};
    r.rec().fileAnswers = {path};
    r.form().Invoke([&] { r.form().Bt_FlashClick(); });

    ASSERT_FALSE(r.rec().finishedJobs.empty());
    ASSERT_GT(uploads, c.atUpload) << "the change never came";
    const auto sent = [&](std::uint8_t op) { return r.box.requestsWith(op).size(); };
    if (!c.detected) {
        // What was sent had been read before the change: the box holds the
        // image as it was named.
        EXPECT_EQ(r.rec().finishedJobs.back().outcome, JobOutcome::Succeeded) << r.rec().memo.toStdString();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), r.box.flash.begin()));
        return;
    }
    EXPECT_EQ(r.rec().finishedJobs.back().outcome, JobOutcome::Failed);
    const QString status = r.form().Lb_Status.caption;
    EXPECT_TRUE(status.startsWith(QStringLiteral("the image changed while it was read: CRC-32 0x"))) << status.toStdString();
    EXPECT_TRUE(status.endsWith(QStringLiteral(" for the upload; nothing was written"))) << status.toStdString();
    ASSERT_FALSE(r.rec().boxTexts().isEmpty());
    EXPECT_EQ(r.rec().boxTexts().back(), status);
    // Nothing that changes the flash reached the box, nor its checks.
    EXPECT_EQ(sent(OP_FLASHLOCK), 0u);
    EXPECT_EQ(sent(OP_FLASHERASE), 0u);
    EXPECT_EQ(sent(OP_FLASHCOPY), 0u);
    EXPECT_TRUE(r.box.flash == flashBefore);
    EXPECT_TRUE(r.rec().flashLeftChangedBy.isEmpty());
    EXPECT_FALSE(r.rec().terminated);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, ImageChange,
    testing::Values(ChangeCase{"ahead_of_the_reads", 2, 15000, true},
                    ChangeCase{"in_the_last_block", 5, ImageSize - 30, true},
                    // Behind what the upload has read: not what the box gets.
                    ChangeCase{"behind_the_reads", 12, 100, false}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// Backed up first: the image is named before the backup and must still be
// that image when the flash after the backup sends it.
TEST(ImageChangeBackupFirst, DuringTheBackupIsCaughtBeforeTheFlashChanges)
{
    BuildLocales();
    JobRig r;
    const QString path = r.writeImage(QStringLiteral("fw.img"), ImageSize, -1, 3);
    const std::vector<std::uint8_t> flashBefore = r.box.flash;
    bool changed = false;
    r.box.onRequest = [&](const BoxRequest& q) {
        if (q.op == OP_DOWNLOAD && !changed) {
            changed = true;
            Overwrite(path, 4000, 26);
        }
    };
    r.rec().fileAnswers = {path, r.path(QStringLiteral("backup.bin"))};
    r.rec().answers = {MsgResult::Yes};
    r.form().BackupFirst1Click();
    r.form().Invoke([&] { r.form().Bt_FlashClick(); });

    ASSERT_TRUE(changed);
    ASSERT_EQ(r.rec().finishedJobs.size(), 1u) << r.rec().memo.toStdString();
    EXPECT_EQ(r.rec().finishedJobs[0].outcome, JobOutcome::Failed);
    ASSERT_FALSE(r.rec().boxTexts().isEmpty());
    EXPECT_TRUE(r.rec().boxTexts().back().startsWith(QStringLiteral("the image changed while it was read: CRC-32 0x")))
        << r.rec().boxTexts().back().toStdString();
    EXPECT_FALSE(r.box.requestsWith(OP_UPLOAD).empty()) << "the flash after the backup did not start";
    EXPECT_TRUE(r.box.requestsWith(OP_FLASHERASE).empty());
    EXPECT_TRUE(r.box.requestsWith(OP_FLASHCOPY).empty());
    EXPECT_TRUE(r.box.flash == flashBefore);
}

} // namespace
