#include "SocketLine.h"

#include "FuzzSupport.h"

#include <QFile>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace zt::fuzz {

namespace {

// The one line of the process, as the wrapped calls below see it.
struct ToolEnd {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    QByteArray path;
    termios settings{}; // the line settings last given (a new line's at first)
};

ToolEnd* toolEnd = nullptr;

bool IsToolEnd(int fd)
{
    if (!toolEnd || fd < 0)
        return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == toolEnd->dev && st.st_ino == toolEnd->ino;
}

// An open of the device: a descriptor of the tool's end, blocking or not
// as asked.
int OpenToolEnd(int flags)
{
    const int fd = ::fcntl(toolEnd->fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0)
        return -1;
    const int status = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, (flags & O_NONBLOCK) ? (status | O_NONBLOCK) : (status & ~O_NONBLOCK));
    return fd;
}

// What waits for the tool to read is dropped.
void DropInput(int fd)
{
    char scrap[4096];
    while (::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

SocketLine::SocketLine()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    box_ = ends[0];
    tool_ = ends[1];
    path_ = QStringLiteral("/dev/zt-fuzz-line-%1").arg(::getpid());
    struct stat st {};
    if (toolEnd || ::fstat(tool_, &st) != 0) {
        ::close(box_);
        ::close(tool_);
        box_ = tool_ = -1;
        return;
    }
    toolEnd = new ToolEnd;
    toolEnd->fd = tool_;
    toolEnd->dev = st.st_dev;
    toolEnd->ino = st.st_ino;
    toolEnd->path = QFile::encodeName(path_);
    // What a new terminal line starts with.
    termios& t = toolEnd->settings;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    ::cfsetispeed(&t, B38400);
    ::cfsetospeed(&t, B38400);
}

SocketLine::~SocketLine()
{
    if (box_ < 0)
        return;
    delete toolEnd;
    toolEnd = nullptr;
    ::close(box_);
    ::close(tool_);
}

int SocketLine::write(const QByteArray& bytes)
{
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(box_, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            done += int(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}

QByteArray SocketLine::drain()
{
    QByteArray out;
    // Not on the stack: the sanitizer would mark a buffer this large there
    // afresh on every call, and the box drains the line in every wait.
    static char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(box_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            out.append(buffer, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return out;
}

} // namespace zt::fuzz

using zt::fuzz::IsToolEnd;
using zt::fuzz::toolEnd;

namespace {
// An open of the line's device name gives the tool's end; any other goes
// to the system's open (with its mode when it creates).
int OpenDevice(const char* path, int flags, va_list args, int (*systemOpen)(const char*, int, ...))
{
    if (toolEnd && path && toolEnd->path == path)
        return zt::fuzz::OpenToolEnd(flags);
    const bool takesMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return systemOpen(path, flags, takesMode ? va_arg(args, int) : 0);
}
} // namespace

// The wrapped calls (see SocketLine.h); __real_* are the system's.
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_tcgetattr(int fd, termios* settings);
int __real_tcsetattr(int fd, int when, const termios* settings);
int __real_tcflush(int fd, int queue);

int __wrap_open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = OpenDevice(path, flags, args, __real_open);
    va_end(args);
    return fd;
}

int __wrap_open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = OpenDevice(path, flags, args, __real_open64);
    va_end(args);
    return fd;
}

int __wrap_tcgetattr(int fd, termios* settings)
{
    if (!IsToolEnd(fd))
        return __real_tcgetattr(fd, settings);
    *settings = toolEnd->settings;
    return 0;
}

int __wrap_tcsetattr(int fd, int when, const termios* settings)
{
    if (!IsToolEnd(fd))
        return __real_tcsetattr(fd, when, settings);
    if (when != TCSANOW && when != TCSADRAIN && when != TCSAFLUSH) {
        errno = EINVAL;
        return -1;
    }
    toolEnd->settings = *settings;
    if (when == TCSAFLUSH)
        zt::fuzz::DropInput(fd);
    return 0;
}

int __wrap_tcflush(int fd, int queue)
{
    if (!IsToolEnd(fd))
        return __real_tcflush(fd, queue);
    if (queue != TCIFLUSH && queue != TCOFLUSH && queue != TCIOFLUSH) {
        errno = EINVAL;
        return -1;
    }
    // The output has reached the box already: only the input is dropped.
    if (queue != TCOFLUSH)
        zt::fuzz::DropInput(fd);
    return 0;
}
}
