// How a job ends when its own closing steps run into trouble: the backup
// whose closing flush meets the socket layer's silent abort.
#include "TestSupport.h"
#include "JobRig.h"
#include "locale/Catalogue.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

TEST(JobEnd, ABackupWhoseClosingFlushRaisesStillEnds)
{
    BuildLocales();
    JobRig rig("QX110", true);
    const QString path = rig.path(QStringLiteral("backup.bin"));
    // Once the file is written, the steps' last flush reads the socket
    // once; every read after that (the closing flush) raises.
    int readsAfterSave = 0;
    bool armed = true;
    rig.link.beforeUdpReceive = [&] {
        if (armed && QFile::exists(path) && ++readsAfterSave > 1)
            throw EAbort();
    };
    rig.rec().fileAnswers = {path};
    rig.form().Invoke([&] { rig.form().Bt_BackupClick(); });
    armed = false;

    ASSERT_GT(readsAfterSave, 1) << "the closing flush did not read the socket";
    ASSERT_EQ(rig.rec().finishedJobs.size(), 1u) << rig.rec().memo.toStdString();
    EXPECT_EQ(rig.rec().finishedJobs[0].outcome, JobOutcome::Succeeded);
    EXPECT_FALSE(rig.form().jobRunning()) << "the window still points at the ended job";
    EXPECT_TRUE(rig.jobButtonsOn()) << "buttons left disabled";
    EXPECT_TRUE(rig.rec().memo.contains(QStringLiteral("Job backup succeeded"))) << rig.rec().memo.toStdString();
    // The user is told the backup was saved, as after any saved backup.
    ASSERT_FALSE(rig.rec().boxes.empty());
    EXPECT_EQ(WithoutSummary(rig.rec().boxes.back().text), QStringLiteral("Backup saved:\r\n") + path);
    EXPECT_TRUE(QFile::exists(path));

    // The next request starts a job of its own and ends it.
    rig.form().Invoke([&] { rig.form().ButtonPingClick(); });
    ASSERT_EQ(rig.rec().finishedJobs.size(), 2u);
    EXPECT_EQ(rig.rec().finishedJobs[1].outcome, JobOutcome::Succeeded) << rig.rec().memo.toStdString();
    EXPECT_FALSE(rig.form().jobRunning());
}

} // namespace
