// Backup of a QX110 onto names that are no regular file: refused with
// message 72 and the reason in the log, before the box is asked for
// anything, and left exactly as they were; a name that turns into one
// during the download is refused at the end; a link to a file writes the
// file and stays a link.
#include "FileStates.h"
#include "QxE2E.h"

#include <QDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

namespace {

const QString Failed = QStringLiteral("Error while creating Backup");

void Backup(E2E& e, const QString& path)
{
    e.rec.fileAnswers.push_back(path);
    Click(e, &TForm1::Bt_BackupClick);
}

QStringList Names(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

struct Target {
    const char* name;
    std::function<bool(const QString& dir, const QString& port, QString* path)> make;
    const char* reason;
};

TEST(BackupTarget, RefusedWithMessage72AndTheReasonBeforeAnythingIsAsked)
{
    const Target targets[] = {
        {"Device",
         [](const QString& d, const QString&, QString* p) {
             *p = d + "/full";
             return ::geteuid() != 0 || MakeCharDevice(*p, 1, 7);
         },
         "device"},
        {"Fifo",
         [](const QString& d, const QString&, QString* p) {
             *p = d + "/fifo";
             return MakeFifo(*p);
         },
         "FIFO"},
        {"Socket",
         [](const QString& d, const QString&, QString* p) {
             *p = d + "/socket";
             return MakeSocket(*p);
         },
         "socket"},
        {"Folder",
         [](const QString& d, const QString&, QString* p) {
             *p = d + "/folder";
             return QDir().mkpath(*p);
         },
         "folder"},
        {"DanglingLink",
         [](const QString& d, const QString&, QString* p) {
             *p = d + "/dangling";
             return MakeLink(QStringLiteral("nothing"), *p);
         },
         "does not exist"},
        {"ThePort",
         [](const QString&, const QString& port, QString* p) {
             *p = port;
             return true;
         },
         "the serial port"},
        {"LinkToThePort",
         [](const QString& d, const QString& port, QString* p) {
             *p = d + "/ttyBox";
             return MakeLink(port, *p);
         },
         "the serial port"},
    };
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        QTemporaryDir dir;
        QString path;
        ASSERT_TRUE(t.make(dir.path(), e.sim().ptyPath(), &path));
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) // no device node without root
            continue;
        const FileState before = StateOf(path);
        const QStringList names = Names(dir.path());
        const int requests = e.sim().eventCount(QStringLiteral("request"));
        const int boxes = int(e.rec.boxes.size());
        const int failedLines = e.memoCount(Failed);

        Backup(e, path);

        ASSERT_NE(FinishedJob(e), nullptr);
        EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Failed);
        EXPECT_EQ(FinishedJob(e)->detail, Failed);
        ASSERT_EQ(int(e.rec.boxes.size()), boxes + 1);
        EXPECT_EQ(e.rec.boxes.back().type, MsgType::Error);
        EXPECT_EQ(e.rec.boxes.back().text, Failed);
        EXPECT_EQ(e.memoCount(Failed), failedLines + 1);
        EXPECT_EQ(e.form().Lb_Status.caption, Failed);
        // The reason, with the name, in the log the user sees.
        const QStringList lines = e.rec.memo.split(QStringLiteral("\r\n"));
        bool said = false;
        for (const QString& line : lines)
            said = said || (line.contains(path) && line.contains(QString::fromLatin1(t.reason)));
        EXPECT_TRUE(said) << e.rec.memo.toStdString();

        EXPECT_EQ(StateOf(path), before) << "before: " << before.describe() << "\nafter: " << StateOf(path).describe();
        EXPECT_EQ(Names(dir.path()), names);
        PumpFor(200);
        EXPECT_EQ(e.sim().eventCount(QStringLiteral("request")), requests) << "the box was asked for the backup";
    }
    ExpectReadyAndIdle(e);
}

// The file was a file when it was chosen; during the download a FIFO
// takes its name.  The write at the end looks again and leaves the FIFO.
TEST(BackupTarget, ANameThatTurnsIntoAFifoDuringTheDownloadIsRefusedAtTheEnd)
{
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("backup.bin"));
    ASSERT_TRUE(WriteWhole(path, "an older backup"));
    bool swapped = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!swapped && e.rec.lastMaximum == int(NorFirmwareArea) && e.rec.lastPosition > int(NorFirmwareArea / 2))
            swapped = QFile::remove(path) && MakeFifo(path);
    });
    watch.start(5);
    Backup(e, path);
    watch.stop();
    ASSERT_TRUE(swapped);

    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Failed) << e.rec.memo.toStdString();
    EXPECT_EQ(BoxesOf(e, MsgType::Error), QStringList{Failed});
    EXPECT_TRUE(e.rec.memo.contains(path + QStringLiteral(" is a FIFO"))) << e.rec.memo.toStdString();
    EXPECT_EQ(StateOf(path).type, mode_t(S_IFIFO));
    EXPECT_EQ(Names(dir.path()), QStringList{"backup.bin"});
    ExpectReadyAndIdle(e);
}

TEST(BackupTarget, ALinkToAFileWritesTheFileAndStays)
{
    ZT_E2E(e, QxBox("QX110", false));
    ASSERT_TRUE(MakeQxReady(e));
    const QByteArray flash = ReadWhole(e.sim().flashFile());
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.filePath("real")));
    ASSERT_TRUE(WriteWhole(dir.filePath("real/backup.bin"), "an older backup"));
    const QString link = dir.filePath("backup.bin");
    ASSERT_TRUE(MakeLink(QStringLiteral("real/backup.bin"), link));
    const FileState before = StateOf(link);

    Backup(e, link);

    ASSERT_NE(FinishedJob(e), nullptr);
    EXPECT_EQ(FinishedJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    EXPECT_EQ(StateOf(link), before) << "the link was replaced";
    EXPECT_TRUE(ReadWhole(dir.filePath("real/backup.bin")) == flash.left(NorFirmwareArea));
    EXPECT_EQ(Names(dir.filePath("real")), QStringList{"backup.bin"});
    EXPECT_EQ(WithoutSummary(BoxesOf(e, MsgType::Information)), QStringList{"Backup saved:\r\n" + link});
}

} // namespace
