// Names in the file system that a tool must not write over (device nodes,
// FIFOs, sockets, folders, links), made in a test's folder, and the state
// of a name (type, inode, content) to check that it was left as it was.
#pragma once
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

namespace zt::test {

// What a name is: its type and inode, and what it holds (a file's bytes, a
// link's target, a folder's entries).  Taken without following a link.
struct FileState {
    bool exists = false;
    mode_t type = 0;
    dev_t device = 0;
    ino_t inode = 0;
    dev_t rdev = 0;
    mode_t mode = 0;
    QByteArray content;

    bool operator==(const FileState& o) const
    {
        return exists == o.exists && type == o.type && device == o.device && inode == o.inode && rdev == o.rdev
               && mode == o.mode && content == o.content;
    }
    bool operator!=(const FileState& o) const { return !(*this == o); }

    std::string describe() const
    {
        if (!exists)
            return "absent";
        const char* kind = S_ISREG(type) ? "file" : S_ISDIR(type) ? "folder" : S_ISLNK(type) ? "link"
                         : S_ISCHR(type) ? "char device" : S_ISBLK(type) ? "block device"
                         : S_ISFIFO(type) ? "fifo" : S_ISSOCK(type) ? "socket" : "other";
        return std::string(kind) + " inode " + std::to_string(inode) + " mode " + std::to_string(mode) + " holding "
               + std::to_string(content.size()) + " bytes";
    }
};

inline void PrintTo(const FileState& state, std::ostream* os)
{
    *os << state.describe();
}

inline FileState StateOf(const QString& path)
{
    FileState s;
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return s;
    s.exists = true;
    s.type = st.st_mode & S_IFMT;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.rdev = st.st_rdev;
    s.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            s.content = f.readAll();
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(name.constData(), target, sizeof target);
        if (n > 0)
            s.content = QByteArray(target, int(n));
    } else if (S_ISDIR(st.st_mode)) {
        s.content = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                        .join(u'/')
                        .toUtf8();
    }
    return s;
}

inline bool MakeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

// A bound UNIX socket's name (it stays when the socket is closed).
inline bool MakeSocket(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    if (std::size_t(name.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A character device node of the test's own (root only): 1,7 is what
// /dev/full is, 1,3 /dev/null.
inline bool MakeCharDevice(const QString& path, unsigned major = 1, unsigned minor = 7)
{
    return ::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, makedev(major, minor)) == 0;
}

inline bool MakeLink(const QString& target, const QString& path)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
}

inline bool MakeHardLink(const QString& existing, const QString& path)
{
    return ::link(QFile::encodeName(existing).constData(), QFile::encodeName(path).constData()) == 0;
}

// Runs what(a, b) as the user nobody in a child process (root only): a
// name made by another user, as an attacker would make it.  The names are
// encoded before the fork, so that the child calls nothing but the system.
inline bool AsNobody(int (*what)(const char*, const char*), const QString& a, const QString& b = QString())
{
    const QByteArray x = QFile::encodeName(a), y = QFile::encodeName(b);
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(what(x.constData(), y.constData()) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A symbolic link at path to target, made by nobody.
inline bool MakeLinkAsNobody(const QString& target, const QString& path)
{
    return AsNobody(::symlink, target, path);
}

// A file of nobody's at path, holding a line.
inline bool MakeFileAsNobody(const QString& path)
{
    return AsNobody(
        [](const char* name, const char*) {
            const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return -1;
            const bool written = ::write(fd, "nobody's\n", 9) == 9;
            return ::close(fd) == 0 && written ? 0 : -1;
        },
        path);
}

// A folder anyone may write to, with the sticky bit, as /tmp is: dir/sticky
// (dir made passable for nobody, owner root).  Empty when it cannot be made.
inline QString StickyFolder(const QString& dir)
{
    const QString sticky = dir + QStringLiteral("/sticky");
    if (::chmod(QFile::encodeName(dir).constData(), 0755) != 0 || !QDir().mkpath(sticky)
        || ::chmod(QFile::encodeName(sticky).constData(), 01777) != 0)
        return QString();
    return sticky;
}

} // namespace zt::test
