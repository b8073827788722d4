// zentaro-cli --dry-run end to end: the box is connected and recognised, the
// job's figures are printed, and nothing that changes the box reaches it;
// a real flash afterwards uses exactly the printed ranges.
#include "CliHarness.h"

#include <QTemporaryDir>

using namespace zt::test;

namespace {

// The words after "dry run: <what> " of the output's line for <what>.
QStringList DryRunLine(CliProcess& cli, const QString& what)
{
    // The trailing space ends the label and the match is tied to the start of the line, so "erase"
    // does not pick up a "final erase" line. For "dry run: erase A size S" the result is the three
    // words A, size and S.
    const QString prefix = QStringLiteral("dry run: ") + what + u' ';
    // Standard output is searched before standard error and the first match wins, so callers need
    // not know which stream carries the line.
    for (const QString& line : cli.out().split(u'\n') + cli.err().split(u'\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).split(u' ', Qt::SkipEmptyParts);
    }
    // Empty when the line is missing, which is why callers check the size before they use at().
    return {};
}

// Reads hexadecimal with or without a leading 0x, and gives -1 for text that is no number, so that
// a broken word is not taken for address 0.
qint64 Hex(const QString& text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 16);
    return ok ? value : -1;
}


QString AllEvents(BoxSimProcess& sim) { return sim.events().join(u'\n'); }

// A dry run's result is no success of the job: a script that records a box
// as flashed on "succeeded" must not record this one.
void ExpectDryRunResult(CliProcess& cli, const QString& command, bool json)
{
    const QString line = QStringLiteral("result: %1 dry-run: nothing was written").arg(command);
    const QStringList human = (json ? cli.err() : cli.out()).split(u'\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(human.contains(line)) << cli.describe();
    EXPECT_FALSE(cli.out().contains(QStringLiteral("succeeded"))) << cli.describe();
    if (!json)
        return;
    const std::vector<QJsonObject> events = cli.jsonLines();
    ASSERT_FALSE(events.empty()) << cli.describe();
    const QJsonObject& result = events.back();
    EXPECT_EQ(result.value(QStringLiteral("event")).toString(), QStringLiteral("result")) << cli.describe();
    EXPECT_EQ(result.value(QStringLiteral("outcome")).toString(), QStringLiteral("dry-run")) << cli.describe();
    EXPECT_TRUE(result.value(QStringLiteral("dry_run")).isBool() && result.value(QStringLiteral("dry_run")).toBool())
        << cli.describe();
    EXPECT_EQ(result.value(QStringLiteral("status")).toInt(-1), 0) << cli.describe();
    EXPECT_EQ(result.value(QStringLiteral("command")).toString(), command) << cli.describe();
}

TEST(CliDryRun, FlashPrintsTheRangesThatTheRealFlashThenUses)
{
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(200000);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    const QByteArray before = box.flash();

    CliProcess dry;
    ASSERT_EQ(dry.run(box.linkArgs() + QStringList{QStringLiteral("--dry-run"), QStringLiteral("flash"), path}), 0)
        << dry.describe();
    EXPECT_TRUE(box.flash() == before) << "the dry run changed the box's flash";
    EXPECT_EQ(box.sim().changingEvents(), 0) << AllEvents(box.sim()).toStdString();

    const QStringList erase = DryRunLine(dry, QStringLiteral("erase"));
    const QStringList finalErase = DryRunLine(dry, QStringLiteral("final erase"));
    const QStringList upload = DryRunLine(dry, QStringLiteral("upload"));
    ASSERT_EQ(erase.size(), 3) << dry.describe();       // ADDR size SIZE
    ASSERT_EQ(finalErase.size(), 3) << dry.describe();  // an image without JFFS2 gets one
    ASSERT_EQ(upload.size(), 3) << dry.describe();      // FROM .. TO
    EXPECT_EQ(Hex(erase.at(2)), image.size());
    EXPECT_EQ(Hex(upload.at(2)) - Hex(upload.at(0)), image.size());
    EXPECT_EQ(DryRunLine(dry, QStringLiteral("transport")), QStringList{QStringLiteral("serial")} << QStringLiteral("line"));
    EXPECT_TRUE(dry.out().contains(QStringLiteral("question 63"))) << dry.describe();
    EXPECT_FALSE(DryRunLine(dry, QStringLiteral("checksum")).isEmpty()) << dry.describe();
    ExpectDryRunResult(dry, QStringLiteral("flash"), false);

    // The box's loader stays after a run: once the second run has opened
    // the port, the box is switched off and on, as a user does.
    CliProcess real;
    real.start(box.linkArgs() + QStringList{QStringLiteral("--final-erase"), QStringLiteral("yes"), QStringLiteral("flash"), path});
    ASSERT_TRUE(box.sim().waitForEventCount(QStringLiteral("port-opened"), 2, 10000)) << AllEvents(box.sim()).toStdString();
    box.sim().powerCycle();
    ASSERT_TRUE(real.wait(90000)) << real.describe();
    ASSERT_EQ(real.status(), 0)
        << real.describe();
    EXPECT_TRUE(box.flash().left(image.size()) == image);
    const QStringList erased = box.sim().eventsNamed(QStringLiteral("flash-erased"));
    ASSERT_EQ(erased.size(), 2) << AllEvents(box.sim()).toStdString();
    EXPECT_EQ(Hex(BoxSimProcess::field(erased.at(0), QStringLiteral("addr")).mid(2)), Hex(erase.at(0).mid(2)));
    EXPECT_EQ(BoxSimProcess::field(erased.at(0), QStringLiteral("len")).toLongLong(), Hex(erase.at(2)));
    EXPECT_EQ(Hex(BoxSimProcess::field(erased.at(1), QStringLiteral("addr")).mid(2)), Hex(finalErase.at(0).mid(2)));
    EXPECT_EQ(BoxSimProcess::field(erased.at(1), QStringLiteral("len")).toLongLong(), Hex(finalErase.at(2)));
    const QStringList written = box.sim().eventsNamed(QStringLiteral("flash-written"));
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(Hex(BoxSimProcess::field(written.at(0), QStringLiteral("src")).mid(2)), Hex(upload.at(0).mid(2)));
    EXPECT_EQ(Hex(BoxSimProcess::field(written.at(0), QStringLiteral("dest")).mid(2)), Hex(erase.at(0).mid(2)));
    QStringList uploads;
    for (const QString& line : box.sim().eventsNamed(QStringLiteral("request")))
        if (BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("UPLOAD"))
            uploads << BoxSimProcess::field(line, QStringLiteral("addr"));
    ASSERT_FALSE(uploads.isEmpty());
    EXPECT_EQ(Hex(uploads.first().mid(2)), Hex(upload.at(0).mid(2)));
}

TEST(CliDryRun, HttpFlashSendsNoHttpRequest)
{
    ZT_CLI_BOX(box, "QX230", false, {QStringLiteral("--http-flash-ms"), QStringLiteral("60")});
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.nfi")), CliImageBytes(300000));
    const QByteArray before = box.flash();
    CliProcess dry;
    ASSERT_EQ(dry.run(box.linkArgs() + QStringList{QStringLiteral("--json"), QStringLiteral("--dry-run"), QStringLiteral("flash"), path}), 0)
        << dry.describe();
    EXPECT_EQ(box.sim().changingEvents(), 0) << AllEvents(box.sim()).toStdString();
    EXPECT_TRUE(box.flash() == before);
    EXPECT_EQ(DryRunLine(dry, QStringLiteral("checksum")).value(0), QStringLiteral("CRC-32/BZIP2")) << dry.describe();
    ExpectDryRunResult(dry, QStringLiteral("flash"), true);
}

TEST(CliDryRun, EraseTouchesNothing)
{
    ZT_CLI_BOX(box, "QX110");
    const QByteArray before = box.flash();
    CliProcess dry;
    ASSERT_EQ(dry.run(box.linkArgs() + QStringList{QStringLiteral("--json"), QStringLiteral("--dry-run"), QStringLiteral("erase")}), 0)
        << dry.describe();
    ExpectDryRunResult(dry, QStringLiteral("erase"), true);
    EXPECT_TRUE(box.flash() == before) << "the dry run changed the box's flash";
    EXPECT_EQ(box.sim().changingEvents(), 0) << AllEvents(box.sim()).toStdString();
    const QStringList erase = DryRunLine(dry, QStringLiteral("erase"));
    ASSERT_EQ(erase.size(), 3) << dry.describe();
    EXPECT_EQ(Hex(erase.at(2)), 0x7C0000); // the firmware area
    EXPECT_FALSE(DryRunLine(dry, QStringLiteral("lock bits:")).isEmpty()) << dry.describe();
}

TEST(CliDryRun, RefusedWithSeveralBoxes)
{
    // No simulator is started: two ports together with --dry-run have to be refused with status 2,
    // and neither of these devices could answer as a box.
    CliProcess cli;
    EXPECT_EQ(cli.run({QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("--port"),
                       QStringLiteral("/dev/zero"), QStringLiteral("--dry-run"), QStringLiteral("erase")}),
              2)
        << cli.describe();
}

} // namespace
