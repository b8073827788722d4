#include "records/TrustedFolder.h"

#include <QFile>
#include <QList>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt::records {

namespace {

QString Errno(const QByteArray& path, int error)
{
    return QStringLiteral("%1: %2").arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(error)));
}

void PushComponents(std::deque<QByteArray>& todo, const QByteArray& path)
{
    const QList<QByteArray> parts = path.split('/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!it->isEmpty() && *it != ".")
            todo.push_front(*it);
    }
}

} // namespace

QString MakeTrustedFolder(const QString& path, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return QString();
    };
    const QByteArray wanted = QFile::encodeName(path);
    if (!wanted.startsWith('/'))
        return fail(QStringLiteral("%1 is not an absolute path").arg(path));
    const uid_t me = ::geteuid();
    std::deque<QByteArray> todo;
    PushComponents(todo, wanted);
    QByteArray current; // "" is the root
    int links = 0;
    struct stat st {};
    while (!todo.empty()) {
        const QByteArray part = todo.front();
        todo.pop_front();
        if (part == "..") {
            current.truncate(std::max<qsizetype>(0, current.lastIndexOf('/')));
            continue;
        }
        const QByteArray next = current + '/' + part;
        if (::lstat(next.constData(), &st) != 0) {
            if (errno != ENOENT)
                return fail(Errno(next, errno));
            if (::mkdir(next.constData(), 0700) != 0 && errno != EEXIST)
                return fail(QStringLiteral("cannot make the folder ") + Errno(next, errno));
            // Looked at again: what is there now is what is checked.
            if (::lstat(next.constData(), &st) != 0)
                return fail(Errno(next, errno));
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != me && st.st_uid != 0)
                return fail(QStringLiteral("%1 is a symbolic link that belongs to another user")
                                .arg(QFile::decodeName(next)));
            if (++links > 40)
                return fail(Errno(next, ELOOP));
            char target[4096];
            const ssize_t n = ::readlink(next.constData(), target, sizeof target - 1);
            if (n <= 0)
                return fail(Errno(next, n < 0 ? errno : EINVAL));
            const QByteArray to(target, int(n));
            if (to.startsWith('/'))
                current.clear();
            PushComponents(todo, to);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return fail(QStringLiteral("%1 is not a folder").arg(QFile::decodeName(next)));
        current = next;
    }
    if (current.isEmpty())
        current = "/";
    if (::stat(current.constData(), &st) != 0)
        return fail(Errno(current, errno));
    if (st.st_uid != me)
        return fail(QStringLiteral("the folder %1 belongs to another user").arg(QFile::decodeName(current)));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(QStringLiteral("the folder %1 can be written by other users").arg(QFile::decodeName(current)));
    return QFile::decodeName(current);
}

bool CheckTrustedFile(const QString& folder, const QString& name, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QByteArray path = QFile::encodeName(folder + u'/' + name);
    const QString shown = QFile::decodeName(path);
    int made = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (made >= 0) {
        // The mode asked for, whatever the umask.
        if (::fchmod(made, 0600) != 0)
            return fail(Errno(path, errno));
        // Kept open for the process's life (see the header).
        static std::mutex lock;
        static std::vector<int> keptOpen;
        std::lock_guard<std::mutex> guard(lock);
        keptOpen.push_back(made);
        return true;
    }
    if (errno != EEXIST)
        return fail(Errno(path, errno));
    // A reference that opens nothing (closing it drops no lock).
    const int ref = ::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (ref < 0)
        return fail(Errno(path, errno));
    struct stat st {};
    const int statted = ::fstat(ref, &st);
    const int statError = errno;
    ::close(ref);
    if (statted != 0)
        return fail(Errno(path, statError));
    if (S_ISLNK(st.st_mode))
        return fail(QStringLiteral("%1 is a symbolic link").arg(shown));
    if (S_ISDIR(st.st_mode))
        return fail(QStringLiteral("%1 is a folder, not a regular file").arg(shown));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("%1 is not a regular file").arg(shown));
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("%1 belongs to another user").arg(shown));
    if (st.st_nlink != 1)
        return fail(QStringLiteral("%1 has more than one name (a hard link)").arg(shown));
    return true;
}

} // namespace zt::records
