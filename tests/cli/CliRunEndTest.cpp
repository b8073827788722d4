// When a run is decided, it ends: an attach that gives up ends the wait for
// the box with the attach's reason (one box and several), and a signal
// during the HTTP model's pings before the box is ready ends the run as
// aborted.  The real zentaro-cli against simulated boxes.
#include "CliHarness.h"

#include <QJsonObject>
#include <csignal>
#include <gtest/gtest.h>

using namespace zt::test;

namespace {

const QString GaveUp = QStringLiteral("Box doesn't answer, attach aborted!");

// The last line of the output as JSON.
QJsonObject LastEvent(CliProcess& cli)
{
    const std::vector<QJsonObject> events = cli.jsonLines();
    return events.empty() ? QJsonObject() : events.back();
}

} // namespace

// A box that never answers the NOP check after its attach: the attach gives
// up (about 15 s) and no later announcement attaches it again on this
// connection, so the run ends there with exit 3 and that reason, long
// before its --timeout.  With two boxes, the one that gave up ends so and
// the other is detected.
TEST(CliRunEnd, AnAttachThatGivesUpEndsTheRunWithItsReason)
{
    for (const bool several : {false, true}) {
        SCOPED_TRACE(several ? "two boxes" : "one box");
        // Fresh boxes for each run: a box stays on when the port closes.
        CliBox silent(Box("QX110", false, {QStringLiteral("--no-nop")}));
        CliBox good(Box("QX110", false));
        QString skip;
        ASSERT_TRUE(silent.setUp(&skip) && good.setUp(&skip)) << skip.toStdString();
        const QString silentPort = silent.sim().ptyPath(), goodPort = good.sim().ptyPath();
        QStringList ports{QStringLiteral("--port"), silentPort};
        if (several)
            ports << QStringLiteral("--port") << goodPort;
        CliProcess cli;
        // The test's bound is below the run's own: only an end at the
        // attach's giving up passes.
        const int status = cli.run(ports + QStringList{QStringLiteral("--no-net"), QStringLiteral("--timeout"),
                                                       QStringLiteral("150"), QStringLiteral("--json"),
                                                       QStringLiteral("detect")},
                                   120000);
        ASSERT_EQ(status, 3) << cli.describe();
        EXPECT_FALSE(cli.out().contains(QStringLiteral("no box became ready"))) << cli.describe();
        EXPECT_FALSE(cli.err().contains(QStringLiteral("no box became ready"))) << cli.describe();
        // The result of the box that gave up carries the attach's reason.
        bool silentResult = false, goodResult = false;
        for (const QJsonObject& event : cli.jsonLines()) {
            if (event.value(QStringLiteral("event")).toString() != QLatin1String("result"))
                continue;
            const QString port = event.value(QStringLiteral("port")).toString();
            if (!several || port == silentPort) {
                silentResult = true;
                EXPECT_EQ(event.value(QStringLiteral("outcome")).toString(), QStringLiteral("not-ready"));
                EXPECT_EQ(event.value(QStringLiteral("status")).toInt(), 3);
                EXPECT_EQ(event.value(QStringLiteral("detail")).toString(), GaveUp) << cli.describe();
            } else if (port == goodPort) {
                goodResult = true;
                EXPECT_EQ(event.value(QStringLiteral("outcome")).toString(), QStringLiteral("succeeded"));
            }
        }
        EXPECT_TRUE(silentResult) << cli.describe();
        EXPECT_EQ(goodResult, several) << cli.describe();
        if (!several)
            EXPECT_TRUE(cli.err().contains(GaveUp)) << cli.describe();
        // One attach: the run did not sit out another.
        EXPECT_EQ(silent.sim().eventCount(QStringLiteral("attached")), 1);
    }
}

// SIGINT while the HTTP model's second stage is up and the tool pings the
// box to choose the transport (the box's address has no route, so every
// ping fails at once and the first ten seconds of them do not count): the
// signal is taken during the pings and the run ends as aborted, 130, never
// as "detect succeeded".
TEST(CliRunEnd, ASignalDuringTheHttpPingsEndsTheRunAsAborted)
{
    ZT_CLI_BOX(box, "QX230", true);
    CliProcess cli;
    cli.start({QStringLiteral("--port"), box.sim().ptyPath(), QStringLiteral("--net"), QStringLiteral("--pc-ip"),
               box.pair()->options().toolIp, QStringLiteral("--box-ip"), QStringLiteral("203.0.113.9"),
               QStringLiteral("--json"), QStringLiteral("detect")});
    ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("serial-loop"), 60000)) << cli.describe();
    // Well inside the ten seconds of uncounted pings.
    PumpFor(1500);
    ASSERT_TRUE(cli.running()) << cli.describe();
    cli.signal(SIGINT);
    ASSERT_TRUE(cli.wait(30000)) << cli.describe();
    EXPECT_EQ(cli.status(), 130) << cli.describe();
    const QJsonObject result = LastEvent(cli);
    EXPECT_EQ(result.value(QStringLiteral("event")).toString(), QStringLiteral("result")) << cli.describe();
    EXPECT_EQ(result.value(QStringLiteral("outcome")).toString(), QStringLiteral("aborted")) << cli.describe();
    EXPECT_EQ(result.value(QStringLiteral("detail")).toString(), QStringLiteral("interrupted by SIGINT"));
    EXPECT_FALSE(cli.out().contains(QStringLiteral("\"event\":\"box\""))) << "the box was reported ready: " << cli.describe();
    EXPECT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000));
}
