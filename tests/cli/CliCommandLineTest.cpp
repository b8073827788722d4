// zentaro-cli's command line: what it accepts, what it refuses (exit 2) and
// what --help says, without any box.
#include "CliHarness.h"
#include "CliOptions.h"
#include "locale/Catalogue.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

using namespace zt;
using namespace zt::cli;
using namespace zt::test;

namespace {

// A command line that must parse, with a function that looks only at the options this line is
// about.
struct GoodLine {
    // The arguments alone, without the program's name in front.
    QStringList args;
    // Called only after parsing succeeded, so it may rely on the options being filled.
    std::function<void(const CliOptions&)> check;
};

TEST(CliParse, AcceptsEveryOptionInBothForms)
{
    const GoodLine lines[] = {
        {{"--port", "/dev/ttyUSB0", "detect"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.command, Command::Detect);
             EXPECT_EQ(o.port.value_or(""), "/dev/ttyUSB0");
         }},
        {{"--port=rel/tty", "ports"},
         [](const CliOptions& o) { EXPECT_EQ(o.port.value_or(""), QDir::current().absoluteFilePath("rel/tty")); }},
        {{"--net", "--pc-ip", "192.168.1.2", "--box-ip=192.168.1.12", "ping"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.useNet, std::optional<bool>(true));
             EXPECT_EQ(o.pcIp.value_or(""), "192.168.1.2");
             EXPECT_EQ(o.boxIp.value_or(""), "192.168.1.12");
             EXPECT_EQ(o.command, Command::Ping);
         }},
        {{"--no-net", "erase"}, [](const CliOptions& o) { EXPECT_EQ(o.useNet, std::optional<bool>(false)); }},
        {{"--lang", "ger", "detect"}, [](const CliOptions& o) { EXPECT_EQ(o.language, std::optional<int>(LangGER)); }},
        {{"--lang=POR", "detect"}, [](const CliOptions& o) { EXPECT_EQ(o.language, std::optional<int>(LangPOR)); }},
        {{"--debug", "3", "--yes", "--final-erase", "no", "flash", "a.img"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.debugLevel, 3);
             EXPECT_TRUE(o.yes);
             EXPECT_EQ(o.finalErase, std::optional<bool>(false));
             EXPECT_EQ(o.command, Command::Flash);
             EXPECT_EQ(o.argument, "a.img");
         }},
        {{"--final-erase=yes", "--recover-bad-sectors", "--timeout", "0", "--json", "--log", "x.log", "backup", "b.bin"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.finalErase, std::optional<bool>(true));
             EXPECT_TRUE(o.recoverBadSectors);
             EXPECT_EQ(o.timeoutS, std::optional<int>(0));
             EXPECT_TRUE(o.json);
             EXPECT_EQ(o.logFile, "x.log");
             EXPECT_EQ(o.command, Command::Backup);
             EXPECT_EQ(o.argument, "b.bin");
         }},
        {{"restore-2nd-stage", "--timeout=30"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.command, Command::Restore2ndStage);
             EXPECT_EQ(o.timeoutS, std::optional<int>(30));
             EXPECT_EQ(o.jobTimeoutS, std::nullopt);
         }},
        {{"--job-timeout", "600", "erase"}, [](const CliOptions& o) { EXPECT_EQ(o.jobTimeoutS, std::optional<int>(600)); }},
        {{"--job-timeout=0", "ping"}, [](const CliOptions& o) { EXPECT_EQ(o.jobTimeoutS, std::optional<int>(0)); }},
        {{"flash", "--", "-odd-name.img"}, [](const CliOptions& o) { EXPECT_EQ(o.argument, "-odd-name.img"); }},
        {{"verify", "a.img", "--full"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.command, Command::Verify);
             EXPECT_EQ(o.argument, "a.img");
             EXPECT_TRUE(o.full);
         }},
        {{"verify", "a.img"}, [](const CliOptions& o) { EXPECT_FALSE(o.full); }},
        {{"flash", "a.img", "--backup-first", "before.bin"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.argument, "a.img");
             EXPECT_EQ(o.backupFirst, "before.bin");
         }},
        {{"--backup-first=b.bin", "flash", "a.img"}, [](const CliOptions& o) { EXPECT_EQ(o.backupFirst, "b.bin"); }},
        {{"flash", "a.img", "--changed-only"}, [](const CliOptions& o) { EXPECT_TRUE(o.changedOnly); }},
        {{"flash", "a.img"}, [](const CliOptions& o) { EXPECT_FALSE(o.changedOnly); }},
        // Accepted, to say once the box is known that it does not apply.
        {{"--changed-only", "restore-2nd-stage"}, [](const CliOptions& o) { EXPECT_TRUE(o.changedOnly); }},
        {{"flash", "a.img"}, [](const CliOptions& o) { EXPECT_TRUE(o.backupFirst.isEmpty()); }},
        {{"--help"}, [](const CliOptions& o) { EXPECT_TRUE(o.help); }},
    };
    for (const GoodLine& line : lines) {
        SCOPED_TRACE(line.args.join(' ').toStdString());
        CliOptions o;
        QString error;
        ASSERT_TRUE(ParseCommandLine(line.args, &o, &error)) << error.toStdString();
        line.check(o);
    }
}

TEST(CliParse, RefusesWrongLinesSayingWhat)
{
    const std::pair<QStringList, const char*> lines[] = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown command"},
        {{"flash"}, "IMAGE"},
        {{"backup"}, "FILE"},
        {{"detect", "extra"}, "unexpected argument"},
        {{"--bogus", "detect"}, "unknown option --bogus"},
        {{"--lang", "XYZ", "detect"}, "ENG, GER, NOR, TUR, SPA, POR"},
        {{"--debug", "9", "detect"}, "--debug"},
        {{"--timeout", "-1", "detect"}, "--timeout"},
        {{"--timeout", "soon", "detect"}, "--timeout"},
        {{"--final-erase", "maybe", "flash", "a.img"}, "yes or no"},
        {{"--pc-ip", "1.2.3", "detect"}, "--pc-ip"},
        {{"--box-ip", "300.1.1.1", "detect"}, "--box-ip"},
        {{"--port"}, "--port"},
        {{"--yes=no", "erase"}, "--yes takes no value"},
        {{"--job-timeout", "-5", "erase"}, "--job-timeout"},
        {{"--job-timeout", "later", "erase"}, "--job-timeout"},
        {{"--net", "--no-net", "detect"}, "--net and --no-net"},
        {{"--no-net", "ping", "--net"}, "--net and --no-net"},
        {{"verify"}, "verify needs an IMAGE"},
        {{"--full", "flash", "a.img"}, "--full is for verify only"},
        {{"--full=yes", "verify", "a.img"}, "--full takes no value"},
        {{"--count", "3", "flash", "a.img"}, "--count is for --continuous only"},
        {{"--continuous", "--count", "0", "flash", "a.img"}, "--count needs a number"},
        {{"--continuous", "backup", "b.bin"}, "--continuous is not for backup"},
        {{"--continuous", "--backup-first", "b.bin", "flash", "a.img"}, "--backup-first writes one file per slot"},
        {{"--port", "a b=/dev/x", "detect"}, "a slot's name is"},
        {{"--port", "3=", "detect"}, "needs a device path after the slot's name"},
        {{"--station", "/nonexistent/station.ini"}, "no such file"},
        {{"flash", "a.img", "--backup-first"}, "--backup-first needs a FILE"},
        {{"--backup-first=", "flash", "a.img"}, "--backup-first needs a FILE"},
        {{"--backup-first", "b.bin", "backup", "c.bin"}, "--backup-first is for flash only"},
        {{"--backup-first", "b.bin", "erase"}, "--backup-first is for flash only"},
        {{"--backup-first", "b.bin", "--dry-run", "flash", "a.img"}, "--dry-run writes nothing"},
        {{"--changed-only", "verify", "a.img"}, "--changed-only is for flash only"},
        {{"--changed-only", "erase"}, "--changed-only is for flash only"},
        {{"--changed-only=yes", "flash", "a.img"}, "--changed-only takes no value"},
        {{"--changed-only", "--dry-run", "flash", "a.img"}, "--dry-run asks nothing"},
    };
    for (const auto& [args, needle] : lines) {
        SCOPED_TRACE(args.join(' ').toStdString());
        CliOptions o;
        QString error;
        EXPECT_FALSE(ParseCommandLine(args, &o, &error));
        EXPECT_TRUE(error.contains(QString::fromLatin1(needle))) << error.toStdString();
    }
}

// A command that takes one box only (refused with two --port) says so in
// its entry of --help and of the manual page.
TEST(CliParse, EveryCommandRunsOnSeveralBoxes)
{
    // verify and the dry run took one box once; now every command runs on
    // several slots, and neither --help nor the manual says otherwise.
    const QStringList commands[] = {{"detect"}, {"flash", "a.img"}, {"restore-2nd-stage"}, {"backup", "b.bin"},
                                    {"erase"},  {"ping"},           {"verify", "a.img"},   {"--dry-run", "flash", "a.img"},
                                    {"--dry-run", "erase"}};
    for (const QStringList& command : commands) {
        SCOPED_TRACE(command.join(' ').toStdString());
        CliOptions o;
        QString error;
        EXPECT_TRUE(ParseCommandLine(QStringList{"--port", "/dev/a", "--port", "/dev/b", "--yes"} + command, &o, &error))
            << error.toStdString();
        EXPECT_EQ(o.ports.size(), 2);
    }
    QFile page(SourceDir() + QStringLiteral("/packaging/man/zentaro-cli.1.in"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString manual = QString::fromUtf8(page.readAll()).simplified();
    EXPECT_FALSE(manual.contains(QStringLiteral("takes one box")));
    EXPECT_FALSE(HelpText().simplified().contains(QStringLiteral("takes one box")));
}

// The program itself: exit 2 and a hint for every wrong line.
TEST(CliProgram, WrongCommandLinesExitTwo)
{
    QTemporaryDir dir;
    // Only a name: the file is never created, so reading it as an image must fail.
    const QString missing = dir.filePath(QStringLiteral("missing.img"));
    // Beyond the parser's own refusals, these lines are well formed but name files that cannot be
    // used: a missing image, a directory given as the image, and a backup in a folder that does
    // not exist. They end with the same exit status 2.
    const std::pair<QStringList, const char*> lines[] = {
        {{}, "no command"},
        {{"--lang", "KLINGON", "detect"}, "--lang"},
        {{"--port", "/dev/null", "--net", "--no-net", "detect"}, "--net and --no-net"},
        {{"--port", "/dev/null", "--no-net", "--yes", "flash", missing}, "cannot read the image"},
        {{"--port", "/dev/null", "--no-net", "verify", missing}, "cannot read the image"},
        {{"--port", "/dev/null", "--no-net", "verify", dir.path()}, "cannot read the image"},
        {{"--port", "/dev/null", "backup", dir.filePath(QStringLiteral("no/such/folder/b.bin"))}, "does not exist"},
    };
    for (const auto& [args, needle] : lines) {
        CliProcess cli;
        EXPECT_EQ(cli.run(args, 30000), 2) << cli.describe();
        EXPECT_TRUE(cli.err().contains(QString::fromLatin1(needle))) << cli.describe();
    }
}

// Without a terminal nobody can confirm a job that changes the flash: it is
// refused before the port is opened, naming the option that answers.
TEST(CliProgram, RefusesDestructiveJobsWithoutTerminalOrYes)
{
    QTemporaryDir dir;
    const QString image = WriteFile(dir.filePath(QStringLiteral("a.img")), CliImageBytes(4096));
    const std::pair<QStringList, const char*> lines[] = {
        {{"erase"}, "give --yes"},
        {{"restore-2nd-stage"}, "give --yes"},
        {{"flash", image}, "give --yes (or --final-erase yes|no)"},
        {{"--recover-bad-sectors", "detect"}, "give --yes"},
    };
    for (const auto& [args, needle] : lines) {
        CliProcess cli;
        EXPECT_EQ(cli.run(QStringList{"--port", dir.filePath("not-opened"), "--json"} + args, 30000), 2)
            << cli.describe();
        EXPECT_TRUE(cli.err().contains(QString::fromLatin1(needle))) << cli.describe();
        const std::vector<QJsonObject> events = cli.jsonLines();
        ASSERT_EQ(events.size(), 1u) << cli.describe();
        EXPECT_EQ(events[0].value("event").toString(), "result");
        EXPECT_EQ(events[0].value("status").toInt(), 2);
        // Not even a port was tried.
        EXPECT_FALSE(cli.err().contains("Unable to open the serial port")) << cli.describe();
    }
}

TEST(CliProgram, HelpListsEveryCommandAndOption)
{
    CliProcess cli;
    ASSERT_EQ(cli.run({QStringLiteral("--help")}), 0) << cli.describe();
    const QString help = cli.out();
    for (const char* word : {"ports", "detect", "flash IMAGE", "restore-2nd-stage", "backup FILE", "erase", "ping", "verify IMAGE", "--full",
                             "--port PATH", "--net", "--no-net", "--pc-ip", "--box-ip", "--lang", "ENG, GER, NOR, TUR, SPA or POR",
                             "--debug N", "--yes", "--final-erase yes|no", "--recover-bad-sectors", "--timeout S", "--job-timeout S",
                             "--json", "--log FILE", "--backup-first FILE", "--changed-only", "--help", "--version", "130"})
        EXPECT_TRUE(help.contains(QString::fromLatin1(word))) << word << "\n" << help.toStdString();
}

TEST(CliProgram, VersionNamesTheProgram)
{
    CliProcess cli;
    ASSERT_EQ(cli.run({QStringLiteral("--version")}), 0) << cli.describe();
    // Only the beginning is compared, so a new version number does not break the test.
    EXPECT_TRUE(cli.out().startsWith(QStringLiteral("zentaro-cli "))) << cli.describe();
}

TEST(CliProgram, PortsListsWithoutABox)
{
    CliProcess cli;
    const int status = cli.run({QStringLiteral("--json"), QStringLiteral("ports")});
    // The result depends on the machine the test runs on, so two statuses are accepted. Both must
    // end with a result event; only status 0 must also bring the list.
    ASSERT_TRUE(status == 0 || status == 3) << cli.describe();
    const std::vector<QJsonObject> events = cli.jsonLines();
    // back() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("event").toString(), "result");
    if (status == 0) {
        // The list comes first and the result last, with nothing in between.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].value("event").toString(), "ports");
        EXPECT_TRUE(events[0].value("ports").isArray());
        // For people: the list and nothing else, one port a line.
        CliProcess plain;
        // The same command without --json, to compare the two forms of output.
        ASSERT_EQ(plain.run({QStringLiteral("ports")}), 0) << plain.describe();
        QStringList listed;
        for (const QJsonValue& port : events[0].value("ports").toArray())
            listed << port.toString();
        // Compares the whole output in order: a heading, a closing result line or a differently
        // sorted list would fail.
        EXPECT_EQ(plain.outLines(), listed) << plain.describe();
    }
}

} // namespace

namespace {

// A program for machines without a display: no widget or GUI library.
TEST(CliProgram, LinksNoWidgetOrGuiLibrary)
{
    QProcess ldd;
    // ldd also lists the libraries that other libraries pull in, so an indirect dependency on a
    // GUI library is found as well.
    ldd.start(QStringLiteral("ldd"), {CliPath()});
    // Also false when ldd could not be started, and the error text then says why.
    ASSERT_TRUE(ldd.waitForFinished(30000)) << ldd.errorString().toStdString();
    const QString libraries = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    // Shows that ldd really printed the list. With empty output, the two checks for absent
    // libraries below would pass without proving anything.
    ASSERT_TRUE(libraries.contains(QStringLiteral("libQt6Core"))) << libraries.toStdString();
    EXPECT_FALSE(libraries.contains(QStringLiteral("libQt6Widgets"))) << libraries.toStdString();
    EXPECT_FALSE(libraries.contains(QStringLiteral("libQt6Gui"))) << libraries.toStdString();
}

} // namespace
