// zentaro-cli end to end: the real program against the simulated box, over a
// pseudo-terminal and, for the network cases, a veth pair between two
// namespaces (root; skipped, saying why, without it).
#include "CliHarness.h"
#include "UdpPortHolder.h"
#include "PrivateBus.h"
#include "PtyPair.h"
#include "locale/Catalogue.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <fcntl.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

namespace {

// Counted from the start of the flash, 8126464 bytes. What lies above it is the boot monitor,
// which an erase has to leave alone.
constexpr int FirmwareArea = 0x7C0000; // QX110: the backup's and erase's range

// Answers the program's questions in advance, for runs that have no terminal to ask on.
QString Yes() { return QStringLiteral("--yes"); }

// Returns the first event of that name, or null. The pointer leads into the caller's vector, so
// that vector has to be a named variable that outlives the pointer and is not changed meanwhile;
// callers assert that it is not null before they use it.
const QJsonObject* FindEvent(const std::vector<QJsonObject>& events, const QString& name)
{
    for (const QJsonObject& e : events)
        if (e.value(QStringLiteral("event")).toString() == name)
            return &e;
    return nullptr;
}

// ---------------------------------------------------------------------------
// detect: a model of each family becomes ready and is reported

struct DetectCase {
    // Serves twice: it chooses the simulated box and is the name the program has to report for it.
    const char* model;
    bool network;
    // The expected "mode" of the box event; it depends on both the model and the network, as the
    // QX230 gives "http-serial" or "http-network".
    const char* mode;
};

// GoogleTest finds this through the parameter's namespace and uses it to describe a failing case,
// so it has to stay in the same namespace as the struct.
void PrintTo(const DetectCase& c, std::ostream* os)
{
    *os << c.model << (c.network ? " with the network" : " on the serial line");
}

// Empty on purpose: the cases need nothing but their parameter, and each test builds its own box.
class CliDetect : public testing::TestWithParam<DetectCase> {};

TEST_P(CliDetect, ReportsModelAndModeAndExitsZero)
{
    const DetectCase c = GetParam();
    ZT_CLI_BOX(box, c.model, c.network, {QStringLiteral("--http-flash-ms"), QStringLiteral("60")});
    CliProcess cli;
    // With --json, standard output carries only the events and the text for people moves to
    // standard error; both halves are checked below.
    const int status = cli.run(box.linkArgs() + QStringList{QStringLiteral("--json"), QStringLiteral("detect")});
    ASSERT_EQ(status, 0) << cli.describe();
    const std::vector<QJsonObject> events = cli.jsonLines();
    const QJsonObject* boxEvent = FindEvent(events, QStringLiteral("box"));
    ASSERT_NE(boxEvent, nullptr) << cli.describe();
    EXPECT_EQ(boxEvent->value(QStringLiteral("model")).toString(), QString::fromLatin1(c.model));
    EXPECT_EQ(boxEvent->value(QStringLiteral("mode")).toString(), QString::fromLatin1(c.mode));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value(QStringLiteral("event")).toString(), QStringLiteral("result"));
    // The default of -1 keeps a missing status from passing as the 0 of success.
    EXPECT_EQ(events.back().value(QStringLiteral("status")).toInt(-1), 0);
    EXPECT_EQ(events.back().value(QStringLiteral("model")).toString(), QString::fromLatin1(c.model));
    // The human output went to standard error.
    EXPECT_TRUE(cli.err().contains(QStringLiteral("box type: ") + QString::fromLatin1(c.model))) << cli.describe();
    // The port was let go at the end.
    EXPECT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000)) << box.sim().events().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Families, CliDetect,
                         testing::Values(DetectCase{"QX110", false, "serial"}, DetectCase{"QX110", true, "network"},
                                         DetectCase{"QX220", false, "serial"},
                                         DetectCase{"QX230", false, "http-serial"},
                                         DetectCase{"QX230", true, "http-network"}));

// The defaults come from the window's stored settings, which stay untouched.
TEST(CliSettings, DefaultsFromTheStoredSettingsWhichAreNeverWritten)
{
    ZT_CLI_BOX(box, "QX110");
    QString file;
    {
        // The block ends the settings object before the program starts, and sync() has put the
        // values on disk by then, so that the other process reads them and the bytes taken
        // afterwards are the final ones.
        QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
        s.setValue(QStringLiteral("ComPort"), box.sim().ptyPath());
        s.setValue(QStringLiteral("UseNetwork"), QStringLiteral("False"));
        s.setValue(QStringLiteral("PCIP"), QStringLiteral("10.9.8.7"));
        s.setValue(QStringLiteral("BoxIP"), QStringLiteral("10.9.8.17"));
        s.setValue(QStringLiteral("Language"), QStringLiteral("GER"));
        s.sync();
        file = s.fileName();
    }
    const QByteArray before = ReadAll(file);
    ASSERT_FALSE(before.isEmpty());
    // The time is kept beside the bytes because a rewrite with equal contents would leave the
    // bytes the same.
    const QDateTime modified = QFileInfo(file).lastModified();

    CliProcess cli;
    // No link arguments are passed, so the port, the choice of the serial line and the language
    // can only come from the stored settings.
    ASSERT_EQ(cli.run({QStringLiteral("detect")}), 0) << cli.describe();
    // The stored language: the German catalogue texts.
    BuildLocales();
    // The language is a global of the test process. It is switched just for this lookup and set
    // back to English at once, so that later tests in the same process are not affected.
    LanguageIndex = LangGER;
    // The catalogue text has line breaks while the program prints it on one line, so the breaks
    // become spaces and runs of spaces shrink to one before the comparison.
    const QString waiting = Translate(7, QString()).replace(QStringLiteral("\r\n"), QStringLiteral(" ")).simplified();
    LanguageIndex = LangENG;
    // An empty text is contained in every string, so without this check a missing catalogue entry
    // would let the next one pass.
    ASSERT_FALSE(waiting.isEmpty());
    EXPECT_TRUE(cli.out().contains(waiting)) << waiting.toStdString() << "\n" << cli.describe();
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(QFileInfo(file).lastModified(), modified);
}

// ---------------------------------------------------------------------------
// flash: the box's flash ends up equal to the image

struct FlashCase {
    // The struct is shared with the checksum suite at the end, so a changed field or meaning
    // affects both.
    const char* model;
    bool network;
    const char* transport; // what the box saw the image come over
};

void PrintTo(const FlashCase& c, std::ostream* os)
{
    *os << c.model << " over " << c.transport;
}

class CliFlash : public testing::TestWithParam<FlashCase> {};

TEST_P(CliFlash, LeavesTheImageInTheFlashWithStepLinesAndAResult)
{
    const FlashCase c = GetParam();
    ZT_CLI_BOX(box, c.model, c.network, {QStringLiteral("--http-flash-ms"), QStringLiteral("60")});
    QTemporaryDir dir;
    // This choice decides the image's size and file name here and, further down, which checks
    // apply: the QX230 takes its image over HTTP, the other model by upload requests.
    const bool http = QString::fromLatin1(c.model) == QLatin1String("QX230");
    const QByteArray image = CliImageBytes(http ? 300000 : 200000);
    const QString path = WriteFile(dir.filePath(http ? QStringLiteral("image.nfi") : QStringLiteral("image.img")), image);

    CliProcess cli;
    // Answering the final erase with no keeps the run from stopping at a question, as there is no
    // terminal to answer it.
    const int status = cli.run(box.linkArgs() + QStringList{QStringLiteral("--final-erase"), QStringLiteral("no"),
                                                            QStringLiteral("flash"), path});
    ASSERT_EQ(status, 0) << cli.describe();

    const QByteArray flash = box.flash();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(flash.left(image.size()) == image) << "the box's flash differs from the image";
    if (http) {
        // Over HTTP the flash ends up exactly as long as the image. The other model's flash is
        // larger, and what lies behind the image is not compared there.
        EXPECT_EQ(flash.size(), image.size());
    }

    // Standard output is no terminal: one line per step, the result last.
    const QStringList lines = cli.outLines();
    // The list's contains() compares whole lines, so a step with something added before or after
    // it would not match.
    EXPECT_TRUE(lines.contains(QStringLiteral("Uploading file to box..."))) << cli.describe();
    EXPECT_TRUE(lines.contains(QStringLiteral("box is flashing from its memory..."))) << cli.describe();
    if (!http) {
        EXPECT_TRUE(lines.contains(QStringLiteral("OK, flash-copy succeeded"))) << cli.describe();
    }
    EXPECT_FALSE(cli.out().contains(u'\r')) << "no redrawn line without a terminal";
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), QStringLiteral("result: flash succeeded"));
    // The log, time-stamped as in the window, on standard error.
    EXPECT_TRUE(cli.err().contains(QRegularExpression(QStringLiteral("\\d\\d:\\d\\d:\\d\\d Uploading file to box..."))))
        << cli.describe();

    // The image came over the transport the case is about.
    if (http) {
        // waitForEvent fills this with the event's line, from which the transport field is then
        // read.
        QString body;
        ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("http-body"), 5000, &body));
        EXPECT_EQ(BoxSimProcess::field(body, QStringLiteral("transport")), QString::fromLatin1(c.transport));
    } else {
        // Without this flag a run that sent no upload request would pass, since the loop would
        // then compare nothing. The first upload settles the route and ends the loop.
        bool uploadSeen = false;
        for (const QString& line : box.sim().eventsNamed(QStringLiteral("request"))) {
            if (BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("UPLOAD")) {
                uploadSeen = true;
                EXPECT_EQ(BoxSimProcess::field(line, QStringLiteral("transport")), QString::fromLatin1(c.transport));
                break;
            }
        }
        EXPECT_TRUE(uploadSeen) << box.sim().events().join('\n').toStdString();
    }
}

// The two models are each taken over both of their routes: upload requests by udp or the serial
// line, HTTP by tcp or the serial line.
INSTANTIATE_TEST_SUITE_P(Routes, CliFlash,
                         testing::Values(FlashCase{"QX110", true, "udp"}, FlashCase{"QX110", false, "serial"},
                                         FlashCase{"QX230", true, "tcp"}, FlashCase{"QX230", false, "serial"}));

// --json: one object per line, carrying the events.
TEST(CliJson, FlashReportsEveryEventAsAJsonLine)
{
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(150000));
    CliProcess cli;
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--json"), Yes(), QStringLiteral("flash"), path}), 0)
        << cli.describe();
    const std::vector<QJsonObject> events = cli.jsonLines();

    const QJsonObject* boxEvent = FindEvent(events, QStringLiteral("box"));
    ASSERT_NE(boxEvent, nullptr) << cli.describe();
    EXPECT_EQ(boxEvent->value(QStringLiteral("model")).toString(), QStringLiteral("QX110"));
    EXPECT_EQ(boxEvent->value(QStringLiteral("mode")).toString(), QStringLiteral("serial"));

    QStringList steps;
    bool uploadProgress = false;
    bool flashedBox = false;
    for (const QJsonObject& e : events) {
        const QString name = e.value(QStringLiteral("event")).toString();
        if (name == QLatin1String("step"))
            steps << e.value(QStringLiteral("text")).toString();
        if (name == QLatin1String("progress")) {
            EXPECT_TRUE(e.contains(QStringLiteral("position")) && e.contains(QStringLiteral("maximum"))
                        && e.contains(QStringLiteral("rate")));
            EXPECT_LE(e.value(QStringLiteral("position")).toInt(), e.value(QStringLiteral("maximum")).toInt());
            if (e.value(QStringLiteral("text")).toString() == QLatin1String("Uploading file to box...")
                && e.value(QStringLiteral("maximum")).toInt() == 150000)
                uploadProgress = true;
        }
        if (name == QLatin1String("message") && e.value(QStringLiteral("kind")).toString() == QLatin1String("information")
            && WithoutSummary(e.value(QStringLiteral("text")).toString()) == QLatin1String("Box was flashed successfully"))
            flashedBox = true;
    }
    EXPECT_TRUE(steps.contains(QStringLiteral("Uploading file to box..."))) << steps.join('|').toStdString();
    EXPECT_TRUE(steps.contains(QStringLiteral("OK, flash-copy succeeded"))) << steps.join('|').toStdString();
    EXPECT_TRUE(uploadProgress) << cli.describe();
    EXPECT_TRUE(flashedBox) << cli.describe();
    ASSERT_FALSE(events.empty());
    const QJsonObject& last = events.back();
    EXPECT_EQ(last.value(QStringLiteral("event")).toString(), QStringLiteral("result"));
    EXPECT_EQ(last.value(QStringLiteral("outcome")).toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(last.value(QStringLiteral("status")).toInt(-1), 0);
    // People read the same on standard error.
    EXPECT_TRUE(cli.err().contains(QStringLiteral("result: flash succeeded"))) << cli.describe();
}

// The result is the last JSON line, also after jobs whose Disconnect moves
// the progress bar long after its last event.
TEST(CliJson, ResultIsTheLastLine)
{
    for (const QStringList& command : {QStringList{QStringLiteral("ping")}, QStringList{QStringLiteral("detect")}}) {
        // Names the command in failure messages, which otherwise would not tell the two rounds
        // apart.
        SCOPED_TRACE(command.join(u' ').toStdString());
        // A box of its own for each: the last one stays in its loader.
        ZT_CLI_BOX(box, "QX110");
        CliProcess cli;
        ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--json")} + command), 0) << cli.describe();
        const std::vector<QJsonObject> events = cli.jsonLines();
        ASSERT_FALSE(events.empty()) << cli.describe();
        EXPECT_EQ(events.back().value(QStringLiteral("event")).toString(), QStringLiteral("result")) << cli.describe();
        // Looking at the last line alone would miss an earlier, second result. Each comparison
        // adds 1 when true, so the sum is the number of result events.
        int results = 0;
        for (const QJsonObject& e : events)
            results += e.value(QStringLiteral("event")).toString() == QLatin1String("result");
        EXPECT_EQ(results, 1) << cli.describe();
    }
}

// An image whose name is not valid UTF-8 is flashed like any other.
TEST(CliFlashName, NotValidUtf8)
{
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(70000, 5);
    // "im\xe9g.img": Latin-1 e-acute, a byte UTF-8 has no character for.
    const QByteArray name = QFile::encodeName(dir.path()) + "/im\xe9g.img";
    {
        // The file is made with the system call because the name has to reach the file system as
        // these exact bytes. O_EXCL makes the call fail if the name already exists.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        // A short write fails the test here, so the comparison with the flash later rests on a
        // complete file.
        ASSERT_EQ(::write(fd, image.constData(), size_t(image.size())), ssize_t(image.size()));
        ::close(fd);
    }
    CliProcess cli;
    // The shell makes the name's bytes from its octal escape.
    cli.program = QStringLiteral("/bin/sh");
    // sh -c takes the next argument as $0, here the program, and the rest as $@. Octal 351 is 233,
    // or 0xE9, so printf yields the byte that an argument passed as a QString could not carry.
    // exec replaces the shell, so the exit status and signals are the program's own.
    const QString script = QStringLiteral("exec \"$0\" \"$@\" \"$(printf '%1/im\\351g.img')\"").arg(dir.path());
    // The list has to end with "flash", because the script appends the image's name after the last
    // argument.
    EXPECT_EQ(cli.run(QStringList{QStringLiteral("-c"), script, CliPath()} + box.linkArgs()
                      + QStringList{Yes(), QStringLiteral("--final-erase"), QStringLiteral("no"), QStringLiteral("flash")}),
              0)
        << cli.describe();
    EXPECT_TRUE(box.flash().left(image.size()) == image) << "the box does not hold the image";
    EXPECT_EQ(cli.outLines().value(cli.outLines().size() - 1), QStringLiteral("result: flash succeeded")) << cli.describe();
}

// --job-timeout: a box that takes a serial HTTP flash and then says nothing
// for ten minutes does not report in time; the job is aborted as Connect
// aborts it, with the reason and exit status 1, and the port is let go.
TEST(CliJobTimeout, AbortsAJobThatDoesNotEnd)
{
    ZT_CLI_BOX(box, "QX230", false, {QStringLiteral("--http-flash-ms"), QStringLiteral("60"),
                                    QStringLiteral("--http-report-delay"), QStringLiteral("600000")});
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.nfi")), CliImageBytes(60000));
    CliProcess cli;
    EXPECT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--job-timeout"), QStringLiteral("8"), Yes(),
                                                   QStringLiteral("--json"), QStringLiteral("flash"), path}),
              1)
        << cli.describe();
    const QString reason = QStringLiteral("the job did not end within 8 s (--job-timeout) and was aborted");
    EXPECT_TRUE(cli.err().contains(QStringLiteral("result: flash failed: ") + reason)) << cli.describe();
    const std::vector<QJsonObject> events = cli.jsonLines();
    ASSERT_FALSE(events.empty()) << cli.describe();
    EXPECT_EQ(events.back().value(QStringLiteral("detail")).toString(), reason) << cli.describe();
    EXPECT_EQ(events.back().value(QStringLiteral("status")).toInt(), 1);
    EXPECT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000));
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-written")), 0);
}

// ---------------------------------------------------------------------------
// backup, erase, ping

TEST(CliJobs, BackupEqualsTheFirmwareArea)
{
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("box.bin"));
    CliProcess cli;
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("backup"), file}), 0) << cli.describe();
    const QByteArray backup = ReadAll(file);
    // The size is asserted first, so that a short file is reported by its length. The contents are
    // then compared inside EXPECT_TRUE, which keeps megabytes of bytes out of a failure message.
    ASSERT_EQ(backup.size(), FirmwareArea);
    EXPECT_TRUE(backup == box.flash().left(FirmwareArea)) << "the backup differs from the box's firmware area";
    // With no output at all the index is -1, for which value() gives an empty string, so the
    // comparison fails instead of reading outside the list.
    EXPECT_EQ(cli.outLines().value(cli.outLines().size() - 1), QStringLiteral("result: backup succeeded"));
}

TEST(CliJobs, EraseClearsTheFirmwareAreaOnly)
{
    ZT_CLI_BOX(box, "QX110");
    const QByteArray before = box.flash();
    // If the flash ended at the firmware area, both sides of the boot monitor comparison below
    // would be empty and it would prove nothing.
    ASSERT_GT(before.size(), FirmwareArea);
    // An area that already held only 0xFF would look erased even if the job did nothing.
    ASSERT_NE(before.left(FirmwareArea), QByteArray(FirmwareArea, char(0xFF)));
    CliProcess cli;
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{Yes(), QStringLiteral("erase")}), 0) << cli.describe();
    const QByteArray after = box.flash();
    // Erased flash reads as 0xFF, so the area has to equal that many such bytes.
    EXPECT_TRUE(after.left(FirmwareArea) == QByteArray(FirmwareArea, char(0xFF)));
    EXPECT_TRUE(after.mid(FirmwareArea) == before.mid(FirmwareArea)) << "the boot monitor was touched";
    EXPECT_TRUE(cli.outLines().contains(QStringLiteral("OK, flash erased"))) << cli.describe();
}

TEST(CliJobs, PingAnswersOk)
{
    ZT_CLI_BOX(box, "QX110");
    CliProcess cli;
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("ping")}), 0) << cli.describe();
    // One NOP of the attach, one of the job.
    int nops = 0;
    for (const QString& line : box.sim().eventsNamed(QStringLiteral("request")))
        nops += BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("NOP");
    EXPECT_GE(nops, 2) << box.sim().events().join('\n').toStdString();
    EXPECT_EQ(cli.err().count(QStringLiteral("Ping result: OK, box is alive and speaking to us")), 2) << cli.describe();
}

// ---------------------------------------------------------------------------
// Exit statuses

TEST(CliExit, OneWhenTheJobFailsWithTheReason)
{
    ZT_CLI_BOX(box, "QX110", false, {QStringLiteral("--fail-erase")});
    CliProcess cli;
    EXPECT_EQ(cli.run(box.linkArgs() + QStringList{Yes(), QStringLiteral("erase")}), 1) << cli.describe();
    EXPECT_EQ(cli.outLines().value(cli.outLines().size() - 1),
              QStringLiteral("result: erase failed: ERROR, flash-erase failed "
                             "(the box's flash was changed: it needs a new flash)"))
        << cli.describe();
}

TEST(CliExit, ThreeWhenNoBoxBecomesReady)
{
    // The box is never switched on.
    ZT_CLI_BOX(box, "QX110", false, {}, 600000);
    CliProcess cli;
    EXPECT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--timeout"), QStringLiteral("2"), QStringLiteral("--lang"),
                                                   QStringLiteral("NOR"), QStringLiteral("detect")}),
              3)
        << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("no box became ready within 2 s"))) << cli.describe();
    // Running out of time has to release the port just as a finished job does.
    EXPECT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000));
    // It asked for the box in the language of --lang.
    BuildLocales();
    LanguageIndex = LangNOR;
    const QString waiting = Translate(7, QString()).replace(QStringLiteral("\r\n"), QStringLiteral(" ")).simplified();
    LanguageIndex = LangENG;
    ASSERT_FALSE(waiting.isEmpty());
    // Here the whole line has to match, unlike the German test, which looks for the text anywhere
    // in the output.
    EXPECT_TRUE(cli.outLines().contains(waiting)) << waiting.toStdString() << "\n" << cli.describe();
}

TEST(CliExit, ThreeWhenThePortGoesAwayWhileWaiting)
{
    ZT_CLI_BOX(box, "QX110", false, {}, 600000);
    CliProcess cli;
    cli.start(box.linkArgs() + QStringList{QStringLiteral("--timeout"), QStringLiteral("0"), QStringLiteral("detect")});
    // The port has to be open before the simulator stops. Otherwise the program would fail to open
    // it, which is a different path with a different message.
    ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("port-opened"), 30000)) << cli.describe();
    // The adapter is pulled: the pseudo-terminal's other side goes away.
    box.sim().stop();
    ASSERT_TRUE(cli.wait(30000)) << cli.describe();
    EXPECT_EQ(cli.status(), 3) << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("was lost"))) << cli.describe();
}

TEST(CliExit, ThreeAtOnceWithTheHolderWhenTheUdpPortIsHeld)
{
    ZT_CLI_BOX(box, "QX110", true, {});
    // Started from the tool's namespace, as the program is.
    UdpPortHolder holder(20824, "zt-port-thief");
    // The holder has to own the port before the program starts; if it failed to bind, the run
    // below would not meet the conflict being tested.
    ASSERT_TRUE(holder.ok()) << holder.error().toStdString();
    CliProcess cli;
    // Its own wait would last ten minutes; the bind failure ends it long
    // before the test's bound.
    EXPECT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--timeout"), QStringLiteral("600"), QStringLiteral("detect")},
                      90000),
              3)
        << cli.describe();
    // The reason names the port, the system's error text, and the holder's process number and
    // name, so a user can see what to close. The number changes with each run and comes from the
    // holder.
    const QString reason = QStringLiteral("Unable to bind UDP port, attach aborted! (UDP port 20824: Address already in use, "
                                          "held by process %1 (zt-port-thief))")
                               .arg(holder.pid());
    EXPECT_TRUE(cli.err().contains(reason)) << reason.toStdString() << "\n" << cli.describe();
    // Running out of time gives status 3 as well, so the absence of its message is what tells the
    // two apart.
    EXPECT_FALSE(cli.err().contains(QStringLiteral("no box became ready"))) << cli.describe();
    // contains() is used because the last line is expected to hold the reason among other words.
    EXPECT_TRUE(cli.outLines().value(cli.outLines().size() - 1).contains(reason)) << cli.describe();
    EXPECT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000));
}

TEST(CliExit, ThreeWhenThePortGoesAwayDuringTheJob)
{
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("box.bin"));
    CliProcess cli;
    // Started without waiting for the end, because the test has to act on the box while the job is
    // running.
    cli.start(box.linkArgs() + QStringList{QStringLiteral("backup"), file});
    // Once the download has begun the loss falls into the job and not into the attach, which is
    // what the "backup failed" result depends on.
    ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("download-start"), 60000)) << cli.describe();
    // The adapter is pulled while the flash comes in.
    box.sim().stop();
    ASSERT_TRUE(cli.wait(60000)) << cli.describe();
    EXPECT_EQ(cli.status(), 3) << cli.describe();
    const QString reason = QStringLiteral("ERROR: serial port %1 lost").arg(box.sim().ptyPath());
    EXPECT_EQ(cli.outLines().value(cli.outLines().size() - 1), QStringLiteral("result: backup failed: ") + reason)
        << cli.describe();
    // A backup cut short must not leave a file that could be mistaken for a complete one.
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST(CliExit, InterruptWhileWaitingForTheBoxGives130)
{
    ZT_CLI_BOX(box, "QX110", false, {}, 600000);
    CliProcess cli;
    cli.start(box.linkArgs() + QStringList{QStringLiteral("detect")});
    // The open port shows that the program is past its start and waiting for the box when the
    // signal comes.
    ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("port-opened"), 30000)) << cli.describe();
    cli.signal(SIGINT);
    ASSERT_TRUE(cli.wait(30000)) << cli.describe();
    // 130 is the shell's convention of 128 plus the signal's number, 2 for SIGINT.
    EXPECT_EQ(cli.status(), 130) << cli.describe();
    EXPECT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000));
}

TEST(CliExit, ThreeWhenThePortCannotBeOpened)
{
    QTemporaryDir dir;
    CliProcess cli;
    EXPECT_EQ(cli.run({QStringLiteral("--port"), dir.filePath(QStringLiteral("no-such-tty")), QStringLiteral("--no-net"),
                       QStringLiteral("detect")}),
              3)
        << cli.describe();
    EXPECT_TRUE(cli.out().contains(QStringLiteral("Unable to open the serial port, aborting"))) << cli.describe();
}

TEST(CliExit, FourWhenTheModelDoesNotOfferTheCommand)
{
    const struct {
        const char* model;
        QStringList command;
        const char* why;
    } cases[] = {
        {"QX230", {QStringLiteral("backup"), QStringLiteral("box.bin")}, "the QX230 does not offer backup"},
        {"QX110", {Yes(), QStringLiteral("restore-2nd-stage")}, "the QX110 does not offer restore-2nd-stage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ZT_CLI_BOX(box, c.model, false, {});
        QTemporaryDir dir;
        CliProcess cli;
        // The table is constant, so the command is copied before its file name is changed.
        QStringList command = c.command;
        // The backup's file name is moved into the temporary directory, so that a file created in
        // spite of the refusal would be found by the check for emptiness below.
        if (command.first() == QLatin1String("backup"))
            command.last() = dir.filePath(command.last());
        EXPECT_EQ(cli.run(box.linkArgs() + command), 4) << cli.describe();
        EXPECT_TRUE(cli.err().contains(QString::fromLatin1(c.why))) << cli.describe();
        // Hidden and system entries count too, so a temporary file under a dotted name would also
        // be noticed.
        EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-written")), 0);
    }
}

// The QX220's second-stage boot loader, from the image the program carries.
TEST(CliJobs, RestoreSecondStageWritesTheCarriedImage)
{
    ZT_CLI_BOX(box, "QX220");
    CliProcess cli;
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{Yes(), QStringLiteral("restore-2nd-stage")}), 0) << cli.describe();
    QString written;
    ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("flash-written"), 5000, &written));
    EXPECT_EQ(BoxSimProcess::field(written, QStringLiteral("outcome")), QStringLiteral("ok"));
    EXPECT_TRUE(cli.out().contains(QStringLiteral("This restores the 2nd stage bootloader only."))) << cli.describe();
    // A build with stand-in loaders has the image in its tree.
    const QByteArray carried = ReadAll(BuildDir() + QStringLiteral("/src/loader/images/second-stage.bin"));
    // When the file is not there, the length and contents cannot be compared; the checks of the
    // outcome and the printed text above hold either way.
    if (!carried.isEmpty()) {
        EXPECT_EQ(BoxSimProcess::field(written, QStringLiteral("len")).toLongLong(), carried.size());
        EXPECT_TRUE(box.flash().left(carried.size()) == carried);
    }
}

// Ctrl-C (and SIGTERM) is the Connect button: the job ends as an abort, the
// port is let go, nothing half-done is left behind.
struct SignalCase {
    const char* name;
    int signal;
    bool backup;          // else a flash
    // The name of a request's operation, such as "UPLOAD", compared with the "op" field of the
    // box's request events.
    const char* waitFor;  // the box's event after which the signal comes
};

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(CliSignal, AbortsWith130AndReleasesThePort)
{
    const SignalCase c = GetParam();
    // A slow box, so that the job is still running when the signal comes:
    // the serial line held to 115200 baud for the upload, a pause before
    // every block of the backup.
    const QStringList slow = c.backup ? QStringList{QStringLiteral("--download-block-ms"), QStringLiteral("3")}
                                      : QStringList{QStringLiteral("--pace")};
    ZT_CLI_BOX(box, "QX110", false, slow);
    const QByteArray flashBefore = box.flash();
    QTemporaryDir dir;
    const QString backup = dir.filePath(QStringLiteral("box.bin"));
    // Written for the backup cases as well, where it is the one file allowed to remain. At 115200
    // baud, with the usual ten bits per byte, 600000 bytes take about 52 s, which leaves ample
    // time for the signal to come during the upload.
    const QString image = WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(600000));
    CliProcess cli;
    cli.start(box.linkArgs() + (c.backup ? QStringList{QStringLiteral("backup"), backup}
                                         : QStringList{Yes(), QStringLiteral("flash"), image}));
    const QString job = QString::fromLatin1(c.waitFor);
    // Looks through all requests so far, so a request that arrived between two polls is still
    // found.
    const auto jobRequested = [&] {
        for (const QString& line : box.sim().eventsNamed(QStringLiteral("request")))
            if (BoxSimProcess::field(line, QStringLiteral("op")) == job)
                return true;
        return false;
    };
    // Waiting also ends when the program does, so an early failure does not cost the full 60 s.
    // The second call then tells which of the two ended the wait.
    const bool seen = WaitUntil([&] { return jobRequested() || !cli.running(); }, 60000) && jobRequested();
    ASSERT_TRUE(seen) << cli.describe() << box.sim().events().join('\n').toStdString();
    // A program that had already ended would give its own status and not that of the signal, so it
    // has to be alive at this point.
    ASSERT_TRUE(cli.running()) << cli.describe();
    cli.signal(c.signal);
    ASSERT_TRUE(cli.wait(30000)) << cli.describe();
    // Both signals give 130. SIGTERM does not get the 143 that 128 plus its number would make.
    EXPECT_EQ(cli.status(), 130) << cli.describe();
    EXPECT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000)) << box.sim().events().join('\n').toStdString();
    // The job was stopped where it stood, not run to its end.
    EXPECT_FALSE(cli.out().contains(QStringLiteral("succeeded"))) << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral(": aborting"))) << cli.describe();
    // section() keeps the first two parts between colons: "result: flash aborted: why" becomes
    // "result: flash aborted", so the wording of the reason does not matter here.
    EXPECT_EQ(cli.outLines().value(cli.outLines().size() - 1).section(u':', 0, 1),
              QStringLiteral("result: ") + (c.backup ? QStringLiteral("backup") : QStringLiteral("flash"))
                  + QStringLiteral(" aborted"));
    if (c.backup) {
        // The image is the test's own file. Hidden files are listed as well, so a partly written
        // backup under a temporary name would show.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{QStringLiteral("image.img")})
            << "a backup file was left behind";
    } else {
        // The signal comes during the upload, before the flash is erased, so the box has to keep
        // its old contents.
        EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-erased")), 0);
        EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-written")), 0);
        EXPECT_TRUE(box.flash() == flashBefore);
    }
}

// The last argument names each case after its field instead of a number. GoogleTest accepts only
// letters, digits and underscores in such names, so a new case has to keep to them.
INSTANTIATE_TEST_SUITE_P(Jobs, CliSignal,
                         testing::Values(SignalCase{"SigintDuringUpload", SIGINT, false, "UPLOAD"},
                                         SignalCase{"SigintDuringBackup", SIGINT, true, "DOWNLOAD"},
                                         SignalCase{"SigtermDuringBackup", SIGTERM, true, "DOWNLOAD"}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// On a terminal: the progress line redrawn in place, questions asked

TEST(CliTerminal, ProgressLineIsRedrawnInPlaceAndQuestionsAreAsked)
{
    ZT_CLI_BOX(box, "QX110");
    PtyPair terminal;
    ASSERT_TRUE(terminal.ok());
    // The terminal has to be read while the program runs: its buffer is limited, and once it was
    // full the program's writes would block.
    terminal.collectInBackground();
    const QByteArray before = box.flash();
    CliProcess cli;
    // Standard output and input are both the terminal, which turns on the redrawing and the
    // questions. Standard error stays with the harness, where the test reads the question.
    cli.stdoutFile = terminal.slavePath();
    cli.stdinFile = terminal.slavePath();
    cli.start(box.linkArgs() + QStringList{QStringLiteral("erase")});
    // The question of the erase, on the terminal; answered No.
    ASSERT_TRUE(WaitUntil([&] { return cli.err().contains(QStringLiteral("[y/N]")) || !cli.running(); }, 60000))
        << cli.describe();
    ASSERT_TRUE(cli.err().contains(QStringLiteral("Really erase entire flash without Bmon? [y/N]"))) << cli.describe();
    // The answer needs its line end, as the terminal hands input over by the line.
    ASSERT_TRUE(terminal.send("n\n"));
    ASSERT_TRUE(cli.wait(30000)) << cli.describe();
    // A No to the question ends with status 1, unlike an interrupt at the same place, which gives
    // 130.
    EXPECT_EQ(cli.status(), 1) << cli.describe();
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-erased")), 0);
    EXPECT_TRUE(box.flash() == before);

    // Taken after the program has ended, so that the last line, with the result, is included.
    const QByteArray shown = terminal.drain();
    // One line redrawn: carriage returns and line clears, and the loader's
    // upload with its percentage.
    EXPECT_TRUE(shown.contains("\r\033[K")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QByteArray("uploading flash-loader...  ")) && shown.contains("%")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("result: erase cancelled")) << shown.toStdString();
}

// Ctrl-C while the terminal asks: the question is answered No and the run
// ends as aborted.
TEST(CliTerminal, InterruptAtTheQuestionGives130)
{
    ZT_CLI_BOX(box, "QX110");
    PtyPair terminal;
    ASSERT_TRUE(terminal.ok());
    terminal.collectInBackground();
    CliProcess cli;
    cli.stdoutFile = terminal.slavePath();
    cli.stdinFile = terminal.slavePath();
    cli.start(box.linkArgs() + QStringList{QStringLiteral("erase")});
    ASSERT_TRUE(WaitUntil([&] { return cli.err().contains(QStringLiteral("[y/N]")) || !cli.running(); }, 60000))
        << cli.describe();
    // The wait above also ends when the program does; this makes sure that the question is still
    // open when the signal is sent.
    ASSERT_TRUE(cli.running()) << cli.describe();
    cli.signal(SIGINT);
    ASSERT_TRUE(cli.wait(30000)) << cli.describe();
    EXPECT_EQ(cli.status(), 130) << cli.describe();
    // No answer was ever typed, so the erase must not have begun.
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-erased")), 0);
    EXPECT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000));
}

// The machine is kept awake while the job runs, as by the window.
TEST(CliSleepLock, HeldWhileTheJobRunsAndReleasedAfter)
{
    PrivateBus bus;
    // Without a message bus the lock cannot be observed, so the test is skipped with the reason
    // and does not fail.
    if (!bus.ok())
        GTEST_SKIP() << "no private message bus: " << bus.error().toStdString();
    // Has to be on the bus before the program starts, because the program asks for the lock as its
    // job begins.
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.started()) << logind.error().toStdString();
    // Erasing takes a while: 62 blocks of 40 ms.
    ZT_CLI_BOX(box, "QX110", false, {QStringLiteral("--erase-block-ms"), QStringLiteral("40")});
    CliProcess cli;
    // Points the program's system bus to the private one, so the request goes to the fake and the
    // machine running the tests is not kept awake.
    cli.env << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + bus.address();
    cli.start(box.linkArgs() + QStringList{Yes(), QStringLiteral("erase")});
    // take() waits for the request, so the checks that follow happen while the erase is still
    // going on.
    const QString inhibit = logind.take(QStringLiteral("INHIBIT"), 60000);
    EXPECT_EQ(inhibit, QStringLiteral("INHIBIT n=1 what=sleep:idle who=Zentaro why=Erasing the box's flash mode=block"))
        << cli.describe();
    // The erase goes on for seconds after the lock was taken.
    ASSERT_TRUE(cli.running()) << cli.describe();
    // The erase lasts at least 62 times 40 ms, about 2.5 s, so the lock is looked at while it is
    // held: one open, none released.
    EXPECT_EQ(logind.status(), QStringLiteral("STATUS open=1 released=0 calls=1"));
    ASSERT_TRUE(cli.wait(60000)) << cli.describe();
    EXPECT_EQ(cli.status(), 0) << cli.describe();
    // The release is waited for because it reaches the fake separately from the program's end;
    // asking for the status at once could come too early.
    EXPECT_FALSE(logind.take(QStringLiteral("RELEASED n=1"), 5000).isEmpty());
    // Still one call in total: the run took a single lock and did not renew it.
    EXPECT_EQ(logind.status(), QStringLiteral("STATUS open=0 released=1 calls=1"));
}

// --log FILE: the log also goes to a file.
TEST(CliLog, LogFileHoldsTheTimedSteps)
{
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("zentaro.log"));
    CliProcess cli;
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--log"), log, QStringLiteral("ping")}), 0)
        << cli.describe();
    const QString text = QString::fromUtf8(ReadAll(log));
    EXPECT_TRUE(text.contains(QRegularExpression(
        QStringLiteral("\\d\\d:\\d\\d:\\d\\d Ping result: OK, box is alive and speaking to us"))))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("box type: QX110"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("result: ping succeeded"))) << text.toStdString();
}

} // namespace

namespace {

// The standard CRC-32 (reflected) and CRC-32/BZIP2 (MSB first), bit by bit.
quint32 ReferenceCrc(const QByteArray& data, bool bzip2)
{
    // Both variants start with all bits set and invert the result at the end, so empty data gives
    // 0. For the text "123456789" the usual check values are 0xCBF43926 and, for BZIP2,
    // 0xFC891918.
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : data) {
        // The step through quint8 matters where char is signed: 0xE9 would otherwise become
        // 0xFFFFFFE9 and disturb the upper 24 bits.
        const auto byte = quint32(quint8(ch));
        if (bzip2) {
            // Here the most significant bit goes first, so the byte enters at the top; each step
            // shifts left and applies the polynomial when a set bit falls out.
            crc ^= byte << 24;
            for (int b = 0; b < 8; ++b)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        } else {
            // The mirrored form: the byte enters at the bottom and bits leave to the right.
            // 0xEDB88320 is 0x04C11DB7 with its bits reversed, and 0 minus the low bit is a mask
            // of all ones or zeros that applies it without a branch.
            crc ^= byte;
            for (int b = 0; b < 8; ++b)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

} // namespace

class CliImageChecksum : public testing::TestWithParam<FlashCase> {};

// Before anything is sent, the flash job names the image with its size and
// checksum, in the log and as a JSON event.
TEST_P(CliImageChecksum, ComesBeforeTheUploadInTheLogAndAsAnEvent)
{
    const FlashCase c = GetParam();
    ZT_CLI_BOX(box, c.model, c.network, {QStringLiteral("--http-flash-ms"), QStringLiteral("60")});
    QTemporaryDir dir;
    const bool http = QString::fromLatin1(c.model) == QLatin1String("QX230");
    const QByteArray image = CliImageBytes(http ? 300000 : 200000, 7);
    const QString path = WriteFile(dir.filePath(http ? QStringLiteral("image.nfi") : QStringLiteral("image.img")), image);
    // The kind follows the model, and the same flag picks the variant of ReferenceCrc, so the name
    // and the number always belong together.
    const QString kind = http ? QStringLiteral("CRC-32/BZIP2") : QStringLiteral("CRC-32");
    // Padded with zeros to eight lower-case digits: 0xAB is written as 0x000000ab.
    const QString checksum = QStringLiteral("0x%1").arg(ReferenceCrc(image, http), 8, 16, QLatin1Char('0'));

    CliProcess cli;
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--json"), QStringLiteral("--final-erase"),
                                                   QStringLiteral("no"), QStringLiteral("flash"), path}),
              0)
        << cli.describe();

    const std::vector<QJsonObject> events = cli.jsonLines();
    // The positions start at -1, meaning not seen. A missing image event would leave imageAt below
    // uploadAt, so the count of images has to be checked beside the order.
    int imageAt = -1, uploadAt = -1, images = 0;
    for (int i = 0; i < int(events.size()); ++i) {
        const QJsonObject& e = events[std::size_t(i)];
        const QString name = e.value(QStringLiteral("event")).toString();
        if (name == QLatin1String("image")) {
            ++images;
            imageAt = i;
            EXPECT_EQ(e.value(QStringLiteral("name")).toString(), path);
            EXPECT_EQ(e.value(QStringLiteral("size")).toInteger(), image.size());
            EXPECT_EQ(e.value(QStringLiteral("checksum")).toString(), checksum);
            EXPECT_EQ(e.value(QStringLiteral("kind")).toString(), kind);
        }
        // Only the first upload step counts, since later repeats of the same text would make the
        // order easier to satisfy.
        if (name == QLatin1String("step") && uploadAt < 0
            && e.value(QStringLiteral("text")).toString() == QLatin1String("Uploading file to box..."))
            uploadAt = i;
    }
    EXPECT_EQ(images, 1) << cli.describe();
    ASSERT_GE(uploadAt, 0) << cli.describe();
    EXPECT_LT(imageAt, uploadAt) << cli.describe();

    // The log on standard error: the job's start, then the image's line.
    const QString line = QStringLiteral("Image %1: %2 bytes, %3 %4").arg(path).arg(image.size()).arg(kind, checksum);
    QStringList log;
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
    // Only time-stamped lines belong to the log. The others on standard error are dropped, so that
    // they cannot come between the two lines compared below.
    for (const QString& l : cli.err().split(u'\n'))
        if (l.contains(stamp))
            log << QString(l).remove(stamp).trimmed();
    int start = -1;
    // Stops at the first start of a flash job, and start stays -1 when there is none.
    for (int i = 0; i < log.size() && start < 0; ++i)
        if (log[i].startsWith(QStringLiteral("Job flash started: ")))
            start = i;
    ASSERT_GE(start, 0) << cli.describe();
    ASSERT_GT(log.size(), start + 1) << cli.describe();
    // The image's line has to follow directly; another log line in between fails the test.
    EXPECT_EQ(log[start + 1], line) << cli.describe();
}

INSTANTIATE_TEST_SUITE_P(Routes, CliImageChecksum,
                         testing::Values(FlashCase{"QX110", true, "udp"}, FlashCase{"QX110", false, "serial"},
                                         FlashCase{"QX230", true, "tcp"}, FlashCase{"QX230", false, "serial"}));
