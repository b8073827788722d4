#include "jobs/SafeFile.h"
#include "jobs/SafePath.h"

#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {

namespace {

using detail::IdsOf;
using detail::KeptId;
using detail::PathError;
using detail::Place;
using detail::PlacedName;
using detail::TypeRefusal;
using detail::WriteMode;

QString SystemError(const char* what, int error)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(error)));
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
mode_t ModeFor(const PlacedName& target)
{
    if (target.exists)
        return target.st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A hidden name of its own next to the target, made in the target's
// folder: the rename then stays inside one file system, and a file manager
// does not show the half-written file.
int MakeTemporary(int folder, const QByteArray& name, QByteArray* temp)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray suffix(6, 'x');
        for (char& c : suffix)
            c = letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
        *temp = "." + name + "." + suffix;
        const int fd = ::openat(folder, temp->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The file system cannot exchange or refuse to replace names: the plain
// rename has to do, right after the last look.
bool Unsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

} // namespace

WriteTarget CheckWriteTarget(const QString& path, const KeptFiles& kept, std::uint64_t room)
{
    const PlacedName placed = Place(path, kept, WriteMode::Replace, room);
    WriteTarget target;
    target.refusal = placed.refusal;
    if (placed.allowed()) {
        target.path = placed.resolved();
        target.exists = placed.exists;
    }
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
    const PlacedName first = Place(path, kept, WriteMode::Replace);
    if (!first.allowed())
        return fail(first.refusal);
    // From here on every name is taken relative to the folder that was
    // checked: a folder renamed or a link put in its way meanwhile cannot
    // lead the file anywhere else.
    const int folder = first.folder;
    const QByteArray& target = first.name;
    QByteArray temp;
    const int fd = MakeTemporary(folder, target, &temp);
    if (fd < 0)
        return fail(SystemError("cannot create a file in the folder", errno));
    const auto discard = [&](const char* what, int err) {
        ::close(fd);
        ::unlinkat(folder, temp.constData(), 0);
        return fail(SystemError(what, err));
    };
    int err = 0;
    if (::fchmod(fd, ModeFor(first)) < 0)
        return discard("cannot set the file's mode", errno);
    if (!WriteAll(fd, data, size, &err))
        return discard("cannot write the file", err);
    if (::fsync(fd) < 0)
        return discard("cannot flush the file to the disk", errno);
    if (::close(fd) < 0) {
        err = errno;
        ::unlinkat(folder, temp.constData(), 0);
        return fail(SystemError("cannot close the file", err));
    }
    const auto drop = [&](const QString& why) {
        ::unlinkat(folder, temp.constData(), 0);
        return fail(why);
    };

    // The name may have changed since it was chosen (a backup is checked
    // when the file is picked and written minutes later): look again, and
    // put the new file in place so that whatever is found there at that
    // instant is kept unless it is a regular file.
    bool placed = false;
    for (int attempt = 0; attempt < 3 && !placed; ++attempt) {
        const PlacedName now = Place(path, kept, WriteMode::Replace);
        if (!now.allowed())
            return drop(now.refusal);
        if (now.name != target || now.folderStat.st_dev != first.folderStat.st_dev
            || now.folderStat.st_ino != first.folderStat.st_ino)
            return drop(QStringLiteral("%1 changed while it was being written").arg(path));
        if (!now.exists) {
            if (::renameat2(folder, temp.constData(), folder, target.constData(), RENAME_NOREPLACE) == 0) {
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
            if (::renameat2(folder, temp.constData(), folder, target.constData(), RENAME_EXCHANGE) == 0) {
                // The temporary name now holds what was there.
                struct stat old {};
                const QString refusal = ::fstatat(folder, temp.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0
                                            ? TypeRefusal(path, path, old, ids)
                                            : QString();
                if (refusal.isEmpty()) {
                    ::unlinkat(folder, temp.constData(), 0);
                    placed = true;
                    break;
                }
                // Not a file to replace after all: back to its name.
                if (::renameat2(folder, temp.constData(), folder, target.constData(), RENAME_EXCHANGE) == 0)
                    return drop(refusal);
                ::renameat(folder, temp.constData(), folder, target.constData());
                return fail(refusal);
            }
            if (errno == ENOENT)
                continue; // gone meanwhile
            if (!Unsupported(errno))
                return drop(SystemError("cannot replace the file", errno));
        }
        if (::renameat(folder, temp.constData(), folder, target.constData()) < 0)
            return drop(SystemError("cannot replace the file", errno));
        placed = true;
    }
    if (!placed)
        return drop(QStringLiteral("%1 kept changing while it was being written").arg(path));
    // The new name itself reaches the disk with the folder.
    const int dir = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        const PlacedName target = Place(path, kept, WriteMode::InPlace);
        if (!target.allowed())
            return fail(target.refusal);
        const char* name = target.name.constData();
        if (!target.exists) {
            // Only ever a file of its own: O_EXCL opens nothing that is there.
            const int fd = ::openat(target.folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                    0666);
            if (fd >= 0)
                return fd;
            if (errno == EEXIST)
                continue;
            return fail(PathError(path, errno));
        }
        // A reference that opens nothing (no device is opened, no FIFO
        // waited on, no link followed), looked at, and only then opened for
        // writing through itself: what is written is what was looked at.
        const int ref = ::openat(target.folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
        if (st.st_dev != target.st.st_dev || st.st_ino != target.st.st_ino) {
            ::close(ref); // another file took the name since it was looked at: look again
            continue;
        }
        QString refusal = TypeRefusal(path, path, st, IdsOf(kept));
        if (refusal.isEmpty())
            refusal = detail::FileSystemRefusal(ref, path);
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
