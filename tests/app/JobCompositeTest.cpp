// A job made of other jobs: begun inside it, the backup and the flash are
// its steps.  The composite alone takes and gives back the buttons, writes
// the summary and reports; each step's outcome goes back to it.
#include "JobRig.h"

#include "common/Exceptions.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

struct CompositeCase {
    const char* what;
    bool backupFails;  // the box's flash checksum is wrong: the backup fails
    JobOutcome backup, flash, composite;
};

void PrintTo(const CompositeCase& c, std::ostream* os)
{
    *os << c.what;
}

class JobComposite : public testing::TestWithParam<CompositeCase> {
protected:
    void SetUp() override { BuildLocales(); }
};

TEST_P(JobComposite, StepsReportToTheJobThatRunsThem)
{
    const CompositeCase& c = GetParam();
    JobRig rig("QX110");
    BoxSession& session = rig.form().session();
    rig.box.wrongFlashCrc = c.backupFails;
    const std::vector<std::uint8_t> before = rig.box.flash;
    const std::int64_t n = 0x30000 + 5;
    const QString image = rig.writeImage(QStringLiteral("fw.img"), n, -1, 7);
    const QString backup = rig.path(QStringLiteral("backup.bin"));
    rig.rec().fileAnswers = {backup, image};

    JobOutcome backupOutcome = JobOutcome::Cancelled, flashOutcome = JobOutcome::Cancelled;
    bool buttonsOffDuringSteps = true;
    JobFrame job(session, QStringLiteral("backup-and-flash"));
    const JobOutcome outcome = job.run([&] {
        backupOutcome = BackupFlash(session);
        buttonsOffDuringSteps = buttonsOffDuringSteps && !rig.jobButtonsOn();
        if (backupOutcome != JobOutcome::Succeeded)
            throw EFlashError(QStringLiteral("no backup, no flash"));
        flashOutcome = FlashImage(session, -1);
        buttonsOffDuringSteps = buttonsOffDuringSteps && !rig.jobButtonsOn();
    });

    EXPECT_EQ(backupOutcome, c.backup);
    EXPECT_EQ(flashOutcome, c.flash);
    EXPECT_EQ(outcome, c.composite);
    // One job as the front end sees it, with the buttons off until its end.
    EXPECT_EQ(rig.rec().startedJobs, QStringList{QStringLiteral("backup-and-flash")});
    ASSERT_EQ(rig.rec().finishedJobs.size(), 1u);
    EXPECT_EQ(rig.rec().finishedJobs[0].outcome, c.composite);
    EXPECT_TRUE(buttonsOffDuringSteps);
    EXPECT_TRUE(rig.jobButtonsOn());
    EXPECT_FALSE(session.jobRunning());
    // One summary, the composite's: the steps write none of their own.
    const QString memo = rig.rec().memo;
    EXPECT_EQ(memo.count(QStringLiteral("Job backup-and-flash started")), 1) << memo.toStdString();
    EXPECT_FALSE(memo.contains(QStringLiteral("Job backup started"))) << memo.toStdString();
    EXPECT_FALSE(memo.contains(QStringLiteral("Job flash started"))) << memo.toStdString();

    QFile saved(backup);
    if (c.backupFails) {
        // The failed step shows no box of its own: the composite's report
        // is the one error box, and the flash never began.
        const QStringList errors = [&] {
            QStringList out;
            for (const RecordedBox& b : rig.rec().boxes)
                if (b.type == MsgType::Error)
                    out << b.text;
            return out;
        }();
        EXPECT_EQ(errors, QStringList{QStringLiteral("no backup, no flash")});
        EXPECT_EQ(rig.rec().finishedJobs[0].detail, QStringLiteral("no backup, no flash"));
        EXPECT_TRUE(rig.box.requestsWith(OP_UPLOAD).empty());
        EXPECT_FALSE(saved.exists());
        EXPECT_EQ(rig.box.flash, before);
    } else {
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        const QByteArray data = saved.readAll();
        const std::uint32_t osSize = static_cast<std::uint32_t>(session.boxInfo().QX_FLASHOSSIZE);
        ASSERT_EQ(std::uint32_t(data.size()), osSize);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), before.begin(),
                               [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
        const std::vector<std::uint8_t> bytes = JobRig::ImageBytes(n, -1, 7);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), rig.box.flash.begin())) << memo.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobComposite,
    testing::Values(CompositeCase{"backup then flash", false, JobOutcome::Succeeded, JobOutcome::Succeeded,
                                  JobOutcome::Succeeded},
                    CompositeCase{"a backup that fails stops the composite", true, JobOutcome::Failed,
                                  JobOutcome::Cancelled, JobOutcome::Failed}),
    [](const testing::TestParamInfo<CompositeCase>& info) { return info.param.backupFails ? "BackupFails" : "BackupThenFlash"; });

} // namespace
