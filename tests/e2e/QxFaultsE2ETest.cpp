// Every fault switch of the simulated box that touches the jobs of the
// older models ends the job with the message of its step, and the window is
// usable again afterwards.  (The backup's faults, --download-short and a
// wrong flash CRC, have their own cases with the files in
// QxBackupEraseE2ETest.cpp.)
#include "QxE2E.h"

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

enum class Job { Connect, Flash, Erase };
// What the window is like afterwards, and how that is shown.
enum class After {
    Ready,        // the box stays ready: a Ping goes through
    Reconnects,   // the box detached: Disconnect, Connect, ready again
    Disconnects,  // the box was never ready: Disconnect leaves it idle
};

struct FaultCase {
    const char* name;
    QStringList simArgs;
    Job job;
    const char* stepLine;  // the failing step's line in the log
    const char* status;    // the status label at the end
    const char* errorBox;  // "" when the job shows none
    After after;
    bool flashTouched;     // whether the flash was changed before the failure
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class QxFault : public testing::TestWithParam<FaultCase> {};

TEST_P(QxFault, EndsWithItsMessageAndTheWindowIsUsableAgain)
{
    const FaultCase c = GetParam();
    ZT_E2E(e, QxBox("QX110", false, c.simArgs));
    QxImages images;
    // Two erase blocks without a JFFS2 area: the rest of the firmware area
    // is offered for erasing; No keeps the test short.
    const QString image = images.make(2 * NorEraseBlock);

    if (c.job == Job::Connect) {
        e.press();
        ASSERT_TRUE(e.waitStatus(QString::fromLatin1(c.status), 60000)) << e.form().Lb_Status.caption.toStdString();
    } else {
        ASSERT_TRUE(MakeQxReady(e));
    }
    const QByteArray before = ReadWhole(e.sim().flashFile());
    if (c.job == Job::Flash) {
        FlashImage(e, image, MsgResult::No);
    } else if (c.job == Job::Erase) {
        e.rec.answers = {MsgResult::Yes};
        Click(e, &TForm1::Bt_FlashEraseClick);
    }
    if (c.job != Job::Connect) {
        ASSERT_NE(FinishedJob(e), nullptr);
        EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Failed) << e.rec.memo.toStdString();
    }
    EXPECT_EQ(e.memoCount(QString::fromLatin1(c.stepLine)), 1)
        << e.rec.memo.toStdString() << e.sim().events().join('\n').toStdString();
    EXPECT_EQ(e.form().Lb_Status.caption, QString::fromLatin1(c.status));
    if (*c.errorBox)
        EXPECT_EQ(BoxesOf(e, MsgType::Error), QStringList{QString::fromLatin1(c.errorBox)});
    else
        EXPECT_TRUE(BoxesOf(e, MsgType::Error).isEmpty()) << BoxesOf(e, MsgType::Error).join('|').toStdString();
    EXPECT_TRUE(BoxesOf(e, MsgType::Information).isEmpty());
    if (c.job != Job::Connect)
        EXPECT_EQ(e.form().PB_Progress.position, 0);
    if (!c.flashTouched)
        EXPECT_TRUE(ReadWhole(e.sim().flashFile()) == before) << "the flash changed";
    EXPECT_FALSE(e.form().jobRunning());

    switch (c.after) {
    case After::Ready:
        ExpectReadyAndIdle(e);
        break;
    case After::Reconnects:
        // The detach left no ready box: the job buttons are off, Connect
        // still works both ways, and a box switched on again is attached.
        EXPECT_FALSE(e.form().Bt_Flash.enabled);
        EXPECT_TRUE(e.form().Bt_StartStop.enabled);
        e.press();
        ExpectDisconnected(e);
        e.press();
        e.sim().powerCycle();
        ASSERT_TRUE(e.waitStatus(QStringLiteral("Box attached and ready"), 60000))
            << e.form().Lb_Status.caption.toStdString();
        ExpectReadyAndIdle(e);
        break;
    case After::Disconnects:
        EXPECT_FALSE(e.form().Bt_Flash.enabled);
        e.press();
        ExpectDisconnected(e);
        EXPECT_TRUE(e.form().Language1.enabled && e.form().ComComboBox1.enabled);
        break;
    }
}

const char* const EraseFailed = "ERROR, flash-erase failed";
// A flash that fails after the boot monitor's blocks were locked again
// says in its error box what to do next.
#define ZT_NEXT_STEP                                                                                                   \
    "\r\n\r\nThe box will not start its firmware until it is flashed again; its boot monitor is intact (its blocks "    \
    "were locked again before the flash). Press Disconnect, then Connect, switch the box off and on, and flash again."

INSTANTIATE_TEST_SUITE_P(
    Switches, QxFault,
    testing::Values(
        FaultCase{"WrongMemCrc", {"--wrong-mem-crc"}, Job::Flash, "ERROR, memCRC32 from box not equal local CRC32!!",
                  "ERROR, memCRC32 from box not equal local CRC32!!",
                  "ERROR, memCRC32 from box not equal local CRC32!!", After::Ready, false},
        FaultCase{"WrongFlashCrc", {"--wrong-flash-crc"}, Job::Flash,
                  "ERROR, CRC32 on flash from box not equal local CRC32!!",
                  "ERROR, CRC32 on flash from box not equal local CRC32!!",
                  "ERROR, CRC32 on flash from box not equal local CRC32!!" ZT_NEXT_STEP, After::Ready, true},
        // The flash holds one wrong bit and every step answers success:
        // only the verification finds it.
        FaultCase{"CorruptCopy", {"--corrupt-copy"}, Job::Flash,
                  "ERROR, CRC32 on flash from box not equal local CRC32!!",
                  "ERROR, CRC32 on flash from box not equal local CRC32!!",
                  "ERROR, CRC32 on flash from box not equal local CRC32!!" ZT_NEXT_STEP, After::Ready, true},
        FaultCase{"FailEraseInFlash", {"--fail-erase"}, Job::Flash, EraseFailed, EraseFailed,
                  "ERROR, flash-erase failed" ZT_NEXT_STEP, After::Ready, true},
        FaultCase{"FailEraseInFlashErase", {"--fail-erase"}, Job::Erase, EraseFailed, EraseFailed, "", After::Ready, true},
        FaultCase{"FailCopy", {"--fail-copy"}, Job::Flash,
                  "ERROR, flash-copy failed (the box wrote 131072 of 262144 bytes)",
                  "ERROR, flash-copy failed (the box wrote 131072 of 262144 bytes)",
                  "ERROR, flash-copy failed (the box wrote 131072 of 262144 bytes)" ZT_NEXT_STEP, After::Ready, true},
        // The box detaches after the third request (the attach's NOP and two
        // blocks) and takes nothing but an attach from then on.
        FaultCase{"DetachAfter", {"--detach-after", "3"}, Job::Flash, "ERROR [the box stopped answering], upload aborted!",
                  "ERROR [the box stopped answering], upload aborted!", "ERROR [the box stopped answering], upload aborted!",
                  After::Reconnects, false},
        // A loader that never answers a NOP is never ready: the attach's
        // own ping fails and no job can start.
        FaultCase{"NoNop", {"--no-nop"}, Job::Connect, "Ping result: NOT OK!!!", "Box doesn't answer, attach aborted!",
                  "", After::Disconnects, false}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
