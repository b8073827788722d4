// A signal that ends the program (SIGTERM here) in the middle of a flash:
// the job ends as an abort first, the port is let go, the settings are
// saved; and the summary of an HTTP flash in the log.  The tool's core runs
// in this process with the program's signal handling, the box in the
// simulator on a pseudo-terminal.
#include "HttpE2E.h"

#include "window/ExitSignals.h"

#include <QRegularExpression>
#include <csignal>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

namespace {

TEST(ExitSignalE2E, SigtermDuringAFlashAbortsItFirstThenSavesAndLetsThePortGo)
{
    ZT_E2E(e, HttpBox("QX230", false));
    ASSERT_TRUE(MakeReady(e, false));
    ImageFiles images;
    const QString image = images.make(1 << 20);

    ExitSignals exitSignals;
    ASSERT_TRUE(exitSignals.ok()) << exitSignals.error().toStdString();
    QObject::connect(&exitSignals, &ExitSignals::received, &e.form(), [&e](int signo) {
        e.form().Invoke([&] { e.form().EndOnSignal(ExitSignals::Name(signo)); });
    });
    // The signal comes once the upload is under way.
    bool sent = false;
    bool connectedWhenSent = false;
    e.rec.onProgress = [&](int position, int) {
        if (sent || position <= 0 || !e.form().jobRunning())
            return;
        sent = true;
        connectedWhenSent = e.form().connected() && e.form().session().comPort().Connected();
        ::kill(::getpid(), SIGTERM);
    };
    Flash(e, image);
    e.rec.onProgress = {};

    ASSERT_TRUE(sent) << e.rec.memo.toStdString();
    EXPECT_TRUE(connectedWhenSent);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Aborted) << LastJob(e)->detail.toStdString();
    // Nobody is asked or told anything on the way out.
    EXPECT_TRUE(e.rec.boxes.empty()) << e.rec.boxTexts().join('|').toStdString();
    // The job ended before the program was told to end, and the box kept
    // nothing of the image.
    EXPECT_TRUE(e.form().Terminated);
    EXPECT_TRUE(e.rec.terminated);
    EXPECT_FALSE(e.form().connected());
    EXPECT_FALSE(e.form().session().comPort().Connected());
    EXPECT_NE(ReadFile(e.sim().flashFile()), ReadFile(image));
    const QString memo = e.rec.memo;
    const int signalAt = int(memo.indexOf(QStringLiteral("SIGTERM: ending as on Exit")));
    const int abortedAt = int(memo.indexOf(QStringLiteral("Job flash aborted: the program is ending")));
    EXPECT_GE(signalAt, 0) << memo.toStdString();
    EXPECT_GT(abortedAt, signalAt) << memo.toStdString();

    // The end of the program (main does this when the loop has ended).
    e.form().FormDestroy();
    const QSettings saved(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
    EXPECT_EQ(saved.value(QStringLiteral("ComPort")).toString(), e.sim().ptyPath());
    EXPECT_EQ(saved.value(QStringLiteral("Language")).toString(), QStringLiteral("ENG"));
    // The port can be had by another program at once.
    zt::ComPort other;
    other.Port = e.sim().ptyPath();
    EXPECT_TRUE(other.Open());
}

TEST(ExitSignalE2E, SighupWithAReadyBoxDisconnectsAndEnds)
{
    ZT_E2E(e, HttpBox("QX230", false));
    ASSERT_TRUE(MakeReady(e, false));
    ExitSignals exitSignals;
    ASSERT_TRUE(exitSignals.ok()) << exitSignals.error().toStdString();
    QObject::connect(&exitSignals, &ExitSignals::received, &e.form(), [&e](int signo) {
        e.form().Invoke([&] { e.form().EndOnSignal(ExitSignals::Name(signo)); });
    });
    int received = 0;
    QObject::connect(&exitSignals, &ExitSignals::received, &e.form(), [&received](int) { ++received; });
    ASSERT_TRUE(e.form().session().comPort().Connected());
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return e.form().Terminated; }, 10000)) << e.rec.memo.toStdString();
    EXPECT_TRUE(e.rec.terminated);
    EXPECT_FALSE(e.form().connected());
    EXPECT_FALSE(e.form().session().comPort().Connected());
    EXPECT_TRUE(e.rec.boxes.empty()) << e.rec.boxTexts().join('|').toStdString();
    EXPECT_EQ(e.memoCount(QStringLiteral("SIGHUP: ending as on Exit")), 1);
    // A second signal while it ends changes nothing.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(WaitUntil([&] { return received == 2; }, 10000));
    EXPECT_EQ(e.memoCount(QStringLiteral("ending as on Exit")), 1);
    e.form().FormDestroy();
    const QSettings saved(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
    EXPECT_EQ(saved.value(QStringLiteral("ComPort")).toString(), e.sim().ptyPath());
}

TEST(JobSummaryE2E, SerialHttpFlashNamesTheBoxTheImageAndItsChecksum)
{
    ZT_E2E(e, HttpBox("QX230", false));
    ASSERT_TRUE(MakeReady(e, false));
    ImageFiles images;
    const QString image = images.make(200000);
    Flash(e, image);
    ASSERT_NE(LastJob(e), nullptr);
    ASSERT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << LastJob(e)->detail.toStdString();
    const QString memo = e.rec.memo;
    const QString stamp = QStringLiteral("\\d\\d:\\d\\d:\\d\\d ");
    const QRegularExpression summary(
        QStringLiteral("(?:^|\\r\\n)%1Job flash started: box QX230, over the serial line\\r\\n"
                       "(?:.*\\r\\n)*%1Job flash: image %2, 200000 bytes, CRC-32/BZIP2 0x[0-9a-f]{8}\\r\\n"
                       "%1Job flash succeeded\\r\\n$")
            .arg(stamp, QRegularExpression::escape(image)));
    EXPECT_TRUE(summary.match(memo).hasMatch()) << memo.toStdString();
}

} // namespace
