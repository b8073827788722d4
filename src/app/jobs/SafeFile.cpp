#include "jobs/SafeFile.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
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

} // namespace

bool WriteFileReplacing(const QString& path, const std::uint8_t* data, std::size_t size, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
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
    if (::rename(temp.constData(), target.constData()) < 0) {
        err = errno;
        ::unlink(temp.constData());
        return fail(SystemError("cannot replace the file", err));
    }
    // The new name itself reaches the disk with the folder.
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace zt
