// zentaro-cli with a loader folder of made-up images and constants, end to
// end against simulated boxes that check what they receive against the
// same folder (--loaders on both sides).
#include "CliHarness.h"
#include "MadeUpLoaders.h"
#include "Version.h"
#include "loader/ImageTable.h"

#include <QFile>
#include <QJsonObject>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// The XDG data folders of the program: empty ones of the test, so that no
// folder of the machine's is read.
QStringList PrivateDataFolders(const QTemporaryDir& dir)
{
    return {QStringLiteral("XDG_DATA_HOME=") + dir.filePath(QStringLiteral("no-data-home")),
            QStringLiteral("XDG_DATA_DIRS=") + dir.filePath(QStringLiteral("no-data-dir"))};
}

// Whether every check the box made of the loader passed, the comparison
// with the folder's file among them.
void ExpectTheFoldersLoaderAccepted(BoxSimProcess& sim)
{
    bool imageChecked = false;
    for (const QString& line : sim.eventsNamed(QStringLiteral("loader-check"))) {
        EXPECT_EQ(BoxSimProcess::field(line, QStringLiteral("ok")), QStringLiteral("1")) << line.toStdString();
        if (BoxSimProcess::field(line, QStringLiteral("check")) == QLatin1String("image"))
            imageChecked = true;
    }
    EXPECT_TRUE(imageChecked) << sim.events().join(u'\n').toStdString();
    EXPECT_TRUE(sim.eventsNamed(QStringLiteral("loader-rejected")).isEmpty());
}

} // namespace

// ---------------------------------------------------------------------------
// A flash with the folder's loader: the older model over the serial line
// and UDP, the HTTP models over TCP (QX310: its loader encrypted with the
// folder's key behind the folder's header).  Nothing the program or the
// box writes holds a constant: not the log, the --json events, standard
// error, the log file or the box's own output.

struct LoaderCase {
    const char* model;
    const char* transport; // what the box saw the image come over
};

void PrintTo(const LoaderCase& c, std::ostream* os)
{
    *os << c.model << " over " << c.transport;
}

class CliLoaderFolder : public testing::TestWithParam<LoaderCase> {};

TEST_P(CliLoaderFolder, FlashesWithTheFoldersLoaderAndNeverShowsTheConstants)
{
    const LoaderCase c = GetParam();
    QTemporaryDir dir;
    const MadeUpLoaders made = MadeUpLoaders::Write(dir.filePath(QStringLiteral("loaders")));
    ZT_CLI_BOX(box, c.model, true,
               {QStringLiteral("--http-flash-ms"), QStringLiteral("60"), QStringLiteral("--loaders"), made.dir});
    const bool http = QString::fromLatin1(c.model) != QLatin1String("QX110");
    const QByteArray image = CliImageBytes(http ? 300000 : 200000);
    const QString path = WriteFile(dir.filePath(http ? QStringLiteral("image.nfi") : QStringLiteral("image.img")), image);
    const QString log = dir.filePath(QStringLiteral("run.log"));

    CliProcess cli;
    cli.env = PrivateDataFolders(dir);
    const int status = cli.run(box.linkArgs() + QStringList{QStringLiteral("--loaders"), made.dir,
                                                            QStringLiteral("--json"), QStringLiteral("--debug"),
                                                            QStringLiteral("2"), QStringLiteral("--log"), log,
                                                            QStringLiteral("--final-erase"), QStringLiteral("no"),
                                                            QStringLiteral("flash"), path});
    ASSERT_EQ(status, 0) << cli.describe();
    const QByteArray flash = box.flash();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(flash.left(image.size()) == image) << "the box's flash differs from the image";
    ExpectTheFoldersLoaderAccepted(box.sim());
    if (http) {
        QString body;
        ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("http-body"), 5000, &body));
        EXPECT_EQ(BoxSimProcess::field(body, QStringLiteral("transport")), QString::fromLatin1(c.transport));
    } else {
        bool udp = false;
        for (const QString& line : box.sim().eventsNamed(QStringLiteral("request")))
            udp = udp || BoxSimProcess::field(line, QStringLiteral("transport")) == QLatin1String("udp");
        EXPECT_TRUE(udp) << box.sim().events().join(u'\n').toStdString();
    }

    // The log's first lines say where the loaders came from.
    EXPECT_TRUE(cli.err().contains(QStringLiteral("Loader folder: ") + made.dir + u'\n')) << cli.describe();
    const QString loaded = QStringLiteral("Every model's loader is loaded from ") + made.dir + u'.';
    EXPECT_TRUE(cli.err().contains(loaded + u'\n')) << cli.describe();
    const QString logText = QString::fromUtf8(ReadAll(log));
    EXPECT_TRUE(logText.contains(loaded)) << logText.toStdString();

    const QString all = cli.out() + cli.err() + logText + box.sim().events().join(u'\n');
    EXPECT_EQ(made.leakIn(all), QString()) << "a constant is in the output";
}

INSTANTIATE_TEST_SUITE_P(Routes, CliLoaderFolder,
                         testing::Values(LoaderCase{"QX110", "udp"}, LoaderCase{"QX230", "tcp"},
                                         LoaderCase{"QX310", "tcp"}));

// The QX220's Flash 2nd Stage writes the folder's second stage, after the
// folder's loader C.
TEST(CliLoaderFolderBox, RestoreSecondStageWritesTheFoldersImage)
{
    QTemporaryDir dir;
    const MadeUpLoaders made = MadeUpLoaders::Write(dir.filePath(QStringLiteral("loaders")));
    ZT_CLI_BOX(box, "QX220", false, {QStringLiteral("--loaders"), made.dir});
    CliProcess cli;
    cli.env = PrivateDataFolders(dir);
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--loaders"), made.dir, QStringLiteral("--yes"),
                                                   QStringLiteral("restore-2nd-stage")}),
              0)
        << cli.describe();
    ExpectTheFoldersLoaderAccepted(box.sim());
    QString written;
    ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("flash-written"), 5000, &written));
    const QByteArray second = MadeUpLoaders::Image(CarriedImages[int(LoaderImage::SecondStage)]);
    EXPECT_EQ(BoxSimProcess::field(written, QStringLiteral("len")).toLongLong(), second.size());
    EXPECT_TRUE(box.flash().left(second.size()) == second) << "the box's flash is not the folder's second stage";
}

// The box with the maker's boot code refuses the build's loader: the
// comparison above can fail.
TEST(CliLoaderFolderBox, RefusesTheBuildsLoader)
{
    if (!StandInLoaders)
        GTEST_SKIP() << "the build carries the maker's loaders";
    QTemporaryDir dir;
    const MadeUpLoaders made = MadeUpLoaders::Write(dir.filePath(QStringLiteral("loaders")));
    ZT_CLI_BOX(box, "QX230", false, {QStringLiteral("--loaders"), made.dir});
    CliProcess cli;
    cli.env = PrivateDataFolders(dir);
    EXPECT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--timeout"), QStringLiteral("6"),
                                                   QStringLiteral("detect")}),
              3)
        << cli.describe();
    QString refused;
    ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("loader-rejected"), 5000, &refused));
    EXPECT_EQ(BoxSimProcess::field(refused, QStringLiteral("reason")), QStringLiteral("image"));
    EXPECT_TRUE(cli.err().contains(QStringLiteral("Stand-in loaders, which no real box accepts: every model.")))
        << cli.describe();
}

// A loader folder with a refused file, named by --loaders or found as the
// default one: the run ends at once with exit 2, naming the file and why,
// on standard error and in the JSON result, before any port is opened (the
// box never sees the tool), instead of giving a box the build's loader or
// constants in place of the folder's.
TEST(CliLoaderFolderBox, ARefusedFileEndsTheRunBeforeAnyPortIsOpened)
{
    const struct {
        const char* name;
        bool named;          // --loaders, else the default folder under XDG_DATA_HOME
        const char* file;    // written over or removed ("" bytes: removed)
        QByteArray bytes;
        const char* refusal; // behind "Loader file <folder>/"
        bool standInOnly;    // only a build of stand-in constants needs the folder's
    } cases[] = {
        {"an image of the wrong length", true, "loader-a.bin", MadeUpLoaders::Image(CarriedImages[0]).left(43000),
         "loader-a.bin refused: is 43000 bytes long, expected 43040.", false},
        {"the same in the default folder", false, "loader-a.bin",
         MadeUpLoaders::Image(CarriedImages[0]).left(43000), "loader-a.bin refused: is 43000 bytes long, expected 43040.",
         false},
        {"constants that do not fit", true, "constants", "cipher-key = 00\n",
         "constants refused: line 1: cipher-key needs 32 hexadecimal digits.", false},
        {"no constants beside the encrypted models' images", true, "constants", QByteArray(),
         "constants is missing: QX310 and QX320 have the folder's image, which needs the maker's constants.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.standInOnly && !StandInLoaders)
            continue;
        QTemporaryDir dir;
        const QString folder = c.named ? dir.filePath(QStringLiteral("loaders"))
                                       : dir.filePath(QStringLiteral("no-data-home/zentaro/loaders"));
        const MadeUpLoaders made = MadeUpLoaders::Write(folder);
        if (c.bytes.isEmpty())
            ASSERT_TRUE(QFile::remove(folder + u'/' + QLatin1String(c.file)));
        else
            made.writeFile(c.file, c.bytes);
        ZT_CLI_BOX(box, "QX110", false);
        CliProcess cli;
        cli.env = PrivateDataFolders(dir);
        QStringList args = box.linkArgs();
        if (c.named)
            args << QStringLiteral("--loaders") << folder;
        args << QStringLiteral("--json") << QStringLiteral("--timeout") << QStringLiteral("20") << QStringLiteral("detect");
        ASSERT_EQ(cli.run(args), 2) << cli.describe();
        const QString refusal = QStringLiteral("Loader file ") + folder + u'/' + QString::fromUtf8(c.refusal);
        EXPECT_TRUE(cli.err().contains(refusal)) << refusal.toStdString() << "\n" << cli.describe();
        const std::vector<QJsonObject> events = cli.jsonLines();
        ASSERT_FALSE(events.empty()) << cli.describe();
        const QJsonObject& result = events.back();
        EXPECT_EQ(result.value(QStringLiteral("event")).toString(), QStringLiteral("result"));
        EXPECT_EQ(result.value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
        EXPECT_EQ(result.value(QStringLiteral("status")).toInt(), 2);
        EXPECT_TRUE(result.value(QStringLiteral("detail")).toString().contains(refusal)) << cli.describe();
        EXPECT_EQ(box.sim().eventCount(QStringLiteral("port-opened")), 0) << box.sim().events().join(u'\n').toStdString();
        EXPECT_EQ(made.leakIn(cli.out() + cli.err()), QString());
    }
}

// ---------------------------------------------------------------------------
// Which folders: --loaders, then $XDG_DATA_HOME, then $XDG_DATA_DIRS, and for
// each file the first folder that holds a usable one; a --loaders folder
// that is not there is a usage error.

TEST(CliLoaderFolderChoice, OptionThenDataHomeThenDataDirs)
{
    QTemporaryDir dir;
    const QString named = dir.filePath(QStringLiteral("named"));
    const QString home = dir.filePath(QStringLiteral("home/zentaro/loaders"));
    const QString sys1 = dir.filePath(QStringLiteral("sys1/zentaro/loaders"));
    const QString sys2 = dir.filePath(QStringLiteral("sys2/zentaro/loaders"));
    // Each folder holds one model's image only, so --version tells them apart.
    const MadeUpLoaders a = MadeUpLoaders::Write(named);
    const MadeUpLoaders b = MadeUpLoaders::Write(home);
    const MadeUpLoaders c = MadeUpLoaders::Write(sys2);
    for (const MadeUpLoaders* m : {&a, &b, &c})
        for (const ImageEntry& entry : CarriedImages)
            QFile::remove(m->dir + u'/' + QLatin1String(entry.fileName));
    a.writeFile("loader-d.elf", MadeUpLoaders::Image(CarriedImages[int(LoaderImage::D)]));
    b.writeFile("loader-g.elf", MadeUpLoaders::Image(CarriedImages[int(LoaderImage::G)]));
    c.writeFile("loader-h.elf", MadeUpLoaders::Image(CarriedImages[int(LoaderImage::H)]));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("sys1"))));
    const QString dataDirs = dir.filePath(QStringLiteral("sys1")) + u':' + dir.filePath(QStringLiteral("sys2"));

    const QString qx230 = QStringLiteral("The loader of QX230 is loaded from ") + named + QStringLiteral(".\n");
    const QString qx110plus = QStringLiteral("The loader of QX110+ is loaded from ") + home + QStringLiteral(".\n");
    const QString qx150 = QStringLiteral("The loader of QX150PVR is loaded from ") + sys2 + QStringLiteral(".\n");
    const struct {
        const char* name;
        QStringList args;
        QString dataHome;
        QStringList folders; // read, in order
        QStringList loaded;  // the lines that say so
    } cases[] = {
        {"--loaders, then XDG_DATA_HOME, then XDG_DATA_DIRS", {QStringLiteral("--loaders"), named},
         dir.filePath(QStringLiteral("home")), {named, home, sys2}, {qx230, qx110plus, qx150}},
        {"XDG_DATA_HOME, then XDG_DATA_DIRS", {}, dir.filePath(QStringLiteral("home")), {home, sys2},
         {qx110plus, qx150}},
        {"the XDG_DATA_DIRS that have the folder", {}, dir.filePath(QStringLiteral("nothing")), {sys2}, {qx150}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CliProcess cli;
        cli.env = {QStringLiteral("XDG_DATA_HOME=") + k.dataHome, QStringLiteral("XDG_DATA_DIRS=") + dataDirs};
        ASSERT_EQ(cli.run(k.args + QStringList{QStringLiteral("--version")}), 0) << cli.describe();
        const QString out = cli.out();
        EXPECT_TRUE(out.startsWith(QStringLiteral("zentaro-cli ") + QString::fromLatin1(FileVersion) + u'\n'))
            << cli.describe();
        QString folders;
        for (const QString& f : k.folders)
            folders += QStringLiteral("Loader folder: ") + f + u'\n';
        EXPECT_TRUE(out.contains(folders)) << cli.describe();
        EXPECT_FALSE(out.contains(QStringLiteral("Loader folder: ") + dir.filePath(QStringLiteral("sys1"))))
            << cli.describe();
        for (const QString& line : k.loaded)
            EXPECT_TRUE(out.contains(line)) << line.toStdString() << cli.describe();
        if (StandInLoaders) {
            EXPECT_TRUE(out.contains(QStringLiteral("put the maker's loader files and constants into ") +
                                     k.folders.first()))
                << cli.describe();
        }
        for (const MadeUpLoaders* m : {&a, &b, &c})
            EXPECT_EQ(m->leakIn(out + cli.err()), QString());
    }

    CliProcess missing;
    missing.env = {QStringLiteral("XDG_DATA_HOME=") + dir.filePath(QStringLiteral("home"))};
    EXPECT_EQ(missing.run({QStringLiteral("--loaders"), dir.filePath(QStringLiteral("none")), QStringLiteral("--json"),
                           QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("detect")}),
              2)
        << missing.describe();
    EXPECT_TRUE(missing.err().startsWith(QStringLiteral("zentaro-cli: --loaders: ") + dir.filePath(QStringLiteral("none")) +
                                         QStringLiteral(" is not a folder\n")))
        << missing.describe();
    EXPECT_TRUE(missing.out().contains(QStringLiteral("\"outcome\":\"usage\""))) << missing.describe();
}

// --help lists the option.
TEST(CliLoaderFolderChoice, HelpListsTheOption)
{
    CliProcess cli;
    ASSERT_EQ(cli.run({QStringLiteral("--help")}), 0);
    EXPECT_TRUE(cli.out().contains(QStringLiteral("  --loaders DIR ")));
}
