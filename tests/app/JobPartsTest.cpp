// The pieces the jobs are built from: the JFFS2 search over an image, the
// erase range, and the file that is replaced only when it is whole.
#include "JobRig.h"
#include "jobs/EraseRange.h"
#include "jobs/ImageSource.h"
#include "jobs/SafeFile.h"
#include "locale/Catalogue.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zt;

namespace {

// The returned reader keeps a reference to bytes, so the vector must outlive it; a temporary would
// dangle. An offset at or past the end reads 0 bytes, and a block that runs over the end gives a
// short count.
ImageReader Reader(const std::vector<std::uint8_t>& bytes)
{
    return [&bytes](std::int64_t offset, std::uint8_t* out, int n) {
        if (offset >= std::int64_t(bytes.size()))
            return 0;
        const int count = int(std::min<std::int64_t>(n, std::int64_t(bytes.size()) - offset));
        std::copy(bytes.begin() + offset, bytes.begin() + offset + count, out);
        // What a reader must not look at: the rest of the buffer.
        std::fill(out + count, out + n, std::uint8_t(0x85));
        return count;
    };
}

TEST(Jffs2Search, BlockCountIsRoundedHalvesToEven)
{
    struct Case {
        std::int64_t size;
        std::int64_t blocks;
    };
    // Exact halves separate this from ordinary rounding: with 0x20000 blocks, 0x30000 is 1.5 and
    // gives 2, while 0x50000 is 2.5 and also gives 2. 0x610000 is 48.5 and goes down to 48,
    // 0x630000 is 49.5 and goes up to 50.
    const Case cases[] = {{0, 0}, {0xFFFF, 0}, {0x10000, 0}, {0x10001, 1}, {0x30000, 2}, {0x50000, 2},
                          {0x610000, 48}, {0x630000, 50}, {0x640000, 50}, {0x7C0000, 62}};
    for (const Case& c : cases)
        EXPECT_EQ(RoundedBlocks(c.size, 0x20000), c.blocks) << std::hex << c.size;
}

TEST(Jffs2Search, FirstBlockWithTheMagicWins)
{
    // Five blocks of 64 bytes with the magic at the start of blocks 2 and 4, so offsets 128 and
    // 256 both qualify and the lower one must come back.
    std::vector<std::uint8_t> image(64 * 5, 0);
    image[64 * 2] = 0x19;
    image[64 * 2 + 1] = 0x85;
    image[64 * 4] = 0x19;
    image[64 * 4 + 1] = 0x85;
    EXPECT_EQ(FindJffs2(std::int64_t(image.size()), 64, Reader(image)), 128u);
    image[0] = 0x19;
    image[1] = 0x85;
    EXPECT_EQ(FindJffs2(std::int64_t(image.size()), 64, Reader(image)), 0u); // at 0: the search ends, none
    // The magic must start the block.
    std::vector<std::uint8_t> inside(64 * 3, 0);
    // Offset 65 is one byte into block 1, and a search that scanned every byte would report it.
    inside[65] = 0x19;
    inside[66] = 0x85;
    EXPECT_EQ(FindJffs2(std::int64_t(inside.size()), 64, Reader(inside)), 0u);
}

TEST(Jffs2Search, ShortReadPastTheEndIsNoMagicAndNoError)
{
    // Three bytes in blocks of two round up to two blocks: the second block
    // holds one byte, 0x19, and nothing behind it.
    const std::vector<std::uint8_t> image = {0, 0, 0x19};
    // The reader returns 1 for the block at offset 2 and pads the buffer with 0x85. A search that
    // ignored the count would see 0x19 0x85 there and answer 2 instead of 0.
    EXPECT_EQ(FindJffs2(3, 2, Reader(image)), 0u);
    // A reader that fails there is no error either.
    const ImageReader failing = [](std::int64_t offset, std::uint8_t*, int) { return offset == 0 ? 2 : -1; };
    EXPECT_EQ(FindJffs2(3, 2, failing), 0u);
}

TEST(EraseRangeRule, RangesOfTheFlashJob)
{
    struct Case {
        const char* name;
        std::int64_t size;
        std::uint32_t jffs2;
        std::int64_t firstStart, firstSize;
        std::uint32_t start, size2;
    };
    // The area ends at 0x7C0000 and a jffs2 of 0 stands for none. Without JFFS2 the start is size
    // + 1 rounded up to a block: 0x400000 becomes 0x400001 and then 0x420000, leaving 0x7C0000 -
    // 0x420000 = 0x3A0000, while 0x3FFFFF lands exactly on 0x400000. The first pair is the raw
    // result and may be empty or negative, as in the last row with -1; the final pair is then 0,
    // 0.
    const Case cases[] = {
        {"JFFS2 at its area", 0x640000, 0x600000, 0x600000, 0x1C0000, 0x600000, 0x1C0000},
        {"JFFS2 elsewhere", 0x640000, 0x400000, 0x400000, 0x3C0000, 0, 0},
        {"none, next boundary above size + 1", 0x400000, 0, 0x420000, 0x3A0000, 0x420000, 0x3A0000},
        {"none, not on a boundary", 0x3FFFFF, 0, 0x400000, 0x3C0000, 0x400000, 0x3C0000},
        {"none, ends a block before the end", 0x7A0000, 0, 0x7C0000, 0, 0, 0},
        {"none, the whole area", 0x7C0000, 0, 0x7C0001, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EraseRange r = ComputeEraseRange(c.size, c.jffs2, 0x20000, 0x7C0000);
        EXPECT_EQ(r.firstStart, c.firstStart);
        EXPECT_EQ(r.firstSize, c.firstSize);
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.size, c.size2);
    }
}

TEST(ImageFile, ReadsInBlocksAndAFileThatEndsEarlyIsAReadError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("image.bin");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(3000, 'x'));
    f.close();
    int error = 0;
    std::unique_ptr<ImageSource> image = OpenImageFile(path, &error);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), 3000);
    std::uint8_t block[1024];
    image->next(block, 1024);
    // The first 1024 bytes are already consumed, so after the cut to 1500 only 476 are left for
    // the next block. next() must throw on that, whereas readAt() reports the same situation
    // through its count.
    QFile::resize(path, 1500);
    EXPECT_THROW(image->next(block, 1024), EImageRead);
    EXPECT_EQ(image->readAt(1400, block, 16), 16);
    EXPECT_EQ(image->readAt(1490, block, 16), 10); // short at the end
    EXPECT_EQ(image->readAt(1600, block, 16), 0);

    // A failed open returns null and leaves the errno value in error, so the caller can tell a
    // missing file from a folder.
    EXPECT_FALSE(OpenImageFile(dir.filePath("missing"), &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(OpenImageFile(dir.path(), &error));
    EXPECT_EQ(error, EISDIR);
}

TEST(ImageFile, OnlyARegularFileIsAnImage)
{
    // A FIFO nobody writes to used to block the open (and the window with
    // it); /dev/zero never ends.  Neither has a size to flash.
    QTemporaryDir dir;
    const QString fifo = dir.filePath("image.fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& path : {fifo, QStringLiteral("/dev/zero")}) {
        // Declared inside the loop so that EINVAL from the first path cannot satisfy the check for
        // the second.
        int error = 0;
        EXPECT_FALSE(OpenImageFile(path, &error)) << path.toStdString();
        EXPECT_EQ(error, EINVAL) << path.toStdString();
    }
}

// ---------------------------------------------------------------- file

class ReplacedFile : public testing::Test {
protected:
    QByteArray read(const QString& path) const
    {
        QFile f(path);
        // The marker keeps a file that cannot be opened apart from one that is empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
    QStringList entries(const QString& folder) const
    {
        // Hidden entries are listed too, so a temporary file left under a dot name would make the
        // comparisons fail.
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // The ASSERT only leaves this helper, not the calling test. The file is closed when f goes out
    // of scope, which the read-only remount further down depends on.
    void writeOld(const QString& path)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old backup");
    }
    QTemporaryDir dir;
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(200000, 0x5A);
};

TEST_F(ReplacedFile, ReplacesTheOldOneWholeAndKeepsItsMode)
{
    const QString path = dir.filePath("backup.bin");
    writeOld(path);
    // 0640 differs from the 0644 a new file gets under the usual umask, so the final check shows
    // that the mode came from the old file.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    QString why;
    ASSERT_TRUE(WriteFileReplacing(path, data.data(), data.size(), &why)) << why.toStdString();
    EXPECT_EQ(read(path), QByteArray(reinterpret_cast<const char*>(data.data()), int(data.size())));
    EXPECT_EQ(entries(dir.path()), QStringList{"backup.bin"});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ReplacedFile, FolderThatIsNotThereFails)
{
    QString why;
    EXPECT_FALSE(WriteFileReplacing(dir.filePath("gone/backup.bin"), data.data(), data.size(), &why));
    EXPECT_FALSE(why.isEmpty());
    // The missing folder must not be created as a side effect either.
    EXPECT_TRUE(entries(dir.path()).isEmpty());
}

// A small file system of its own: full, or turned read-only.
class SmallDisk : public ReplacedFile {
protected:
    void SetUp() override
    {
        // gtest calls TearDown even after a skip or a failed assertion here, so mounted is set
        // only once the mount has succeeded.
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        mountPoint = dir.filePath("disk");
        ASSERT_TRUE(QDir().mkpath(mountPoint));
        ASSERT_EQ(::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=64k"), 0)
            << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        // The unmount has to come before the destructor of dir removes the tree. MNT_DETACH takes
        // the mount out of the tree even if something still holds it open.
        if (mounted)
            ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
    }
    QString mountPoint;
    bool mounted = false;
};

TEST_F(SmallDisk, FullDiskKeepsTheOldFileAndLeavesNothingBehind)
{
    const QString path = mountPoint + "/backup.bin";
    writeOld(path);
    QString why;
    EXPECT_FALSE(WriteFileReplacing(path, data.data(), data.size(), &why)); // 200000 bytes, 64 KiB disk
    // The reason must carry the system's own text for ENOSPC, not just a general failure message.
    EXPECT_TRUE(why.contains(std::strerror(ENOSPC))) << why.toStdString();
    EXPECT_EQ(read(path), "old backup");
    EXPECT_EQ(entries(mountPoint), QStringList{"backup.bin"});
}

TEST_F(SmallDisk, ReadOnlyFolderKeepsTheOldFile)
{
    const QString path = mountPoint + "/backup.bin";
    writeOld(path);
    // A remount ignores source and type, hence the null pointers. It must follow writeOld, which
    // needs the disk writable.
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(mountPoint).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    // 100 bytes fit easily into 64 KiB, so a failure here can only come from the read-only state
    // and not from lack of space.
    const std::vector<std::uint8_t> small(100, 1);
    QString why;
    EXPECT_FALSE(WriteFileReplacing(path, small.data(), small.size(), &why));
    EXPECT_TRUE(why.contains(std::strerror(EROFS))) << why.toStdString();
    EXPECT_EQ(read(path), "old backup");
    EXPECT_EQ(entries(mountPoint), QStringList{"backup.bin"});
}

// A backup onto a full disk or a read-only one: refused before the box is
// read, with the system's own words in the log the user sees, and the
// summary says that no file was written.
TEST_F(SmallDisk, BackupOntoAFullOrReadOnlyDiskIsRefusedBeforeTheBoxIsRead)
{
    BuildLocales();
    const QString path = mountPoint + "/backup.bin";
    const struct {
        const char* name;
        bool readOnly;
        int error;
    } cases[] = {{"Full", false, ENOSPC}, {"ReadOnly", true, EROFS}}; // in this order: read-only stays
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.readOnly) {
            ASSERT_EQ(::mount(nullptr, QFile::encodeName(mountPoint).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        test::JobRig rig("QX110");
        int downloads = 0;
        rig.box.onRequest = [&](const test::BoxRequest& r) {
            if (r.op == OP_DOWNLOAD)
                ++downloads;
        };
        rig.rec().fileAnswers = {path};
        rig.form().Invoke([&] { rig.form().Bt_BackupClick(); });

        EXPECT_EQ(downloads, 0) << "the box was read";
        const QString reason = QString::fromLocal8Bit(std::strerror(c.error));
        const QStringList lines = test::Lines(rig.rec().memo);
        EXPECT_EQ(lines.filter(QStringLiteral("The backup is not written: ") + path).filter(reason).size(), 1)
            << rig.rec().memo.toStdString();
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.last(), QStringLiteral("Job backup failed: Error while creating Backup"));
        const QString file = lines[lines.size() - 2];
        EXPECT_TRUE(file.startsWith(QStringLiteral("Job backup: backup file %1: no file was written (").arg(path))
                    && file.contains(reason))
            << file.toStdString();
        EXPECT_TRUE(entries(mountPoint).isEmpty());
    }
}

} // namespace
