// zentaro-cli and the files it writes: the backup and --log go only to a
// regular file or a new name (a link written through to its file), never
// to the image, the port or each other.  Anything else is refused before
// the port is opened (exit 2), and left exactly as it was.
#include "CliHarness.h"
#include "FileStates.h"

#include <QDir>
#include <QFileInfo>
#include <functional>

using namespace zt;
using namespace zt::test;

namespace {

// 0x7C0000 is 8126464 bytes. A finished backup must have exactly this size and equal the first
// bytes of the simulator's flash up to here.
constexpr int FirmwareArea = 0x7C0000; // QX110

// One refused command line: make() builds the names in the folder and
// gives the arguments after the link's and the name to check.
struct RefusedCase {
    const char* name;
    // Returns false if the names could not be set up, which ends the whole test. The path put in
    // watched need not exist: it is the name whose state is compared before and after the run.
    std::function<bool(const QString& dir, const QString& port, QStringList* args, QString* watched)> make;
    const char* reason; // a part of the complaint
};

// Does not compare the bytes written, only that a regular file stands at the path. QFileInfo
// follows links, so a link to a regular file passes too.
bool Regular(const QString& path, const QByteArray& bytes = QByteArray("kept as it was"))
{
    WriteFile(path, bytes);
    return QFileInfo(path).isFile();
}

// The list is taken by value because << appends in place: the caller's list stays as it was.
QStringList Backup(const QString& file, QStringList before = {})
{
    return before << QStringLiteral("--yes") << QStringLiteral("backup") << file;
}

// Puts the option ahead of the command, so Log(x, Backup(y)) gives --log x --yes backup y.
QStringList Log(const QString& log, const QStringList& command)
{
    return QStringList{QStringLiteral("--log"), log} + command;
}

QStringList Flash(const QString& image)
{
    return {QStringLiteral("--yes"), QStringLiteral("flash"), image};
}

// The lambdas capture nothing and run later, each in a folder of its own, so cases can reuse names
// such as run.log. Each sets the watched name first, as the arguments are built from it, and
// creates the files last so that their success is the return value.
std::vector<RefusedCase> Cases()
{
    using Args = QStringList*;
    return {
        // The backup's target.
        {"BackupOntoADevice",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/full";
             *a = Backup(*w);
             return MakeCharDevice(*w, 1, 7);
         },
         "device"},
        {"BackupOntoAFifo",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/fifo";
             *a = Backup(*w);
             // Nothing reads this FIFO, so a program that simply opened it for writing would block
             // here instead of refusing.
             return MakeFifo(*w);
         },
         "FIFO"},
        {"BackupOntoASocket",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/socket";
             *a = Backup(*w);
             return MakeSocket(*w);
         },
         "socket"},
        {"BackupOntoAFolder",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/folder";
             *a = Backup(*w);
             return QDir().mkpath(*w);
         },
         "folder"},
        {"BackupOntoADanglingLink",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/dangling";
             *a = Backup(*w);
             return MakeLink(d + "/nothing", *w);
         },
         "does not exist"},
        {"BackupOntoThePort",
         [](const QString&, const QString& port, Args a, QString* w) {
             *w = port;
             *a = Backup(*w);
             // Nothing to create: the simulator's port already exists. All cases share it, so the
             // test looks at it once more after the loop.
             return true;
         },
         "the serial port"},
        {"BackupOntoALinkToThePort",
         [](const QString& d, const QString& port, Args a, QString* w) {
             *w = d + "/ttyBox";
             *a = Backup(*w);
             return MakeLink(port, *w);
         },
         "the serial port"},
        {"BackupOntoTheLog",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/run.log";
             *a = Log(*w, Backup(*w));
             return Regular(*w);
         },
         "is the log file"},
        {"BackupOntoTheLogByAnotherName",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/run.log";
             *a = Log(*w, Backup(d + "/other-name.bin"));
             // A hard link has no target to resolve: both names are equal entries for one inode,
             // so comparing paths cannot show that they are one file. The file must exist before
             // it can be linked, hence the order of the two calls.
             return Regular(*w) && MakeHardLink(*w, d + "/other-name.bin");
         },
         "the same file"},
        {"BackupAndLogOneNewName",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/new.bin";
             *a = Log(*w, Backup(d + "/./new.bin"));
             // Neither name exists yet, so there is no inode to compare: "/./new.bin" and
             // "/new.bin" match only once the paths are normalised. The folder's listing later
             // shows that neither was created.
             return true;
         },
         "the same file"},
        // The backup of flash --backup-first: the same rule, and never the image.
        {"BackupFirstOntoTheImage",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/image.bin";
             *a = QStringList{QStringLiteral("--backup-first"), *w} + Flash(*w);
             return Regular(*w, CliImageBytes(0x40000));
         },
         "the image"},
        {"BackupFirstOntoAFolder",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/folder";
             *a = QStringList{QStringLiteral("--backup-first"), *w} + Flash(d + "/image.bin");
             // The image is really there, so the folder is the only thing wrong with this command
             // line.
             return Regular(d + "/image.bin", CliImageBytes(0x40000)) && QDir().mkpath(*w);
         },
         "folder"},
        {"BackupFirstOntoTheLog",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/run.log";
             *a = Log(*w, QStringList{QStringLiteral("--backup-first"), *w} + Flash(d + "/image.bin"));
             return Regular(*w) && Regular(d + "/image.bin", CliImageBytes(0x40000));
         },
         "is the log file"},
        // --log.
        {"LogOntoTheImage",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/image.bin";
             *a = Log(*w, Flash(*w));
             return Regular(*w, CliImageBytes(0x40000));
         },
         "the image"},
        {"LogOntoTheImageByAnotherName",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/image.bin";
             *a = Log(d + "/image.log", Flash(*w));
             // The image is watched, not the log's name. As both share one inode, a log line
             // written through image.log would change the watched file.
             return Regular(*w, CliImageBytes(0x40000)) && MakeHardLink(*w, d + "/image.log");
         },
         "the image"},
        {"LogOntoThePort",
         [](const QString&, const QString& port, Args a, QString* w) {
             *w = port;
             *a = Log(*w, {QStringLiteral("ping")});
             return true;
         },
         "the serial port"},
        {"LogOntoALinkToThePort",
         [](const QString& d, const QString& port, Args a, QString* w) {
             *w = d + "/ttyBox";
             *a = Log(*w, {QStringLiteral("ping")});
             return MakeLink(port, *w);
         },
         "the serial port"},
        {"LogOntoAFifo",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/fifo";
             *a = Log(*w, {QStringLiteral("ping")});
             return MakeFifo(*w);
         },
         "FIFO"},
        {"LogOntoADevice",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/null";
             *a = Log(*w, {QStringLiteral("ping")});
             return MakeCharDevice(*w, 1, 3);
         },
         "device"},
        {"LogOntoAFolder",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/folder";
             *a = Log(*w, {QStringLiteral("ping")});
             return QDir().mkpath(*w);
         },
         "folder"},
        {"LogOntoADanglingLink",
         [](const QString& d, const QString&, Args a, QString* w) {
             *w = d + "/dangling";
             *a = Log(*w, {QStringLiteral("ping")});
             return MakeLink(d + "/nothing", *w);
         },
         "does not exist"},
    };
}

// Every case against one box that must see nothing: the program refuses
// before it opens the port.
TEST(CliTargets, RefusedBeforeThePortIsOpenedAndLeftAsTheyWere)
{
    // Skips the whole test, not just the device cases, since all cases run in one loop.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the device cases make device nodes (root)";
    ZT_CLI_BOX(box, "QX110");
    const QString port = box.sim().ptyPath();
    // Kept to prove after the loop that the port is still the same node, not one removed and made
    // anew.
    struct stat portBefore {};
    ASSERT_EQ(::stat(QFile::encodeName(port).constData(), &portBefore), 0);
    for (const RefusedCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QStringList args;
        QString watched;
        ASSERT_TRUE(c.make(dir.path(), port, &args, &watched));
        const FileState before = StateOf(watched);
        // System is needed to list FIFOs, sockets, devices and dangling links, and Hidden to catch
        // a leftover dot file. Taken after make(), so the case's own files are part of it.
        const QStringList names = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);

        CliProcess cli;
        EXPECT_EQ(cli.run(box.linkArgs() + args, 20000), 2) << cli.describe();
        // With no output at all the index is -1, for which value() gives an empty string: the
        // check below then fails instead of crashing.
        const QString last = cli.outLines().value(cli.outLines().size() - 1);
        EXPECT_TRUE(last.startsWith(QStringLiteral("result: ")) && last.contains(QStringLiteral(" refused: ")))
            << cli.describe();
        // Exit status 2 alone would not tell which rule refused; the reason ties the refusal to
        // this case.
        EXPECT_TRUE(cli.err().contains(QString::fromLatin1(c.reason))) << cli.describe();

        const FileState after = StateOf(watched);
        EXPECT_EQ(after, before) << "before: " << before.describe() << "\nafter: " << after.describe();
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  names);
        // The simulator reports from another process, so its events can arrive late. Without this
        // wait the count could be read as 0 before an opening was reported.
        PumpFor(200);
        EXPECT_EQ(box.sim().eventCount(QStringLiteral("port-opened")), 0) << "the program opened the port";
    }
    struct stat portAfter {};
    ASSERT_EQ(::stat(QFile::encodeName(port).constData(), &portAfter), 0);
    // A port replaced by a regular file fails the first part, one replaced by another device node
    // the second.
    EXPECT_TRUE(S_ISCHR(portAfter.st_mode) && portAfter.st_ino == portBefore.st_ino);
}

// Links to regular files: the backup and the log are written into the files
// they point to, and the links stay.
TEST(CliTargets, BackupAndLogThroughLinksWriteTheFilesTheyPointTo)
{
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    const QString d = dir.path();
    ASSERT_TRUE(QDir().mkpath(d + "/real"));
    ASSERT_TRUE(Regular(d + "/real/box.bin", "an older backup"));
    ASSERT_TRUE(Regular(d + "/real/run.log", "an older log"));
    // A relative target counts from the link's own folder, so this leads to real/box.bin under the
    // temporary folder. The log's link is absolute, which covers both kinds.
    ASSERT_TRUE(MakeLink(QStringLiteral("real/box.bin"), d + "/box.bin"));
    ASSERT_TRUE(MakeLink(d + "/real/run.log", d + "/run.log"));
    // Both states are taken before the run, to show afterwards that the links themselves were not
    // replaced by files.
    const FileState backupLink = StateOf(d + "/box.bin");
    const FileState logLink = StateOf(d + "/run.log");

    CliProcess cli;
    ASSERT_EQ(cli.run(box.linkArgs() + Log(d + "/run.log", Backup(d + "/box.bin"))), 0) << cli.describe();
    EXPECT_EQ(StateOf(d + "/box.bin"), backupLink) << "the backup's link was replaced";
    EXPECT_EQ(StateOf(d + "/run.log"), logLink) << "the log's link was replaced";
    const QByteArray backup = ReadAll(d + "/real/box.bin");
    // The exact size also shows that nothing of the older, much shorter content was kept in front
    // of or behind the backup.
    ASSERT_EQ(backup.size(), FirmwareArea);
    EXPECT_TRUE(backup == box.flash().left(FirmwareArea));
    EXPECT_TRUE(QString::fromUtf8(ReadAll(d + "/real/run.log")).contains(QStringLiteral("result: backup succeeded")));
    // Just the two files that were there before: no temporary file may stay beside the targets.
    EXPECT_EQ(QDir(d + "/real").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"box.bin", "run.log"}));
}

} // namespace
