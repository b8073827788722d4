// Backup and Flash Erase of a QX110 against the simulated box: the backup
// file equals the box's firmware area and replaces an old one only when it
// is whole; the erase clears the firmware area and leaves the boot monitor
// locked.
#include "QxE2E.h"

#include <QDir>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

namespace {

const QByteArray OldBackup("an older backup that must survive");

QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

void Backup(E2E& e, const QString& path)
{
    e.rec.fileAnswers.push_back(path);
    Click(e, &TForm1::Bt_BackupClick);
}

class QxBackup : public testing::TestWithParam<bool> {};

TEST_P(QxBackup, FileEqualsTheFirmwareAreaAndReplacesAnOldOne)
{
    const bool network = GetParam();
    ZT_E2E(e, QxBox("QX110", network));
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray flash = ReadWhole(e.sim().flashFile());
    ASSERT_EQ(flash.size(), int(NorFlashSize));
    QTemporaryDir dir;
    const QString path = dir.filePath("backup.bin");
    ASSERT_TRUE(WriteWhole(path, OldBackup));

    Backup(e, path);

    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    const QByteArray backup = ReadWhole(path);
    EXPECT_EQ(backup.size(), int(NorFirmwareArea));
    EXPECT_TRUE(backup == flash.left(NorFirmwareArea)) << "backup differs from the box's firmware area";
    EXPECT_EQ(Entries(dir.path()), QStringList{"backup.bin"});
    EXPECT_EQ(WithoutSummary(BoxesOf(e, MsgType::Information)), QStringList{"Backup saved:\r\n" + path});
    EXPECT_EQ(e.form().Lb_Status.caption, "Backup finished");
    EXPECT_EQ(e.memoCount("Backup finished: " + path), 1);
    // The box delivered it on the link's transport and changed nothing.
    QString download;
    ASSERT_TRUE(e.sim().waitForEvent("download-done", 1000, &download));
    EXPECT_EQ(BoxSimProcess::field(download, "bytes"), QString::number(NorFirmwareArea));
    EXPECT_TRUE(ReadWhole(e.sim().flashFile()) == flash);
    ExpectReadyAndIdle(e);
}

INSTANTIATE_TEST_SUITE_P(Links, QxBackup, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Udp" : "Serial"; });

struct BackupFault {
    const char* name;
    const char* simSwitch;
    const char* stepLine; // the failing step's message
};

class QxBackupFault : public testing::TestWithParam<BackupFault> {};

// A download one byte short, or a box whose flash CRC differs: no file is
// written and an existing backup stays as it was.
TEST_P(QxBackupFault, NoFileAndTheOldBackupUnchanged)
{
    const BackupFault c = GetParam();
    ZT_E2E(e, QxBox("QX110", false, {c.simSwitch}));
    ASSERT_TRUE(MakeQxReady(e));
    QTemporaryDir dir;
    const QString fresh = dir.filePath("fresh.bin");
    const QString existing = dir.filePath("existing.bin");
    ASSERT_TRUE(WriteWhole(existing, OldBackup));

    for (const QString& path : {fresh, existing}) {
        const int before = int(e.rec.finishedJobs.size());
        Backup(e, path);
        ASSERT_EQ(int(e.rec.finishedJobs.size()), before + 1);
        EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Failed);
        EXPECT_EQ(FinishedJob(e)->detail, "Error while creating Backup");
    }
    EXPECT_EQ(e.memoCount(QString::fromLatin1(c.stepLine)), 2) << e.rec.memo.toStdString();
    EXPECT_EQ(BoxesOf(e, MsgType::Error), (QStringList{"Error while creating Backup", "Error while creating Backup"}));
    EXPECT_EQ(e.form().Lb_Status.caption, "Error while creating Backup");
    EXPECT_EQ(e.memoCount("Error while creating Backup"), 2);
    EXPECT_FALSE(QFile::exists(fresh));
    EXPECT_EQ(ReadWhole(existing), OldBackup);
    EXPECT_EQ(Entries(dir.path()), QStringList{"existing.bin"});
    ExpectReadyAndIdle(e);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QxBackupFault,
    testing::Values(BackupFault{"DownloadShort", "--download-short", "ERROR while downloading image from box!!"},
                    BackupFault{"WrongFlashCrc", "--wrong-flash-crc",
                                "ERROR, CRC32 on flash from box not equal local CRC32!!"}),
    [](const testing::TestParamInfo<BackupFault>& info) { return std::string(info.param.name); });

// A box that sends the firmware area again and again, never answering the
// request: the download ends once more than the area's size has come, and
// the backup fails saying so, with no file written.
TEST(QxBackupE2E, EndlessDownloadEndsAtTheFirmwareAreasSize)
{
    ZT_E2E(e, QxBox("QX110", true, {QStringLiteral("--download-hostile"), QStringLiteral("endless")}));
    ASSERT_TRUE(MakeQxReady(e));
    QTemporaryDir dir;
    const QString path = dir.filePath("backup.bin");
    Backup(e, path);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Failed);
    EXPECT_EQ(FinishedJob(e)->detail, "Error while creating Backup");
    const QString reason = QStringLiteral("ERROR, the box sent more than the %1 bytes of the firmware area").arg(NorFirmwareArea);
    EXPECT_EQ(e.memoCount(reason), 1) << e.rec.memo.toStdString();
    EXPECT_EQ(BoxesOf(e, MsgType::Error), QStringList{"Error while creating Backup"});
    // It began again at the area's start, and no more than one round came.
    const QStringList rounds = e.sim().events().filter("download-hostile").filter("round=");
    EXPECT_GE(rounds.size(), 2) << e.sim().events().join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(Entries(dir.path()).isEmpty());
}

// A small file system of its own, mounted in the test's folder.
class SmallDisk {
public:
    explicit SmallDisk(const QString& mountPoint, const char* size) : point_(QFile::encodeName(mountPoint))
    {
        QDir().mkpath(mountPoint);
        const QByteArray options = QByteArray("size=") + size;
        mounted_ = ::mount("tmpfs", point_.constData(), "tmpfs", 0, options.constData()) == 0;
        if (!mounted_)
            error_ = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(point_.constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    QString error() const { return error_; }
    bool makeReadOnly()
    {
        return ::mount(nullptr, point_.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    QByteArray point_;
    bool mounted_ = false;
    QString error_;
};

struct SaveFault {
    const char* name;
    const char* diskSize;
    bool turnsReadOnly; // while the box is sending
};

class QxBackupSave : public testing::TestWithParam<SaveFault> {};

// The backup arrives whole and checks out, but the folder cannot take it:
// the old backup is kept and nothing partial is left.
TEST_P(QxBackupSave, FailingSaveKeepsTheOldFile)
{
    const SaveFault c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    QTemporaryDir dir;
    const QString point = dir.filePath("disk");
    SmallDisk disk(point, c.diskSize);
    ASSERT_TRUE(disk.mounted()) << disk.error().toStdString();
    const QString path = point + "/backup.bin";
    ASSERT_TRUE(WriteWhole(path, OldBackup));

    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    bool turned = false;
    QTimer watch;
    if (c.turnsReadOnly) {
        // Half-way through the download the folder turns read-only.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!turned && e.rec.lastMaximum == int(NorFirmwareArea) && e.rec.lastPosition > int(NorFirmwareArea / 2))
                turned = disk.makeReadOnly();
        });
        watch.start(5);
    }
    Backup(e, path);
    watch.stop();
    if (c.turnsReadOnly)
        EXPECT_TRUE(turned);

    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Failed) << e.rec.memo.toStdString();
    EXPECT_EQ(BoxesOf(e, MsgType::Error), QStringList{"Error while creating Backup"});
    EXPECT_EQ(e.form().Lb_Status.caption, "Error while creating Backup");
    // Both checks passed: only the file operation failed.
    EXPECT_EQ(e.memoCount("ERROR"), 0) << e.rec.memo.toStdString();
    EXPECT_EQ(ReadWhole(path), OldBackup);
    EXPECT_EQ(Entries(point), QStringList{"backup.bin"});
    ExpectReadyAndIdle(e);
}

INSTANTIATE_TEST_SUITE_P(Folders, QxBackupSave,
                         testing::Values(SaveFault{"Full", "1m", false}, SaveFault{"TurnsReadOnly", "16m", true}),
                         [](const testing::TestParamInfo<SaveFault>& info) { return std::string(info.param.name); });

TEST(QxBackupE2E, CancelledSaveDialogSendsNothing)
{
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    const int requests = e.sim().eventCount("request");
    Backup(e, QString());
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Cancelled);
    EXPECT_TRUE(e.rec.boxes.empty());
    PumpFor(300);
    EXPECT_EQ(e.sim().eventCount("request"), requests);
    ExpectReadyAndIdle(e);
}

class QxErase : public testing::TestWithParam<bool> {};

// Flash Erase: the whole firmware area becomes 0xFF; the boot blocks are
// locked again first, in order, and stay intact and locked.
TEST_P(QxErase, ErasesTheFirmwareAreaAndLeavesTheBootBlocksLocked)
{
    const bool network = GetParam();
    E2EOptions o = QxBox("QX110", network);
    o.debugLevel = 2;
    ZT_E2E(e, o);
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray before = ReadWhole(e.sim().flashFile());
    ASSERT_EQ(before.size(), int(NorFlashSize));

    // No: nothing is sent.
    e.rec.answers = {MsgResult::No};
    int requests = e.sim().eventCount("request");
    Click(e, &TForm1::Bt_FlashEraseClick);
    PumpFor(300);
    EXPECT_EQ(e.sim().eventCount("request"), requests);
    EXPECT_TRUE(ReadWhole(e.sim().flashFile()) == before);

    e.rec.answers = {MsgResult::Yes};
    e.rec.boxes.clear();
    Click(e, &TForm1::Bt_FlashEraseClick);
    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    ASSERT_EQ(e.rec.boxes.size(), 1u) << "the erase shows no box of its own";
    EXPECT_EQ(e.rec.boxes[0].text, "Really erase entire flash without Bmon?");
    EXPECT_EQ(e.form().Lb_Status.caption, "OK, flash erased");
    EXPECT_EQ(e.memoCount("erasing complete flash (without bmon stage of course)..."), 1);
    EXPECT_EQ(LockRequests(e), (QStringList{"0 0x7F800000", "1 0x7FFC0000", "1 0x7FFE0000"}));
    const qsizetype first = e.rec.memo.indexOf("protecting block at 0x7FFC0000");
    const qsizetype second = e.rec.memo.indexOf("protecting block at 0x7FFE0000");
    EXPECT_GE(first, 0) << e.rec.memo.toStdString();
    EXPECT_GT(second, first);
    EXPECT_TRUE(e.rec.statusHistory.contains("setting lockbits done..."));

    const QByteArray after = ReadWhole(e.sim().flashFile());
    ASSERT_EQ(after.size(), int(NorFlashSize));
    EXPECT_TRUE(after.left(NorFirmwareArea) == QByteArray(NorFirmwareArea, char(0xFF)));
    EXPECT_TRUE(after.mid(NorFirmwareArea) == before.mid(NorFirmwareArea)) << "boot blocks changed";
    QString erased;
    ASSERT_TRUE(e.sim().waitForEvent("flash-erased", 1000, &erased));
    EXPECT_EQ(BoxSimProcess::field(erased, "addr"), "0x7F800000");
    EXPECT_EQ(BoxSimProcess::field(erased, "len"), QString::number(NorFirmwareArea));
    EXPECT_EQ(BoxSimProcess::field(erased, "outcome"), "ok");
    ExpectBootBlocksLocked(e, before.mid(NorFirmwareArea));
    ExpectReadyAndIdle(e);
}

INSTANTIATE_TEST_SUITE_P(Links, QxErase, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Udp" : "Serial"; });

} // namespace
