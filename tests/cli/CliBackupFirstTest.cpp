// flash IMAGE --backup-first FILE end to end: the real zentaro-cli against
// the simulated box.  The backup holds the box's firmware area as it was
// before the flash, and the flash begins only after that backup was
// written; a backup that cannot be written (its folder is a full tmpfs)
// leaves the box exactly as it was, with no request that changes it.
#include "CliHarness.h"
#include "locale/Catalogue.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

using namespace zt;
using namespace zt::test;

namespace {

constexpr int FirmwareArea = 0x7C0000; // QX110

// The requests the box saw, by their operation's name, in order.
QStringList Requests(BoxSimProcess& sim)
{
    QStringList ops;
    for (const QString& line : sim.eventsNamed(QStringLiteral("request")))
        ops << BoxSimProcess::field(line, QStringLiteral("op"));
    return ops;
}

class CliBackupFirst : public testing::TestWithParam<bool> {};

TEST_P(CliBackupFirst, TheBackupIsTheFlashBeforeAndTheFlashIsTheImageAfter)
{
    const bool network = GetParam();
    ZT_CLI_BOX(box, "QX110", network);
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(300000, 3);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    const QString backup = dir.filePath(QStringLiteral("before.bin"));
    const QByteArray before = box.flash().left(FirmwareArea);
    ASSERT_EQ(before.size(), FirmwareArea);
    ASSERT_FALSE(before.left(image.size()) == image);

    CliProcess cli;
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--final-erase"), QStringLiteral("no"),
                                                   QStringLiteral("--backup-first"), backup, QStringLiteral("flash"),
                                                   path}),
              0)
        << cli.describe();

    EXPECT_TRUE(ReadAll(backup) == before) << "the backup differs from the firmware area before the flash";
    EXPECT_TRUE(box.flash().left(image.size()) == image) << "the box's flash differs from the image";
    EXPECT_EQ(cli.outLines().value(cli.outLines().size() - 1), QStringLiteral("result: flash succeeded"));
    // The backup and its check came first: nothing that changes the box
    // before the box's checksum of its flash.
    const QStringList ops = Requests(box.sim());
    const int download = int(ops.indexOf(QStringLiteral("DOWNLOAD")));
    const int check = int(ops.indexOf(QStringLiteral("CALCCRC32"), download));
    ASSERT_GE(download, 0) << ops.join(u' ').toStdString();
    ASSERT_GT(check, download) << ops.join(u' ').toStdString();
    for (int i = 0; i < check; ++i)
        EXPECT_FALSE(BoxSimProcess::changesTheBox(ops[i])) << ops[i].toStdString() << " before the backup was checked";
    // The summary names both files.
    EXPECT_TRUE(cli.err().contains(QStringLiteral("Job backup-and-flash: backup file %1, %2 bytes").arg(backup).arg(FirmwareArea)))
        << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("Job backup-and-flash: image %1, %2 bytes").arg(path).arg(image.size())))
        << cli.describe();
}

INSTANTIATE_TEST_SUITE_P(Links, CliBackupFirst, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Udp" : "Serial"; });

// The backup's folder is a full tmpfs of its own, mounted in a private
// mount namespace of the program's (it goes with the program).
TEST(CliBackupFirstFull, NothingIsErasedWhenTheBackupCannotBeWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        GTEST_SKIP() << "no unshare program to make a private mount namespace";
    {
        QProcess probe;
        probe.start(unshare, {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                              QStringLiteral("true")});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            GTEST_SKIP() << "no private mount namespace: " << probe.readAllStandardError().toStdString();
    }
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(300000, 4);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    const QString full = dir.filePath(QStringLiteral("full"));
    ASSERT_TRUE(QDir().mkpath(full));
    const QString backup = full + QStringLiteral("/before.bin");
    const QByteArray before = box.flash();

    // The tmpfs is filled up to its last byte before zentaro-cli starts.
    const QString script = QStringLiteral(
        "mount -t tmpfs -o size=64k zt-full \"$1\" || exit 97; "
        "head -c 1048576 /dev/zero > \"$1/filler\" 2>/dev/null; "
        "[ \"$(df --output=avail \"$1\" | tail -n 1 | tr -d ' ')\" = 0 ] || exit 98; "
        "shift; exec \"$@\"");
    CliProcess cli;
    cli.program = unshare;
    const QStringList args = QStringList{QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                         QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), full, CliPath()}
                             + box.linkArgs()
                             + QStringList{QStringLiteral("--yes"), QStringLiteral("--backup-first"), backup,
                                           QStringLiteral("flash"), path};
    const int status = cli.run(args);
    if (status == 97)
        GTEST_SKIP() << "cannot mount a tmpfs: " << cli.err().toStdString();
    ASSERT_NE(status, 98) << "the tmpfs did not fill up";
    EXPECT_EQ(status, 1) << cli.describe();

    EXPECT_TRUE(box.flash() == before) << "the box's flash changed";
    const QStringList ops = Requests(box.sim());
    // The disk has no room for the firmware area: the box is not even read,
    // and the system's reason is given.
    EXPECT_FALSE(ops.contains(QStringLiteral("DOWNLOAD"))) << "the box was read: " << ops.join(u' ').toStdString();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("The backup is not written: ") + backup)
                && cli.err().contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        << cli.describe();
    for (const QString& op : ops)
        EXPECT_FALSE(BoxSimProcess::changesTheBox(op)) << op.toStdString() << " reached the box";
    EXPECT_TRUE(cli.out().contains(QStringLiteral("No backup was written: the flash did not start."))) << cli.describe();
    EXPECT_TRUE(cli.outLines().value(cli.outLines().size() - 1).startsWith(QStringLiteral("result: flash failed")))
        << cli.describe();
    // The mount went with the program: nothing is left in the folder.
    EXPECT_TRUE(QDir(full).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// The HTTP models have no backup: refused once the box is recognised,
// before anything is sent that changes it.
TEST(CliBackupFirstHttp, RefusedForAModelWithoutBackup)
{
    ZT_CLI_BOX(box, "QX230");
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.nfi")), CliImageBytes(300000));
    const QString backup = dir.filePath(QStringLiteral("before.bin"));
    const QByteArray before = box.flash();

    CliProcess cli;
    EXPECT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--yes"), QStringLiteral("--backup-first"), backup,
                                                   QStringLiteral("flash"), path}),
              4)
        << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("the QX230 does not offer backup (--backup-first)"))) << cli.describe();
    EXPECT_TRUE(box.flash() == before);
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("http-body")), 0);
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-written")), 0);
    EXPECT_FALSE(QFileInfo::exists(backup));
}

} // namespace
