// A box switched off and on while its loader is being uploaded (a loose
// power plug, an impatient user): the upload that was running ends, and the
// dialogue goes on from the new banner until the box is ready.
#include "E2EHarness.h"
#include "QxE2E.h"

#include "common/Clock.h"
#include "qxtest/QxContext.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

struct CycleCase {
    const char* model;
    int percent; // of the loader sent when the power fails
    bool http;
};

void PrintTo(const CycleCase& c, std::ostream* os)
{
    *os << c.model << " at " << c.percent << " %";
}

class PowerCycle : public testing::TestWithParam<CycleCase> {};

TEST_P(PowerCycle, DuringTheLoaderUploadEndsWithTheBoxReady)
{
    const CycleCase c = GetParam();
    E2EOptions o;
    o.model = QString::fromLatin1(c.model);
    ZT_E2E(e, o);

    // The upload loop pumps events: the timer fires inside it.
    QTimer watch;
    bool cycled = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const TProgressBar& bar = e.form().PB_Progress;
        if (!cycled && e.form().session().console().state() == ssWaitInstr && bar.max > 1000
            && bar.position >= bar.max / 100 * c.percent) {
            cycled = true;
            e.sim().powerCycle();
        }
    });
    watch.start(2);
    e.press();

    if (c.http) {
        ASSERT_TRUE(e.waitStatus("Box is in serial HTTP mode", 60000))
            << e.form().Lb_Status.caption.toStdString() << "\n" << e.sim().events().join('\n').toStdString();
    } else {
        ASSERT_TRUE(e.waitLinkReady(60000)) << e.sim().events().join('\n').toStdString();
        EXPECT_EQ(e.form().Lb_Status.caption, "Box attached and ready");
    }
    watch.stop();
    EXPECT_TRUE(cycled);
    EXPECT_EQ(e.sim().eventCount("powered-on"), 2);
    EXPECT_EQ(e.sim().eventCount("banner"), 2);
    EXPECT_EQ(e.sim().eventCount("keyword"), 2);
    EXPECT_EQ(e.sim().eventCount("upload-command"), 2);
    EXPECT_EQ(e.sim().eventCount("loader-accepted"), 1);
    EXPECT_EQ(e.sim().eventCount("loader-rejected"), 0);
    EXPECT_FALSE(e.rec.terminated);
    EXPECT_EQ(e.memoCount(QStringLiteral("box type: ") + c.model), 1);
    EXPECT_EQ(e.form().session().qx().link_state, 1);
    // A front end that follows the core hears of the ready box once.
    EXPECT_EQ(e.rec.readyBoxes, QStringList{QString::fromLatin1(c.model) + " serial"});
}

INSTANTIATE_TEST_SUITE_P(Loaders, PowerCycle,
                         testing::Values(CycleCase{"QX110", 5, false}, CycleCase{"QX110", 50, false},
                                         CycleCase{"QX110", 95, false}, CycleCase{"QX230", 5, true},
                                         CycleCase{"QX230", 50, true}, CycleCase{"QX230", 95, true}),
                         [](const testing::TestParamInfo<CycleCase>& info) {
                             return std::string(info.param.model) + "_at_" + std::to_string(info.param.percent);
                         });

// ---- the adapter pulled during a job ----
//
// The box's end of the pseudo-terminal goes away in the middle of a job
// over the serial line: the log says at once that the port was lost, and
// the job ends with that reason well before the protocol's own retries
// would have given up (seven transmissions a second apart).

enum class LostJob { QxFlash, QxBackup, SerialHttpFlash };

struct LostCase {
    const char* name;
    const char* model;
    LostJob job;
    const char* phase; // the status line while the bytes move
};

void PrintTo(const LostCase& c, std::ostream* os)
{
    *os << c.name;
}

class PortLostMidJob : public testing::TestWithParam<LostCase> {};

TEST_P(PortLostMidJob, EndsPromptlyWithThePortLost)
{
    const LostCase& c = GetParam();
    E2EOptions o;
    o.model = QString::fromLatin1(c.model);
    if (c.job == LostJob::SerialHttpFlash)
        o.simArgs = {QStringLiteral("--http-flash-ms"), QStringLiteral("60")};
    ZT_E2E(e, o);
    if (c.job == LostJob::SerialHttpFlash) {
        e.press();
        ASSERT_TRUE(e.waitStatus(QStringLiteral("Box is in serial HTTP mode"), 60000)) << e.rec.memo.toStdString();
    } else {
        ASSERT_TRUE(MakeQxReady(e));
    }
    const QString port = e.form().session().comPort().Port;

    // A tenth of the transfer is through: the adapter goes.  A job that
    // has not ended 90 s later is aborted with the Connect button, so that
    // a wait for ever fails the case instead of hanging it.  (The job's
    // waits pump events: the timer fires inside them.)
    std::int64_t lostAt = 0;
    bool pulled = false;
    bool guarded = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const TProgressBar& bar = e.form().PB_Progress;
        if (!pulled && e.form().session().runningJob() && e.form().Lb_Status.caption == c.phase && bar.position > bar.max / 10) {
            pulled = true;
            e.sim().stop();
            lostAt = NowMs();
        }
        if (pulled && !guarded && NowMs() - lostAt > 90000) {
            guarded = true;
            ADD_FAILURE() << "the job had not ended in time; aborted";
            e.press();
        }
    });
    watch.start(2);
    QxImages images;
    QTemporaryDir dir;
    switch (c.job) {
    case LostJob::QxFlash:
        FlashImage(e, images.make(2 * 1024 * 1024));
        break;
    case LostJob::QxBackup:
        e.rec.fileAnswers.push_back(dir.filePath(QStringLiteral("backup.bin")));
        Click(e, &TForm1::Bt_BackupClick);
        break;
    case LostJob::SerialHttpFlash:
        e.rec.fileAnswers.push_back(images.make(2 * 1024 * 1024));
        Click(e, &TForm1::Bt_FlashClick);
        break;
    }
    watch.stop();
    const std::int64_t endedAt = NowMs();
    ASSERT_TRUE(pulled) << e.rec.memo.toStdString();
    ASSERT_FALSE(e.rec.finishedJobs.empty());
    const RecordedJob& job = e.rec.finishedJobs.back();
    EXPECT_EQ(job.outcome, JobOutcome::Failed);
    EXPECT_EQ(job.detail, QStringLiteral("ERROR: serial port %1 lost").arg(port)) << e.rec.memo.toStdString();
    // Said in the log as the console says it (a line of its own), while
    // the job still ran.
    const QString said = QStringLiteral(" ERROR: serial port %1 lost\r\n").arg(port);
    const int saidAt = int(e.rec.memo.indexOf(said));
    EXPECT_GE(saidAt, 0) << e.rec.memo.toStdString();
    EXPECT_LT(saidAt, int(e.rec.memo.lastIndexOf(QStringLiteral(" Job ")))) << e.rec.memo.toStdString();
    // Before the protocol's own retries would have run out.
    EXPECT_LT(endedAt - lostAt, QxTransmissions * QxDefaultTimeoutS * 1000) << e.rec.memo.toStdString();
    // No backup file was left behind.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("backup.bin"))));
}

INSTANTIATE_TEST_SUITE_P(Jobs, PortLostMidJob,
                         testing::Values(LostCase{"QxFlash", "QX110", LostJob::QxFlash, "Uploading file to box..."},
                                         LostCase{"QxBackup", "QX110", LostJob::QxBackup, "downloading image from box..."},
                                         LostCase{"SerialHttpFlash", "QX230", LostJob::SerialHttpFlash,
                                                  "Uploading file to box..."}),
                         [](const testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

} // namespace
