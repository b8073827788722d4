#include "jobs/SafePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace zt::detail {

QString PathError(const QString& path, int error)
{
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

namespace {

QString UserName(uid_t uid)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

// The folder's path as the kernel knows its descriptor.
QString FolderPath(int fd)
{
    char target[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(self.constData(), target, sizeof target - 1);
    return n > 0 ? QFile::decodeName(QByteArray(target, int(n))) : QString();
}

// Anyone may make names in it, and only a name's owner (or the folder's)
// may remove them: /tmp and its kin.
bool OpenToAll(const struct stat& folder)
{
    return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

// A name in such a folder that neither the caller nor the folder's owner
// made may have been put there to lead a write by this program elsewhere.
bool PutThereByAnother(const struct stat& folder, const struct stat& st)
{
    return OpenToAll(folder) && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid;
}

void Close(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The file systems whose files hold what is written to them: those on a
// disk (local, or a server's shared as files) and those in memory (tmpfs).
// Everything else (the kernel's own: proc, sysfs, debugfs, configfs,
// cgroup...; FUSE, which may be anything) is refused.
struct FileSystem {
    unsigned long magic;
    const char* name;
};

constexpr FileSystem Storing[] = {
    {0xEF53, "ext2/3/4"},       {0x58465342, "xfs"},        {0x9123683E, "btrfs"},     {0x01021994, "tmpfs"},
    {0x858458F6, "ramfs"},      {0xF2F52010, "f2fs"},       {0x3153464A, "jfs"},       {0x52654973, "reiserfs"},
    {0x4D44, "vfat"},           {0x2011BAB0, "exfat"},      {0x5346544E, "ntfs"},      {0x7366746E, "ntfs3"},
    {0x4244, "hfs"},            {0x482B, "hfsplus"},        {0x3434, "nilfs2"},        {0xCA451A4E, "bcachefs"},
    {0x2FC12FC1, "zfs"},        {0x794C7630, "overlay"},    {0x15013346, "udf"},       {0xF15F, "ecryptfs"},
    {0x6969, "nfs"},            {0xFF534D42, "cifs"},       {0xFE534D42, "smb2"},      {0x01021997, "9p"},
    {0x73717368, "squashfs"},   {0x9660, "iso9660"},        {0xE0F5E1E2, "erofs"},     {0x137D, "ext"},
};

constexpr FileSystem Refused[] = {
    {0x9FA0, "proc"},           {0x62656572, "sysfs"},      {0x64626720, "debugfs"},   {0x62656570, "configfs"},
    {0x0027E0EB, "cgroup"},     {0x63677270, "cgroup2"},    {0x73636673, "securityfs"}, {0x74726163, "tracefs"},
    {0x1CD1, "devpts"},         {0xCAFE4A11, "bpf"},        {0x6165676C, "pstore"},    {0xDE5E81E4, "efivarfs"},
    {0x19800202, "mqueue"},     {0x958458F6, "hugetlbfs"},  {0x65735543, "fusectl"},   {0x42494E4D, "binfmt_misc"},
    {0x0187, "autofs"},         {0x6E736673, "nsfs"},       {0x65735546, "fuse"},      {0xF97CFF8C, "selinuxfs"},
};

} // namespace

PlacedName::PlacedName(PlacedName&& other) noexcept
{
    *this = std::move(other);
}

PlacedName& PlacedName::operator=(PlacedName&& other) noexcept
{
    if (this != &other) {
        Close(folder);
        folder = std::exchange(other.folder, -1);
        folderStat = other.folderStat;
        name = std::move(other.name);
        exists = other.exists;
        st = other.st;
        throughLink = other.throughLink;
        refusal = std::move(other.refusal);
    }
    return *this;
}

PlacedName::~PlacedName()
{
    Close(folder);
}

QString PlacedName::resolved() const
{
    const QString dir = folder >= 0 ? FolderPath(folder) : QString();
    if (dir.isEmpty())
        return QFile::decodeName(name);
    return (dir == QLatin1String("/") ? QString() : dir) + u'/' + QFile::decodeName(name);
}

std::vector<KeptId> IdsOf(const KeptFiles& kept)
{
    std::vector<KeptId> ids;
    for (const KeptFile& file : kept) {
        struct stat st {};
        if (!file.path.isEmpty() && ::stat(QFile::encodeName(file.path).constData(), &st) == 0)
            ids.push_back({&file, st.st_dev, st.st_ino});
    }
    return ids;
}

QString TypeRefusal(const QString& path, const QString& shown, const struct stat& st, const std::vector<KeptId>& kept)
{
    for (const KeptId& id : kept) {
        if (id.device != st.st_dev || id.inode != st.st_ino)
            continue;
        const KeptFile& file = *id.file;
        if (QDir::cleanPath(QFileInfo(file.path).absoluteFilePath()) == QDir::cleanPath(QFileInfo(path).absoluteFilePath()))
            return QStringLiteral("%1 is %2").arg(shown, file.what);
        return QStringLiteral("%1 is the same file as %2 %3").arg(shown, file.what, file.path);
    }
    if (S_ISREG(st.st_mode))
        return QString();
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is a folder, not a file").arg(shown);
    if (S_ISCHR(st.st_mode))
        return QStringLiteral("%1 is a character device, not a regular file").arg(shown);
    if (S_ISBLK(st.st_mode))
        return QStringLiteral("%1 is a block device, not a regular file").arg(shown);
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("%1 is a FIFO (named pipe), not a regular file").arg(shown);
    if (S_ISSOCK(st.st_mode))
        return QStringLiteral("%1 is a socket, not a regular file").arg(shown);
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("%1 became a symbolic link while it was being written").arg(shown);
    return QStringLiteral("%1 is not a regular file").arg(shown);
}

QString FileSystemRefusal(int fd, const QString& shown)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return PathError(shown, errno);
    const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    for (const FileSystem& known : Storing)
        if (known.magic == type)
            return QString();
    QString name = QStringLiteral("type 0x%1").arg(type, 0, 16);
    for (const FileSystem& known : Refused)
        if (known.magic == type)
            name = QStringLiteral("%1 (%2)").arg(QString::fromLatin1(known.name), name);
    return QStringLiteral("%1 is on a %2 file system, not on a disk or tmpfs: the tool writes its files only there")
        .arg(shown, name);
}

namespace {

// Whether the folder's file system takes a file of size bytes now, where
// it says so (a file system that counts no blocks is not judged).
QString RoomRefusal(int folder, std::uint64_t size, const QString& shown)
{
    struct statvfs vfs {};
    if (::fstatvfs(folder, &vfs) != 0)
        return QString();
    if (vfs.f_flag & ST_RDONLY)
        return QStringLiteral("%1 cannot be written: its file system is mounted read-only (%2)")
            .arg(shown, QString::fromLocal8Bit(std::strerror(EROFS)));
    if (vfs.f_blocks == 0)
        return QString();
    const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    // Root may use the blocks kept back for it.
    const std::uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    const std::uint64_t free = blocks * unit;
    if (free >= size)
        return QString();
    return QStringLiteral("%1 cannot be written: its file system has %2 bytes free and the file takes %3 (%4)")
        .arg(shown)
        .arg(free)
        .arg(size)
        .arg(QString::fromLocal8Bit(std::strerror(ENOSPC)));
}

// Splits a path into its components, in order.
QList<QByteArray> Components(const QByteArray& path)
{
    QList<QByteArray> parts;
    for (const QByteArray& part : path.split('/'))
        if (!part.isEmpty())
            parts.append(part);
    return parts;
}

} // namespace

PlacedName Place(const QString& path, const KeptFiles& kept, WriteMode mode, std::uint64_t room)
{
    PlacedName placed;
    const auto refuse = [&](const QString& why) {
        Close(placed.folder);
        placed.refusal = why;
        return std::move(placed);
    };
    if (path.isEmpty())
        return refuse(QStringLiteral("no file name given"));
    const QByteArray bytes = QFile::encodeName(path);
    if (bytes.endsWith('/'))
        return refuse(QStringLiteral("%1 names a folder, not a file").arg(path));

    placed.folder = ::open(bytes.startsWith('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (placed.folder < 0)
        return refuse(PathError(path, errno));
    QList<QByteArray> todo = Components(bytes);
    int links = 0;
    QString linkTarget; // the last link followed, for a dangling one's refusal
    bool lastFromLink = false;
    while (!todo.isEmpty()) {
        const QByteArray part = todo.takeFirst();
        const bool last = todo.isEmpty();
        if (part == ".." || part == ".") {
            if (last)
                return refuse(QStringLiteral("%1 is a folder, not a file").arg(path));
            if (part == ".")
                continue;
            const int up = ::openat(placed.folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0)
                return refuse(PathError(path, errno));
            Close(placed.folder);
            placed.folder = up;
            continue;
        }
        if (::fstat(placed.folder, &placed.folderStat) != 0)
            return refuse(PathError(path, errno));
        struct stat st {};
        if (::fstatat(placed.folder, part.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error != ENOENT)
                return refuse(PathError(path, error));
            if (!last)
                return refuse(QStringLiteral("the folder of %1 does not exist").arg(path));
            if (lastFromLink)
                return refuse(QStringLiteral("%1 is a symbolic link to %2, which does not exist").arg(path, linkTarget));
            placed.name = part;
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (PutThereByAnother(placed.folderStat, st))
                return refuse(QStringLiteral("%1 leads through a symbolic link of user %2 in %3, a folder anyone may "
                                             "write to: such a link is followed only when it belongs to you or to the "
                                             "folder's owner")
                                  .arg(path, UserName(st.st_uid), FolderPath(placed.folder)));
            if (++links > 40)
                return refuse(PathError(path, ELOOP));
            char to[PATH_MAX];
            const ssize_t n = ::readlinkat(placed.folder, part.constData(), to, sizeof to);
            if (n < 0 || n >= ssize_t(sizeof to))
                return refuse(PathError(path, n < 0 ? errno : ENAMETOOLONG));
            const QByteArray target(to, int(n));
            linkTarget = QFile::decodeName(target);
            // The last name, once it came through a link, is a link's
            // target however many links follow.
            if (last)
                lastFromLink = true;
            placed.throughLink = true;
            if (target.startsWith('/')) {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0)
                    return refuse(PathError(path, errno));
                Close(placed.folder);
                placed.folder = root;
            }
            if (last && target.endsWith('/'))
                return refuse(QStringLiteral("%1 is a symbolic link to %2, a folder, not a file").arg(path, linkTarget));
            todo = Components(target) + todo;
            continue;
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode))
                return refuse(PathError(path, ENOTDIR));
            const int next = ::openat(placed.folder, part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                return refuse(PathError(path, errno));
            Close(placed.folder);
            placed.folder = next;
            continue;
        }
        placed.name = part;
        placed.exists = true;
        placed.st = st;
    }
    if (placed.name.isEmpty())
        return refuse(QStringLiteral("%1 is a folder, not a file").arg(path));

    const QString shown = placed.throughLink
                              ? QStringLiteral("%1 (a symbolic link to %2)").arg(path, placed.resolved())
                              : path;
    if (placed.exists) {
        const QString why = TypeRefusal(path, shown, placed.st, IdsOf(kept));
        if (!why.isEmpty())
            return refuse(why);
        // Written in place, another user's file would be changed under all
        // its names: in a folder open to all, only the caller's own or the
        // folder owner's.
        if (mode == WriteMode::InPlace && PutThereByAnother(placed.folderStat, placed.st))
            return refuse(QStringLiteral("%1 belongs to user %2 in %3, a folder anyone may write to: it is written "
                                         "only when it belongs to you or to the folder's owner")
                              .arg(shown, UserName(placed.st.st_uid), FolderPath(placed.folder)));
        const int file = ::openat(placed.folder, placed.name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (file < 0)
            return refuse(PathError(path, errno));
        const QString onDisk = FileSystemRefusal(file, shown);
        ::close(file);
        if (!onDisk.isEmpty())
            return refuse(onDisk);
    } else {
        // A kept file that is not there yet (the backup's new name) is the
        // same file by its folder and name alone.
        for (const KeptFile& file : kept) {
            if (file.path.isEmpty())
                continue;
            struct stat st {};
            if (::lstat(QFile::encodeName(file.path).constData(), &st) == 0)
                continue;
            const PlacedName other = Place(file.path, {}, WriteMode::Replace);
            if (other.allowed() && !other.exists && other.name == placed.name
                && other.folderStat.st_dev == placed.folderStat.st_dev
                && other.folderStat.st_ino == placed.folderStat.st_ino)
                return refuse(QStringLiteral("%1 is the same file as %2 %3").arg(path, file.what, file.path));
        }
    }
    const QString folderOnDisk = FileSystemRefusal(placed.folder, shown);
    if (!folderOnDisk.isEmpty())
        return refuse(folderOnDisk);
    if (room > 0) {
        const QString noRoom = RoomRefusal(placed.folder, room, shown);
        if (!noRoom.isEmpty())
            return refuse(noRoom);
    }
    return placed;
}

} // namespace zt::detail
