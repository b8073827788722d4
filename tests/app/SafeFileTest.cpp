// The files the tool writes (a backup, a saved log, the command line's
// log): a regular file or a new name, a symbolic link written through to
// its file; anything else is refused with its reason and left as it was.
#include "FileStates.h"
#include "PtyPair.h"
#include "jobs/SafeFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

namespace {

const QByteArray Old("what was there before");
const QByteArray New("the bytes the tool writes");

bool Write(const QString& path, const QByteArray& bytes, mode_t mode = 0644)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// The folder's names, hidden ones too (a temporary file left behind shows).
QStringList Names(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// Every name under folder, however deep, with its state (links not followed).
std::map<QString, FileState> TreeOf(const QString& folder)
{
    std::map<QString, FileState> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree[path] = StateOf(path);
    }
    return tree;
}

bool NeedsRoot(QString* skip)
{
    if (::geteuid() == 0)
        return false;
    *skip = QStringLiteral("making names as another user needs root");
    return true;
}

// A name the kernel's own file system holds; skipped where it is not there.
bool KernelName(const QString& name, QString* p, QString* skip)
{
    *p = name;
    if (QFileInfo::exists(QFileInfo(name).path()))
        return true;
    *skip = name + QStringLiteral(" is not there");
    return false;
}

// One kind of name the tool is asked to write.  make() builds it in the
// folder and gives the name to write; kept are the files of the run that
// must not be written (the image, the port).
struct Refused {
    const char* name;
    std::function<bool(const QString& dir, QString* path, KeptFiles* kept, QString* skip)> make;
    const char* reason; // a part of the refusal's text
};

class Targets : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QTemporaryDir dir;
    PtyPair port;
};

std::vector<Refused> RefusedCases(PtyPair& port)
{
    return {
        {"DanglingLink",
         [](const QString& d, QString* p, KeptFiles*, QString*) {
             *p = d + "/dangling";
             return MakeLink("nothing-here", *p);
         },
         "does not exist"},
        {"DanglingLinkThroughALinkToAFolder",
         [](const QString& d, QString* p, KeptFiles*, QString*) {
             *p = d + "/dangling";
             return QDir().mkpath(d + "/real") && MakeLink("real", d + "/folder") && MakeLink("folder/nothing-here", *p);
         },
         "does not exist"},
        {"CharDevice",
         [](const QString& d, QString* p, KeptFiles*, QString* skip) {
             *p = d + "/full";
             if (MakeCharDevice(*p, 1, 7))
                 return true;
             *skip = "making a device node needs root";
             return false;
         },
         "device"},
        {"LinkToNullDevice",
         [](const QString& d, QString* p, KeptFiles*, QString* skip) {
             if (!MakeCharDevice(d + "/null", 1, 3)) {
                 *skip = "making a device node needs root";
                 return false;
             }
             *p = d + "/to-null";
             return MakeLink("null", *p);
         },
         "device"},
        {"Pty",
         [&port](const QString&, QString* p, KeptFiles*, QString*) {
             *p = port.slavePath();
             return port.ok();
         },
         "device"},
        {"Fifo",
         [](const QString& d, QString* p, KeptFiles*, QString*) {
             *p = d + "/fifo";
             return MakeFifo(*p);
         },
         "FIFO"},
        {"Socket",
         [](const QString& d, QString* p, KeptFiles*, QString*) {
             *p = d + "/socket";
             return MakeSocket(*p);
         },
         "socket"},
        {"Folder",
         [](const QString& d, QString* p, KeptFiles*, QString*) {
             *p = d + "/folder";
             return QDir().mkpath(*p) && Write(*p + "/inside.txt", Old);
         },
         "folder"},
        {"TheImage",
         [](const QString& d, QString* p, KeptFiles* kept, QString*) {
             *p = d + "/image.bin";
             kept->push_back({*p, QStringLiteral("the image")});
             return Write(*p, Old);
         },
         "the image"},
        {"TheImageByAnotherName",
         [](const QString& d, QString* p, KeptFiles* kept, QString*) {
             kept->push_back({d + "/image.bin", QStringLiteral("the image")});
             *p = d + "/same-inode.bin";
             return Write(d + "/image.bin", Old) && MakeHardLink(d + "/image.bin", *p);
         },
         "the image"},
        {"ThePort",
         [&port](const QString&, QString* p, KeptFiles* kept, QString*) {
             *p = port.slavePath();
             kept->push_back({port.slavePath(), QStringLiteral("the serial port")});
             return port.ok();
         },
         "the serial port"},
        {"LinkToThePort",
         [&port](const QString& d, QString* p, KeptFiles* kept, QString*) {
             *p = d + "/ttyBox";
             kept->push_back({*p, QStringLiteral("the serial port")});
             return port.ok() && MakeLink(port.slavePath(), *p);
         },
         "the serial port"},
        // Another user's link in a folder anyone may write to: it may lead
        // anywhere (root's own files), as the last name or on the way.
        {"AnotherUsersLinkInAStickyFolder",
         [](const QString& d, QString* p, KeptFiles*, QString* skip) {
             if (NeedsRoot(skip))
                 return false;
             const QString sticky = StickyFolder(d);
             *p = sticky + "/backup.bin";
             return !sticky.isEmpty() && Write(d + "/roots.bin", Old, 0600) && MakeLinkAsNobody(d + "/roots.bin", *p);
         },
         "symbolic link of user nobody"},
        {"AnotherUsersLinkToAFolderInAStickyFolder",
         [](const QString& d, QString* p, KeptFiles*, QString* skip) {
             if (NeedsRoot(skip))
                 return false;
             const QString sticky = StickyFolder(d);
             *p = sticky + "/into/backup.bin";
             return !sticky.isEmpty() && QDir().mkpath(d + "/roots") && Write(d + "/roots/backup.bin", Old, 0600)
                    && MakeLinkAsNobody(d + "/roots", sticky + "/into");
         },
         "symbolic link of user nobody"},
        // The kernel's files look like regular ones: a process's name, a
        // sysfs attribute, a new name in /proc.
        {"AProcFile",
         [](const QString&, QString* p, KeptFiles*, QString* skip) {
             return KernelName(QStringLiteral("/proc/self/comm"), p, skip);
         },
         "on a proc ("},
        {"ANewNameInProc",
         [](const QString&, QString* p, KeptFiles*, QString* skip) {
             return KernelName(QStringLiteral("/proc/self/zentaro.log"), p, skip);
         },
         "on a proc ("},
        {"ASysfsFile",
         [](const QString&, QString* p, KeptFiles*, QString* skip) {
             return KernelName(QStringLiteral("/sys/kernel/cpu_byteorder"), p, skip) && QFileInfo::exists(*p);
         },
         "on a sysfs ("},
    };
}

// Every refused kind, written whole and checked: refused with its reason,
// the name left with the same inode, type and content, nothing else made.
TEST_F(Targets, RefusedTargetsAreLeftAsTheyWere)
{
    for (const Refused& c : RefusedCases(port)) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        QString path, skip;
        KeptFiles kept;
        if (!c.make(folder.path(), &path, &kept, &skip)) {
            ASSERT_FALSE(skip.isEmpty()) << "cannot make the case";
            std::cout << "[  SKIPPED ] " << c.name << ": " << skip.toStdString() << "\n";
            continue;
        }
        const FileState before = StateOf(path);
        const QStringList names = Names(folder.path());
        const std::map<QString, FileState> tree = TreeOf(folder.path());
        const QByteArray portBefore = QFile::encodeName(port.slavePath());
        struct stat portState {};
        ASSERT_EQ(::stat(portBefore.constData(), &portState), 0);

        const WriteTarget target = CheckWriteTarget(path, kept);
        EXPECT_FALSE(target.allowed());
        EXPECT_TRUE(target.refusal.contains(QString::fromLatin1(c.reason)) && target.refusal.contains(path))
            << target.refusal.toStdString();

        QString why;
        EXPECT_FALSE(WriteFileReplacing(path, reinterpret_cast<const std::uint8_t*>(New.constData()),
                                        std::size_t(New.size()), &why, kept));
        EXPECT_EQ(why, target.refusal);

        QString logWhy;
        const int fd = OpenFileForLog(path, kept, &logWhy);
        EXPECT_LT(fd, 0);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(logWhy, target.refusal);

        const FileState after = StateOf(path);
        EXPECT_EQ(after, before) << "before: " << before.describe() << "\nafter: " << after.describe();
        EXPECT_EQ(Names(folder.path()), names);
        EXPECT_TRUE(TreeOf(folder.path()) == tree) << "a file in the folder was changed";
        struct stat portAfter {};
        ASSERT_EQ(::stat(portBefore.constData(), &portAfter), 0);
        EXPECT_TRUE(S_ISCHR(portAfter.st_mode) && portAfter.st_ino == portState.st_ino);
    }
}

// Written through WriteFileReplacing and through OpenFileForLog: a regular
// file is replaced keeping its mode, a new name is made, a link is written
// through to its file and stays a link.
TEST_F(Targets, RegularFilesNewNamesAndLinksToFilesAreWritten)
{
    const struct {
        const char* name;
        bool viaLog;
    } writers[] = {{"WriteFileReplacing", false}, {"OpenFileForLog", true}};
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        QTemporaryDir folder;
        const QString d = folder.path();
        const auto write = [&](const QString& path) {
            if (!w.viaLog) {
                QString why;
                const bool ok = WriteFileReplacing(path, reinterpret_cast<const std::uint8_t*>(New.constData()),
                                                   std::size_t(New.size()), &why);
                EXPECT_TRUE(ok) << why.toStdString();
                return;
            }
            QString why;
            const int fd = OpenFileForLog(path, {}, &why);
            ASSERT_GE(fd, 0) << why.toStdString();
            EXPECT_EQ(::write(fd, New.constData(), std::size_t(New.size())), New.size());
            ::close(fd);
        };

        // A regular file: replaced whole, its mode kept.
        ASSERT_TRUE(Write(d + "/old.bin", Old + Old, 0640));
        EXPECT_TRUE(CheckWriteTarget(d + "/old.bin").allowed());
        write(d + "/old.bin");
        EXPECT_EQ(Read(d + "/old.bin"), New);
        EXPECT_EQ(StateOf(d + "/old.bin").mode, mode_t(0640));

        // A new name.
        EXPECT_TRUE(CheckWriteTarget(d + "/new.bin").allowed());
        write(d + "/new.bin");
        EXPECT_EQ(Read(d + "/new.bin"), New);
        EXPECT_EQ(StateOf(d + "/new.bin").type, mode_t(S_IFREG));

        // A link to a file in another folder: the file is written, the link stays.
        ASSERT_TRUE(QDir().mkpath(d + "/real"));
        ASSERT_TRUE(Write(d + "/real/file.bin", Old, 0600));
        ASSERT_TRUE(MakeLink("real/file.bin", d + "/link.bin"));
        const FileState link = StateOf(d + "/link.bin");
        const WriteTarget target = CheckWriteTarget(d + "/link.bin");
        EXPECT_TRUE(target.allowed()) << target.refusal.toStdString();
        EXPECT_EQ(QFileInfo(target.path).canonicalFilePath(), QFileInfo(d + "/real/file.bin").canonicalFilePath());
        write(d + "/link.bin");
        EXPECT_EQ(StateOf(d + "/link.bin"), link) << "the link was replaced";
        EXPECT_EQ(Read(d + "/real/file.bin"), New);
        EXPECT_EQ(StateOf(d + "/real/file.bin").mode, mode_t(0600));

        QStringList expected{"link.bin", "new.bin", "old.bin", "real"};
        EXPECT_EQ(Names(d), expected);
        EXPECT_EQ(Names(d + "/real"), QStringList{"file.bin"});
    }
}

// In a folder anyone may write to, a link is followed when it is the
// caller's own or the folder owner's, as the kernel would follow it.
TEST_F(Targets, LinksInAStickyFolderOfTheCallerOrTheFolderOwnerAreFollowed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder and a link of another user need root";
    const struct {
        const char* name;
        bool nobodysFolder; // the folder and the link are nobody's
    } cases[] = {{"TheCallersLink", false}, {"TheFolderOwnersLink", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString d = folder.path();
        const QString sticky = StickyFolder(d);
        ASSERT_FALSE(sticky.isEmpty());
        if (c.nobodysFolder) {
            ASSERT_EQ(::chown(QFile::encodeName(sticky).constData(), 65534, 65534), 0);
        }
        ASSERT_TRUE(Write(d + "/real.bin", Old, 0644));
        const QString link = sticky + "/out.bin";
        ASSERT_TRUE(c.nobodysFolder ? MakeLinkAsNobody(d + "/real.bin", link) : MakeLink(d + "/real.bin", link));
        const FileState linkBefore = StateOf(link);

        QString why;
        EXPECT_TRUE(WriteFileReplacing(link, reinterpret_cast<const std::uint8_t*>(New.constData()),
                                       std::size_t(New.size()), &why))
            << why.toStdString();
        EXPECT_EQ(Read(d + "/real.bin"), New);
        const int fd = OpenFileForLog(link, {}, &why);
        EXPECT_GE(fd, 0) << why.toStdString();
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, Old.constData(), std::size_t(Old.size())), Old.size());
            ::close(fd);
        }
        EXPECT_EQ(Read(d + "/real.bin"), Old);
        EXPECT_EQ(StateOf(link), linkBefore) << "the link was replaced";
    }
}

// Another user's file in a folder anyone may write to: replaced as a whole
// (a name of it elsewhere keeps what it held), never written in place.
TEST_F(Targets, AnotherUsersFileInAStickyFolderIsNotWrittenInPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file of another user needs root";
    const QString sticky = StickyFolder(dir.path());
    ASSERT_FALSE(sticky.isEmpty());
    const QString path = sticky + "/run.log";
    ASSERT_TRUE(MakeFileAsNobody(path));
    const FileState before = StateOf(path);

    QString why;
    const int fd = OpenFileForLog(path, {}, &why);
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_TRUE(why.contains(path) && why.contains(QStringLiteral("belongs to user nobody"))) << why.toStdString();
    EXPECT_EQ(StateOf(path), before);

    EXPECT_TRUE(WriteFileReplacing(path, reinterpret_cast<const std::uint8_t*>(New.constData()),
                                   std::size_t(New.size()), &why))
        << why.toStdString();
    EXPECT_EQ(Read(path), New);
    EXPECT_EQ(Names(sticky), QStringList{"run.log"});
}

} // namespace
