// The user's abort against the simulated box: Connect pressed in each phase
// of a job leaves the tool disconnected, the job cancelled by the user in
// that step (never the step's failure) and the model's buttons hidden;
// closing the window during an upload asks first.
#include "QxE2E.h"

#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

enum class Job { Flash, Backup, Ping };

// When the test presses Connect.
enum class Moment {
    AtStep,   // the moment the step shows its text, before its request
    MidStep,  // while the box works on the step's request (its progress moved)
};

struct AbortCase {
    const char* name;
    Job job;
    const char* phaseStatus; // the status text of the phase
    Moment moment;
    const char* failure;     // what the step says when it fails on its own
    // A request that must not reach the box after the press: the box saw
    // this many more of it than before the job.
    const char* laterOp;
    int laterOpCount;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class QxAbort : public testing::TestWithParam<AbortCase> {};

TEST_P(QxAbort, ConnectPressedInThePhaseDisconnectsAndCancelsInTheStep)
{
    const AbortCase c = GetParam();
    // A slow box, so that erase, copy and download are still running when
    // their progress first moves.
    ZT_E2E(e, QxBox("QX110", false,
                    {"--erase-block-ms", "150", "--program-block-ms", "150", "--download-block-ms", "1"}));
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray before = ReadWhole(e.sim().flashFile());
    QxImages images;
    const QString image = images.make(8 * NorEraseBlock);
    QTemporaryDir dir;

    const auto opCount = [&](const char* op) {
        int n = 0;
        for (const QString& line : e.sim().eventsNamed(QStringLiteral("request")))
            n += BoxSimProcess::field(line, "op") == QLatin1String(op);
        return n;
    };
    PumpFor(200);
    const int laterBefore = opCount(c.laterOp);
    bool pressed = false;
    const QString phase = QString::fromLatin1(c.phaseStatus);
    const auto press = [&] {
        pressed = true;
        e.press();
    };
    const auto inPhase = [&] {
        if (pressed || !e.form().jobRunning())
            return false;
        if (c.job == Job::Ping)
            return true;
        return e.form().Lb_Status.caption == phase;
    };
    if (c.moment == Moment::AtStep) {
        e.rec.onFormChanged = [&](FormPart) {
            if (inPhase())
                press();
        };
    }
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (c.moment == Moment::MidStep && inPhase() && e.rec.lastPosition > 0
            && e.rec.lastPosition < e.rec.lastMaximum / 2)
            press();
    });
    watch.start(1);

    switch (c.job) {
    case Job::Flash:
        FlashImage(e, image, MsgResult::No);
        break;
    case Job::Backup:
        e.rec.fileAnswers.push_back(dir.filePath("backup.bin"));
        Click(e, &TForm1::Bt_BackupClick);
        break;
    case Job::Ping:
        Click(e, &TForm1::ButtonPingClick);
        break;
    }
    watch.stop();
    e.rec.onFormChanged = nullptr;

    ASSERT_TRUE(pressed) << "the phase was never reached: " << e.rec.statusHistory.join('|').toStdString();
    ASSERT_NE(FinishedJob(e), nullptr);
    const QString failure = QString::fromLatin1(c.failure);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Aborted);
    // The log names the step the user stopped in; no step failed.
    if (!phase.isEmpty())
        EXPECT_EQ(e.memoCount(QStringLiteral("Cancelled by the user during: ") + phase), 1) << e.rec.memo.toStdString();
    EXPECT_EQ(e.memoCount(failure), 0) << e.rec.memo.toStdString();
    EXPECT_FALSE(e.rec.statusHistory.contains(failure)) << e.rec.statusHistory.join('|').toStdString();
    EXPECT_EQ(e.form().Lb_Status.caption, QStringLiteral("Cancelled by the user"));
    const QStringList told = BoxesOf(e, MsgType::Information);
    ASSERT_EQ(told.size(), 1) << told.join('|').toStdString();
    EXPECT_TRUE(told[0].startsWith(QStringLiteral("Cancelled by the user"))) << told[0].toStdString();
    EXPECT_TRUE(BoxesOf(e, MsgType::Error).isEmpty()) << BoxesOf(e, MsgType::Error).join('|').toStdString();
    ExpectDisconnected(e);
    // Nothing more went to the box once the button was pressed.
    PumpFor(300);
    EXPECT_EQ(opCount(c.laterOp), laterBefore + c.laterOpCount) << e.sim().events().join('\n').toStdString();
    if (c.job == Job::Backup)
        EXPECT_FALSE(QFile::exists(dir.filePath("backup.bin")));
    // The boot blocks are untouched whatever the phase.
    const QByteArray after = ReadWhole(e.sim().flashFile());
    EXPECT_TRUE(after.mid(NorFirmwareArea) == before.mid(NorFirmwareArea));

    // The window works on: connected again, the box is attached again on
    // its next announcement after a power cycle, and a Ping goes through.
    e.press();
    e.sim().powerCycle();
    ASSERT_TRUE(e.waitStatus(QStringLiteral("Box attached and ready"), 60000)) << e.form().Lb_Status.caption.toStdString();
    ExpectReadyAndIdle(e);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, QxAbort,
    testing::Values(
        AbortCase{"Upload", Job::Flash, "Uploading file to box...", Moment::MidStep, "upload aborted", "CALCCRC32", 0},
        AbortCase{"MemoryCrc", Job::Flash, "calculating CRC32 on STB...", Moment::AtStep,
                  "ERROR while getting memCRC32 from box!!", "CALCCRC32", 0},
        AbortCase{"LockBits", Job::Flash, "clearing lockbits...", Moment::AtStep, "ERROR resetting lock-bits!!", "FLASHLOCK", 0},
        AbortCase{"Erase", Job::Flash, "erasing flash...", Moment::MidStep, "ERROR, flash-erase failed", "FLASHCOPY", 0},
        AbortCase{"Copy", Job::Flash, "box is flashing from its memory...", Moment::MidStep, "ERROR, flash-copy failed",
                  "CALCCRC32", 1},
        AbortCase{"Verify", Job::Flash, "calculating CRC32 on STB's flash...", Moment::AtStep,
                  "ERROR while getting flashCRC32 from box!!", "CALCCRC32", 1},
        AbortCase{"Download", Job::Backup, "downloading image from box...", Moment::MidStep,
                  "ERROR while downloading image from box!!", "CALCCRC32", 0},
        AbortCase{"Ping", Job::Ping, "", Moment::AtStep, "Ping result: NOT OK!!!", "NOP", 0}),
    [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

// Disconnect and Connect in one pump during the upload: the job ends as
// cancelled, and no block counts as stored on the new connection.
TEST(QxAbortE2E, DisconnectAndConnectInOnePumpCancelTheUpload)
{
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    QxImages images;
    const QString image = images.make(8 * NorEraseBlock);
    bool pressed = false;
    int positionAtPress = -1;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!pressed && e.form().jobRunning() && e.rec.lastPosition > 64 * 1024
            && e.form().Lb_Status.caption == "Uploading file to box...") {
            pressed = true;
            positionAtPress = e.rec.lastPosition;
            e.press(); // Disconnect
            e.press(); // Connect again, in the same pump
        }
    });
    watch.start(1);
    FlashImage(e, image, MsgResult::No);
    watch.stop();
    ASSERT_TRUE(pressed);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Aborted);
    EXPECT_EQ(e.memoCount("Cancelled by the user during: Uploading file to box..."), 1) << e.rec.memo.toStdString();
    EXPECT_EQ(e.memoCount("upload aborted"), 0) << e.rec.memo.toStdString();
    EXPECT_EQ(e.form().PB_Progress.position, 0);
    // The progress never went past where it stood at the press.
    for (int p : e.rec.positions)
        if (p > positionAtPress)
            ADD_FAILURE() << "a block counted after the Disconnect: " << p;
    // The box got the blocks counted and at most the one in flight.
    PumpFor(300);
    int uploads = 0;
    for (const QString& line : e.sim().eventsNamed("request"))
        uploads += BoxSimProcess::field(line, "op") == "UPLOAD" && BoxSimProcess::field(line, "repeat").isEmpty();
    EXPECT_LE(uploads, positionAtPress / 1024 + 1);
    // Connected again, waiting for the box.
    EXPECT_EQ(e.form().Bt_StartStop.tag, 1);
    EXPECT_EQ(e.form().session().qx().link_state, 0);
    EXPECT_FALSE(e.form().Bt_Flash.enabled);
}

// Closing the window during the upload asks; No goes on with the job, Yes
// ends it as an abort, closes the port and ends the program.
TEST(QxAbortE2E, ClosingTheWindowDuringTheUploadAsksAndYesEndsTheProgram)
{
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    QxImages images;
    const QString image = images.make(8 * NorEraseBlock);
    int asked = 0;
    bool mayClose = true;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!e.form().jobRunning() || e.form().Lb_Status.caption != "Uploading file to box...")
            return;
        if (asked == 0 && e.rec.lastPosition > 64 * 1024) {
            ++asked;
            e.rec.answers.push_back(MsgResult::No);
            mayClose = e.form().FormCloseQuery();
        } else if (asked == 1 && e.rec.lastPosition > 4 * 64 * 1024) {
            ++asked;
            e.rec.answers.push_back(MsgResult::Yes);
            mayClose = e.form().FormCloseQuery();
        }
    });
    watch.start(1);
    FlashImage(e, image, MsgResult::No);
    watch.stop();
    ASSERT_EQ(asked, 2);
    EXPECT_FALSE(mayClose); // the window closes when the job has unwound
    const QString question = "A job is running. Stopping it now may leave the box unusable.\r\n\r\nClose anyway?";
    EXPECT_EQ(BoxesOf(e, MsgType::Warning), (QStringList{question, question}));
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_NE(FinishedJob(e)->outcome, JobOutcome::Succeeded);
    EXPECT_TRUE(BoxesOf(e, MsgType::Error).isEmpty()) << "the ending program shows no error box";
    EXPECT_TRUE(e.rec.terminated);
    EXPECT_EQ(e.form().Bt_StartStop.tag, 0);
    ASSERT_TRUE(e.sim().waitForEvent("port-closed", 5000));
    // The job went on after No: more than a quarter of the image went up.
    int uploads = 0;
    for (const QString& line : e.sim().eventsNamed("request"))
        uploads += BoxSimProcess::field(line, "op") == "UPLOAD";
    EXPECT_GT(uploads, 256);
    EXPECT_LT(uploads, 1024);
}

} // namespace
