// A whole firmware area flashed through lossy links: 20 % of the datagrams
// lost each way with the serial line clean (blocks that UDP loses four
// times go over the serial line, which then carries the rest), and 5 % of
// the packets lost each way on a serial-only link.  Every loss costs the
// engine's one-second resend time-out; the protocol's clock runs ten times
// faster during the upload, so the case takes a minute or two rather than
// a quarter of an hour.
#include "QxE2E.h"
#include "common/Clock.h"

#include <gtest/gtest.h>
#include <iostream>

using namespace zt;
using namespace zt::test;

namespace {

struct LossCase {
    const char* name;
    bool network;
    QStringList simArgs;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class QxLoss : public testing::TestWithParam<LossCase> {};

// The protocol's clock, running `factor` times faster than the real one
// while `fast` is set, and never going back.
class HastenedClock {
public:
    explicit HastenedClock(int factor) : factor_(factor) {}
    std::int64_t now()
    {
        const std::int64_t real = NowMs();
        value_ += (real - lastReal_) * (fast ? factor_ : 1);
        lastReal_ = real;
        return value_;
    }
    bool fast = false;

private:
    int factor_;
    std::int64_t lastReal_ = NowMs();
    std::int64_t value_ = lastReal_;
};

TEST_P(QxLoss, WholeFirmwareAreaIsFlashedAndVerified)
{
    const LossCase c = GetParam();
    ZT_E2E(e, QxBox("QX110", c.network, c.simArgs));
    e.press();
    ASSERT_TRUE(e.waitStatus(QStringLiteral("Box attached and ready"), 120000))
        << e.form().Lb_Status.caption.toStdString() << "\n" << e.rec.memo.toStdString();
    ASSERT_EQ(e.form().session().qx().udp_on, c.network);
    QxImages images;
    const QString path = images.make(NorFirmwareArea);
    const QByteArray image = ReadWhole(path);

    // Only the upload waits on the hastened clock: the box's answers come
    // within a millisecond there, so a tenth of the time-out is plenty,
    // while the longer steps behind it keep their real time-outs.
    HastenedClock clock(10);
    e.form().session().qx().clock = [&clock] { return clock.now(); };
    e.rec.onFormChanged = [&](FormPart part) {
        if (part == FormPart::Status)
            clock.fast = e.form().Lb_Status.caption == QLatin1String("Uploading file to box...");
    };
    FlashImage(e, path);
    e.rec.onFormChanged = nullptr;
    e.form().session().qx().clock = nullptr;

    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << FinishedJob(e)->detail.toStdString();
    EXPECT_EQ(WithoutSummary(BoxesOf(e, MsgType::Information)), QStringList{"Box was flashed successfully"});
    // A whole area leaves nothing to erase behind it.
    EXPECT_TRUE(BoxesOf(e, MsgType::Confirmation).isEmpty());
    const QString crc = QStringLiteral("0x") + QString::number(BoxCrc(image), 16).rightJustified(8, '0').toUpper();
    QString flashCrc;
    for (const QString& line : e.sim().eventsNamed("crc"))
        if (BoxSimProcess::field(line, "area") == "flash")
            flashCrc = BoxSimProcess::field(line, "crc");
    EXPECT_EQ(flashCrc, crc);
    EXPECT_TRUE(ReadWhole(e.sim().flashFile()).left(NorFirmwareArea) == image);
    // The faults did happen, on the transport they were meant for.
    int losses = 0;
    for (const QString& line : e.sim().eventsNamed("fault"))
        if (BoxSimProcess::field(line, "kind") == "loss") {
            ++losses;
            EXPECT_EQ(BoxSimProcess::field(line, "transport"), c.network ? "udp" : "serial");
        }
    int udpUploads = 0, serialUploads = 0;
    for (const QString& line : e.sim().eventsNamed("request")) {
        if (BoxSimProcess::field(line, "op") != "UPLOAD" || !BoxSimProcess::field(line, "repeat").isEmpty())
            continue;
        (BoxSimProcess::field(line, "transport") == "udp" ? udpUploads : serialUploads) += 1;
    }
    std::cout << "blocks over UDP " << udpUploads << ", over the serial line " << serialUploads << ", packets lost "
              << losses << "\n";
    if (c.network) {
        // UDP carried blocks until one was lost four times; that one and
        // the rest went over the serial line.
        EXPECT_GE(losses, 4);
        EXPECT_GT(udpUploads, 0);
        EXPECT_GT(serialUploads, 0);
    } else {
        EXPECT_GT(losses, 10);
        EXPECT_EQ(udpUploads, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, QxLoss,
    testing::Values(LossCase{"Udp20PercentSerialClean", true, {"--udp-loss", "0.2", "--seed", "3"}},
                    LossCase{"SerialOnly5Percent", false, {"--serial-loss", "0.05", "--seed", "11"}}),
    [](const testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// 20 % lost each way on the only transport: now and then a block is lost
// seven times, and the protocol's limit of seven transmissions ends the
// flash.  The seed makes the twelfth block the first one that is (the
// attach gets through at the first try): the job must end with the
// upload's message, never succeed, and the flash stays as it was.
TEST(QxLossE2E, BlockLostSevenTimesEndsTheUploadNeverASuccess)
{
    ZT_E2E(e, QxBox("QX110", false, {"--serial-loss", "0.2", "--seed", "46"}));
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray before = ReadWhole(e.sim().flashFile());
    QxImages images;
    FlashImage(e, images.make(64 * 1024), MsgResult::No);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Failed);
    EXPECT_EQ(e.memoCount("ERROR [the box stopped answering], upload aborted!"), 1) << e.rec.memo.toStdString();
    EXPECT_EQ(BoxesOf(e, MsgType::Error), QStringList{"ERROR [the box stopped answering], upload aborted!"});
    EXPECT_TRUE(BoxesOf(e, MsgType::Information).isEmpty());
    // Nothing but the upload was asked of the box, and its flash is
    // untouched.
    QStringList ops;
    int uploads = 0;
    for (const QString& line : e.sim().eventsNamed("request")) {
        const QString op = BoxSimProcess::field(line, "op");
        if (!ops.contains(op))
            ops.append(op);
        uploads += op == "UPLOAD" && BoxSimProcess::field(line, "repeat").isEmpty();
    }
    EXPECT_EQ(ops, (QStringList{"ATTACH", "NOP", "UPLOAD"}));
    // Twelve blocks reached the box (the last of them maybe only with its
    // answers lost), nothing behind the one that failed.
    EXPECT_EQ(uploads, 12);
    EXPECT_TRUE(ReadWhole(e.sim().flashFile()) == before);
    ExpectReadyAndIdle(e);
}

} // namespace
