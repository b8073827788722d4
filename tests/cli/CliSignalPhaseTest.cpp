// SIGINT wherever the run stands: while the box's network interface is
// waited for (echoes to an address without a route), during the attach of
// a box that never answers NOP, and during each phase of a job, the
// program ends within a second as aborted (130), never with a success.
#include "CliHarness.h"

#include <QElapsedTimer>
#include <csignal>
#include <functional>

using namespace zt::test;

namespace {

struct PhaseCase {
    const char* name;
    const char* model;
    bool network;
    QStringList simArgs;
    QStringList args;     // after the link's options
    const char* waitFor;  // what the program shows (or the box is asked) once the phase runs
    bool request;         // waitFor is a request of the box, not the program's output
};

void PrintTo(const PhaseCase& c, std::ostream* out)
{
    *out << c.name;
}

class CliSignalPhase : public testing::TestWithParam<PhaseCase> {};

TEST_P(CliSignalPhase, SigintEndsTheRunAsAbortedWithinASecond)
{
    const PhaseCase& c = GetParam();
    ZT_CLI_BOX(box, c.model, c.network, c.simArgs);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList args = box.linkArgs();
    for (QString a : c.args)
        args << a.replace(QStringLiteral("@DIR"), dir.path());
    if (args.contains(QStringLiteral("@IMAGE")))
        args.replace(args.indexOf(QStringLiteral("@IMAGE")),
                     WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(1500000)));
    CliProcess cli;
    cli.start(args);
    const QString needle = QString::fromLatin1(c.waitFor);
    const auto reached = [&] {
        if (!c.request)
            return cli.out().contains(needle) || cli.err().contains(needle);
        for (const QString& line : box.sim().eventsNamed(QStringLiteral("request")))
            if (BoxSimProcess::field(line, QStringLiteral("op")) == needle)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return reached() || !cli.running(); }, 60000) && reached())
        << cli.describe() << box.sim().events().join('\n').toStdString();
    // Well inside the phase.
    WaitUntil([] { return false; }, c.request ? 100 : 1500);
    ASSERT_TRUE(cli.running()) << cli.describe();
    QElapsedTimer took;
    took.start();
    cli.signal(SIGINT);
    ASSERT_TRUE(cli.wait(30000)) << cli.describe();
    EXPECT_LT(took.elapsed(), 1000) << c.name << ": " << cli.describe();
    EXPECT_EQ(cli.status(), 130) << cli.describe();
    EXPECT_FALSE(cli.out().contains(QStringLiteral("succeeded"))) << cli.describe();
    EXPECT_TRUE(cli.outLines().value(cli.outLines().size() - 1).contains(QStringLiteral(" aborted"))) << cli.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CliSignalPhase,
    testing::Values(
        // No route to 10.77.0.9 from the tool's namespace: every echo fails at once.
        PhaseCase{"PingStretch", "QX230", true, {}, {"--box-ip", "10.77.0.9", "detect"}, "initiating HTTP mode", false},
        PhaseCase{"Attach", "QX110", false, {"--no-nop"}, {"detect"},
                  "attached box, waiting for 2nd acknowledge", false},
        PhaseCase{"Upload", "QX110", false, {}, {"--yes", "flash", "@IMAGE"}, "UPLOAD", true},
        PhaseCase{"Download", "QX110", false, {"--download-block-ms", "3"}, {"backup", "@DIR/box.bin"}, "DOWNLOAD",
                  true},
        PhaseCase{"Erase", "QX110", false, {"--erase-block-ms", "300"}, {"--yes", "erase"}, "FLASHERASE", true}),
    [](const testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

} // namespace
