#include "PortDiagnosisUtil.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace zt::test {

namespace {

void WriteAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    std::size_t left = std::size_t(data.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= std::size_t(n);
    }
}

QByteArray ReadAll(int fd)
{
    QByteArray all;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return all;
        all.append(buf, int(n));
    }
}

// In the holder child: takes the port and says 'R', or 'E' when it cannot.
char HoldPort(const QString& path)
{
    if (path.isEmpty())
        return 'R';
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return 'E';
    ::ioctl(fd, TIOCEXCL);
    return 'R';
}

} // namespace

int OpenError(const QString& path)
{
    ComPort port;
    port.Port = path;
    QString why;
    if (port.Open(&why))
        return 0;
    return port.LastOpenError();
}

HolderProcess::HolderProcess(const char* command, const QString& path)
{
    int ready[2];
    int stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(stop[1]);
        ::prctl(PR_SET_NAME, command);
        const char state = HoldPort(path);
        WriteAll(ready[1], QByteArray(1, state));
        ::close(ready[1]);
        ReadAll(stop[0]);  // until the test lets go
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    if (pid_ > 0)
        ready_ = ReadAll(ready[0]) == "R";
    ::close(ready[0]);
}

HolderProcess::~HolderProcess()
{
    if (stop_ >= 0)
        ::close(stop_);
    if (pid_ > 0)
        ::waitpid(pid_, nullptr, 0);
}

QByteArray RunAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<QByteArray()>& body)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return "ERROR pipe";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return "ERROR fork";
    }
    if (child == 0) {
        ::close(ends[0]);
        QByteArray out;
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            out = "ERROR dropping privileges: " + QByteArray(std::strerror(errno));
        else
            out = body();
        WriteAll(ends[1], out);
        ::_exit(0);
    }
    ::close(ends[1]);
    const QByteArray all = ReadAll(ends[0]);
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return all;
}

} // namespace zt::test
