#include "net/TcpClient.h"

#include "net/Ipv4Address.h"

#include "common/Clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Everything here runs on the window thread; the client needs no lock.
//
// The kernel is the only buffer: a write hands bytes straight to send(),
// a read takes them straight from the socket.  That is what lets a write
// report the bytes the connection really accepted, and what keeps bytes
// that arrived before the peer's close readable after it.

namespace zt {

namespace {

// Header lines are a few dozen bytes; a connection that cannot take them
// within this time is of no use for an upload.
constexpr int kTextWriteLimitMs = 1000;
// SetIdleProbes: a probe after this many idle seconds and then every as
// many, and the connection fails once this many in a row went unanswered.
constexpr int kIdleProbeS = 1;
constexpr int kIdleProbesUnanswered = 60;

QString SystemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// The dotted quad the whole tool reads addresses with; never a name.
bool ParseAddress(const QString& text, in_addr& address)
{
    const std::optional<Ipv4Address> parsed = Ipv4Address::FromDottedQuad(text);
    if (!parsed)
        return false;
    address.s_addr = htonl(parsed->value());
    return true;
}

// Decimal 1 to 65535, digits only.
bool ParsePort(const QString& text, std::uint16_t& port)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// poll() on one descriptor, going on after signals until the time is up.
// Returns the events seen, 0 on time-out.
short PollOne(int fd, short events, int timeoutMs)
{
    pollfd p = {fd, events, 0};
    const std::int64_t deadline = NowMs() + std::max(timeoutMs, 0);
    for (;;) {
        const int remaining = static_cast<int>(std::max<std::int64_t>(deadline - NowMs(), 0));
        const int ready = PollMs(&p, 1, remaining);
        if (ready > 0)
            return p.revents;
        if (ready == 0 || errno != EINTR)
            return 0;
    }
}

ssize_t SystemSendFile(int out, int in, off_t* offset, std::size_t count)
{
    return ::sendfile(out, in, offset, count);
}

ssize_t SystemPread(int fd, void* buffer, std::size_t count, off_t offset)
{
    return ::pread(fd, buffer, count, offset);
}

TcpClient::FileCalls fileCalls = {SystemSendFile, SystemPread};

// sendfile has no MSG_NOSIGNAL: SIGPIPE is held back on this thread for the
// call, and one that the call raised is taken before it is let through.  A
// call that moved some bytes before it met the closed connection returns
// their count and still raises the signal (the kernel moves the file page by
// page and a later page meets EPIPE), so the signal is taken whatever the
// call returned.
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

    // Takes the signal the call may have raised.
    void takeRaised()
    {
        if (pendingBefore_)
            return;
        const timespec none = {0, 0};
        while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
        }
    }

private:
    sigset_t pipe_;
    sigset_t before_;
    bool pendingBefore_ = false;
};

// Reads the file over [offset, offset + length) in pieces; the errno of a
// read that fails, 0 when all of it reads (or the file ends first).
int FileReadError(int fd, std::int64_t offset, int length)
{
    constexpr int Piece = 64 * 1024;
    std::vector<char> piece(static_cast<std::size_t>(std::min(Piece, std::max(length, 1))));
    for (std::int64_t at = offset; at < offset + length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(Piece, offset + length - at));
        const ssize_t n = fileCalls.pread(fd, piece.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        at += n;
    }
    return 0;
}

} // namespace

void TcpClient::SetFileCalls(const FileCalls& calls)
{
    fileCalls = calls;
}

TcpClient::FileCalls TcpClient::SystemFileCalls()
{
    return {SystemSendFile, SystemPread};
}

TcpClient::~TcpClient()
{
    CloseSocket();
}

bool TcpClient::Activate()
{
    Deactivate();

    sockaddr_in remote;
    sockaddr_in local;
    std::memset(&remote, 0, sizeof remote);
    std::memset(&local, 0, sizeof local);
    remote.sin_family = local.sin_family = AF_INET;
    std::uint16_t port = 0;
    if (!ParseAddress(remoteHost_, remote.sin_addr))
        return Fail(EINVAL, QStringLiteral("remote host '%1' is not an IPv4 address").arg(remoteHost_));
    const bool bindLocal = !localHost_.isEmpty();
    if (bindLocal && !ParseAddress(localHost_, local.sin_addr))
        return Fail(EINVAL, QStringLiteral("local host '%1' is not an IPv4 address").arg(localHost_));
    if (!ParsePort(remotePort_, port))
        return Fail(EINVAL, QStringLiteral("remote port '%1' is not a port number").arg(remotePort_));
    remote.sin_port = htons(port);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return Fail(errno);
    // Port 0: the system picks the local port, the address is ours.
    if (bindLocal && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return FailToStart(errno);

    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        state_ = State::Connected;
        return true;
    }
    // EINTR: a non-blocking connect goes on by itself, as with EINPROGRESS.
    if (errno == EINPROGRESS || errno == EINTR) {
        state_ = State::Connecting;
        return true;
    }
    return FailToStart(errno);
}

void TcpClient::Deactivate()
{
    CloseSocket();
    state_ = State::Idle;
    errorCode_ = 0;
    errorText_.clear();
}

bool TcpClient::IsConnected()
{
    Refresh();
    return state_ == State::Connected;
}

bool TcpClient::IsOver()
{
    Refresh();
    return state_ == State::Failed || state_ == State::PeerClosed;
}

bool TcpClient::CanTakeData()
{
    Refresh();
    if (state_ != State::Connected)
        return false;
    const short revents = PollOne(fd_, POLLOUT, 0);
    return (revents & POLLOUT) != 0 && (revents & (POLLERR | POLLHUP)) == 0;
}

int TcpClient::WriteText(const QByteArray& text)
{
    const std::int64_t deadline = NowMs() + kTextWriteLimitMs;
    int written = 0;
    while (written < text.size()) {
        const int n = WriteBytes(text.constData() + written, static_cast<int>(text.size()) - written);
        written += n;
        if (state_ == State::Failed)
            break;
        if (n > 0)
            continue;
        const std::int64_t remaining = deadline - NowMs();
        if (remaining <= 0 || !WaitWritable(static_cast<int>(remaining))) {
            // Part of a header line is out: the request cannot be finished.
            Fail(ETIMEDOUT, QStringLiteral("timed out writing to the connection"));
            break;
        }
    }
    return written;
}

int TcpClient::WriteBytes(const void* data, int length)
{
    if (fd_ < 0) {
        Fail(ENOTCONN);
        return 0;
    }
    if (state_ == State::Failed || length <= 0)
        return 0;
    for (;;) {
        // MSG_NOSIGNAL: a closed connection is an error code, not SIGPIPE.
        const ssize_t n = ::send(fd_, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        // Also while still connecting: nothing taken yet, no error.
        if (!WouldBlock(errno))
            Fail(errno);
        return 0;
    }
}

TcpClient::FileSendResult TcpClient::SendFile(int fileFd, std::int64_t offset, int length)
{
    if (fd_ < 0) {
        Fail(ENOTCONN);
        return {FileSend::ConnectionFailed};
    }
    if (state_ == State::Failed)
        return {FileSend::ConnectionFailed};
    if (length <= 0)
        return {FileSend::Sent};
    for (;;) {
        off_t at = static_cast<off_t>(offset);
        ssize_t n;
        int error;
        {
            PipeSignalHeld held;
            n = fileCalls.sendfile(fd_, fileFd, &at, static_cast<std::size_t>(length));
            error = errno;
            held.takeRaised();
        }
        if (n > 0)
            return {FileSend::Sent, static_cast<int>(n)};
        if (n == 0)
            return {FileSend::FileEnded};
        if (error == EINTR)
            continue;
        if (WouldBlock(error))
            return {FileSend::NoRoom};
        // No direct path from this file (its file system, or a kernel
        // without the call).
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
            return {FileSend::Unsupported};
        // The same errno may come from either end (EIO, ENOMEM...): the
        // file, read once more, tells whether it was the cause.
        const int fileError = FileReadError(fileFd, offset, length);
        if (fileError != 0)
            return {FileSend::FileFailed, 0, fileError};
        Fail(error);
        return {FileSend::ConnectionFailed};
    }
}

QByteArray TcpClient::TakeReceived()
{
    // Only what is waiting now, so a peer that keeps sending cannot hold
    // the window thread here.
    const int waiting = BytesWaiting();
    if (waiting <= 0)
        return QByteArray();
    QByteArray received(waiting, Qt::Uninitialized);
    int taken = 0;
    while (taken < waiting) {
        const ssize_t n = ::recv(fd_, received.data() + taken, static_cast<std::size_t>(waiting - taken), MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !WouldBlock(errno))
            Fail(errno);
        break;
    }
    received.truncate(taken);
    return received;
}

int TcpClient::BytesWaiting() const
{
    int waiting = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

int TcpClient::UnacknowledgedBytes() const
{
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

std::int64_t TcpClient::PeerWindow() const
{
    struct tcp_info info {};
    socklen_t length = sizeof info;
    if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < socklen_t(offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd))
        return -1;
    return info.tcpi_snd_wnd;
}

bool TcpClient::SetIdleProbes(bool on)
{
    if (fd_ < 0)
        return false;
    const int enable = on ? 1 : 0;
    if (!on)
        return ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof enable) == 0;
    const int idleS = kIdleProbeS;
    const int count = kIdleProbesUnanswered;
    return ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS) == 0
           && ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &idleS, sizeof idleS) == 0
           && ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0
           && ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof enable) == 0;
}

int TcpClient::ErrorCode()
{
    Refresh();
    return errorCode_;
}

QString TcpClient::ErrorText()
{
    Refresh();
    return errorText_;
}

bool TcpClient::WaitForActivity(int timeoutMs)
{
    if (fd_ < 0) {
        SleepMs(std::max(timeoutMs, 0));
        return false;
    }
    // A connect ends with the socket writable (or in error); afterwards
    // only what comes in counts.  Errors and hang-ups always wake poll().
    // The state is read first, so that a connect that completed unseen
    // does not make every later wait return at once; that change itself
    // counts as activity, or a wait for the connect could sleep through it.
    const State before = state_;
    Refresh();
    if (state_ != before)
        return true;
    const short events = state_ == State::Connecting ? POLLOUT : (POLLIN | POLLRDHUP);
    return PollOne(fd_, events, timeoutMs) != 0;
}

bool TcpClient::WaitForRoom(int timeoutMs)
{
    if (fd_ < 0) {
        SleepMs(std::max(timeoutMs, 0));
        return false;
    }
    // POLLOUT also comes with an error or a hang-up.
    return PollOne(fd_, POLLOUT, timeoutMs) != 0;
}

// Keeps the first failure: a reset is followed by broken-pipe errors on
// every later write, and the reset is what the user needs to see.
bool TcpClient::Fail(int error, const QString& text)
{
    if (errorCode_ == 0) {
        errorCode_ = error;
        errorText_ = text.isEmpty() ? SystemErrorText(error) : text;
    }
    state_ = State::Failed;
    return false;
}

// Activate could not start: nothing will ever arrive on this socket.
bool TcpClient::FailToStart(int error)
{
    CloseSocket();
    return Fail(error);
}

void TcpClient::CloseSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Reads the connection's state off the socket without taking any data.
// POLLRDHUP tells that the peer has closed even while bytes that came
// before its close are still waiting; those stay readable.
void TcpClient::Refresh()
{
    if (fd_ < 0 || state_ == State::Failed)
        return;
    const short revents = PollOne(fd_, POLLOUT | POLLRDHUP, 0);
    const bool connectDone = state_ == State::Connecting && (revents & (POLLOUT | POLLHUP)) != 0;
    if (connectDone || (revents & (POLLERR | POLLHUP)) != 0) {
        const int error = TakePendingError();
        if (error != 0) {
            Fail(error);
            return;
        }
    }
    if (connectDone)
        state_ = State::Connected;
    if (state_ == State::Connected && (revents & (POLLRDHUP | POLLHUP)) != 0) {
        state_ = State::PeerClosed;
        errorText_ = QStringLiteral("connection closed by peer");
    }
}

// The socket's pending error (SO_ERROR), which reading clears.
int TcpClient::TakePendingError() const
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

bool TcpClient::WaitWritable(int timeoutMs) const
{
    return PollOne(fd_, POLLOUT, timeoutMs) != 0;
}

} // namespace zt
