#include "jobs/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {

namespace {

QString SystemError(const char* what, int error)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(error)));
}

QString PathError(const QString& path, int error)
{
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

// The path with every symbolic link resolved; empty when that fails.
QByteArray RealPath(const QByteArray& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.constData(), resolved) ? QByteArray(resolved) : QByteArray();
}

// Where a name that does not exist yet would be made: its folder resolved.
QByteArray NewNameAt(const QString& absolute)
{
    const QFileInfo info(absolute);
    const QByteArray folder = RealPath(QFile::encodeName(info.absolutePath()));
    if (folder.isEmpty())
        return QByteArray();
    return (folder == "/" ? QByteArray() : folder) + '/' + QFile::encodeName(info.fileName());
}

// Why what is there (st, not following a link) must not be written; empty
// when it is a regular file that none of the kept files is.
// The kept files as they are now: their device and inode, when they are there.
struct KeptId {
    const KeptFile* file;
    dev_t device;
    ino_t inode;
};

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

QString Refusal(const QString& path, const QString& shown, const struct stat& st, const std::vector<KeptId>& kept)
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

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, int* error)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

// The mode a new file gets: that of the file it replaces, else the usual
// one for a new file.
mode_t ModeFor(const QByteArray& target)
{
    struct stat st {};
    if (::stat(target.constData(), &st) == 0)
        return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The file system cannot exchange or refuse to replace names: the plain
// rename has to do, right after the last look.
bool Unsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

} // namespace

WriteTarget CheckWriteTarget(const QString& path, const KeptFiles& kept)
{
    WriteTarget target;
    if (path.isEmpty()) {
        target.refusal = QStringLiteral("no file name given");
        return target;
    }
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QByteArray name = QFile::encodeName(absolute);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        if (errno != ENOENT) {
            target.refusal = PathError(path, errno);
            return target;
        }
        // A new name: its folder must be there.
        const QByteArray made = NewNameAt(absolute);
        if (made.isEmpty()) {
            target.refusal = QStringLiteral("the folder of %1 does not exist").arg(path);
            return target;
        }
        target.path = QFile::decodeName(made);
        for (const KeptFile& file : kept) {
            // A kept file that is not there yet (the backup's new name) is
            // the same file by its name alone.
            if (file.path.isEmpty() || QFileInfo::exists(file.path) || QFileInfo(file.path).isSymLink())
                continue;
            if (NewNameAt(QFileInfo(file.path).absoluteFilePath()) == made) {
                target.refusal = QStringLiteral("%1 is the same file as %2 %3").arg(path, file.what, file.path);
                return target;
            }
        }
        return target;
    }

    QString shown = path;
    QByteArray resolved = name;
    if (S_ISLNK(st.st_mode)) {
        if (::stat(name.constData(), &st) != 0) {
            const int error = errno;
            char to[PATH_MAX];
            const ssize_t n = ::readlink(name.constData(), to, sizeof to - 1);
            const QString linkTarget = n > 0 ? QFile::decodeName(QByteArray(to, int(n))) : QString();
            target.refusal = error == ENOENT
                                 ? QStringLiteral("%1 is a symbolic link to %2, which does not exist").arg(path, linkTarget)
                                 : PathError(path, error);
            return target;
        }
        resolved = RealPath(name);
        if (resolved.isEmpty()) {
            target.refusal = PathError(path, errno);
            return target;
        }
        shown = QStringLiteral("%1 (a symbolic link to %2)").arg(path, QFile::decodeName(resolved));
    }
    target.refusal = Refusal(path, shown, st, IdsOf(kept));
    target.path = QFile::decodeName(resolved);
    target.exists = true;
    return target;
}

bool WriteFileReplacing(const QString& path, const std::uint8_t* data, std::size_t size, QString* error,
                        const KeptFiles& kept)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const WriteTarget first = CheckWriteTarget(path, kept);
    if (!first.allowed())
        return fail(first.refusal);
    const QFileInfo info(first.path);
    const QByteArray target = QFile::encodeName(first.path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // A hidden name next to the target: the rename then stays inside one
    // file system, and a file manager does not show the half-written file.
    QByteArray temp = folder + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";

    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(SystemError("cannot create a file in the folder", errno));
    const auto discard = [&](const char* what, int err) {
        ::close(fd);
        ::unlink(temp.constData());
        return fail(SystemError(what, err));
    };
    int err = 0;
    if (::fchmod(fd, ModeFor(target)) < 0)
        return discard("cannot set the file's mode", errno);
    if (!WriteAll(fd, data, size, &err))
        return discard("cannot write the file", err);
    if (::fsync(fd) < 0)
        return discard("cannot flush the file to the disk", errno);
    if (::close(fd) < 0) {
        err = errno;
        ::unlink(temp.constData());
        return fail(SystemError("cannot close the file", err));
    }
    const auto drop = [&](const QString& why) {
        ::unlink(temp.constData());
        return fail(why);
    };

    // The name may have changed since it was chosen (a backup is checked
    // when the file is picked and written minutes later): look again, and
    // put the new file in place so that whatever is found there at that
    // instant is kept unless it is a regular file.
    bool placed = false;
    for (int attempt = 0; attempt < 3 && !placed; ++attempt) {
        const WriteTarget now = CheckWriteTarget(path, kept);
        if (!now.allowed())
            return drop(now.refusal);
        if (now.path != first.path)
            return drop(QStringLiteral("%1 changed while it was being written").arg(path));
        if (!now.exists) {
            if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
                placed = true;
                break;
            }
            if (errno == EEXIST)
                continue; // a name came meanwhile: look at it
            if (!Unsupported(errno))
                return drop(SystemError("cannot replace the file", errno));
        } else {
            // Taken before the exchange: a kept file's own name may be the one exchanged.
            const std::vector<KeptId> ids = IdsOf(kept);
            if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0) {
                // The temporary name now holds what was there.
                struct stat old {};
                const QString refusal = ::lstat(temp.constData(), &old) == 0 ? Refusal(path, path, old, ids) : QString();
                if (refusal.isEmpty()) {
                    ::unlink(temp.constData());
                    placed = true;
                    break;
                }
                // Not a file to replace after all: back to its name.
                if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0)
                    return drop(refusal);
                ::rename(temp.constData(), target.constData());
                return fail(refusal);
            }
            if (errno == ENOENT)
                continue; // gone meanwhile
            if (!Unsupported(errno))
                return drop(SystemError("cannot replace the file", errno));
        }
        if (::rename(temp.constData(), target.constData()) < 0)
            return drop(SystemError("cannot replace the file", errno));
        placed = true;
    }
    if (!placed)
        return drop(QStringLiteral("%1 kept changing while it was being written").arg(path));
    // The new name itself reaches the disk with the folder.
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

int OpenFileForLog(const QString& path, const KeptFiles& kept, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return -1;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        const WriteTarget target = CheckWriteTarget(path, kept);
        if (!target.allowed())
            return fail(target.refusal);
        const QByteArray name = QFile::encodeName(target.path);
        if (!target.exists) {
            // Only ever a file of its own: O_EXCL opens nothing that is there.
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd >= 0)
                return fd;
            if (errno == EEXIST)
                continue;
            return fail(PathError(path, errno));
        }
        // A reference that opens nothing (no device is opened, no FIFO
        // waited on, no link followed), looked at, and only then opened for
        // writing through itself: what is written is what was looked at.
        const int ref = ::open(name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (ref < 0) {
            if (errno == ENOENT)
                continue;
            return fail(PathError(path, errno));
        }
        struct stat st {};
        if (::fstat(ref, &st) != 0) {
            const int e = errno;
            ::close(ref);
            return fail(PathError(path, e));
        }
        const QString refusal = Refusal(path, path, st, IdsOf(kept));
        if (!refusal.isEmpty()) {
            ::close(ref);
            return fail(refusal);
        }
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(ref);
        const int fd = ::open(self.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        const int e = errno;
        ::close(ref);
        if (fd < 0)
            return fail(PathError(path, e));
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino
            || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            return fail(QStringLiteral("%1 changed while it was being opened").arg(path));
        }
        if (::ftruncate(fd, 0) != 0) {
            const int t = errno;
            ::close(fd);
            return fail(PathError(path, t));
        }
        return fd;
    }
    return fail(QStringLiteral("%1 kept changing while it was being opened").arg(path));
}

} // namespace zt
