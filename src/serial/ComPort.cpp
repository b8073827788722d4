// The serial port over POSIX termios.  Readiness comes from a
// QSocketNotifier on the window thread, which (unlike QSerialPort's
// readyRead) is delivered again while its own slot is still on the stack:
// the console's handlers pump events and expect the bytes that arrive
// meanwhile as nested received-data events.
#include "serial/ComPort.h"

#include "common/Clock.h"
#include "common/AutoResetEvent.h"
#include "common/DebugLog.h"
#include "common/SysCallCount.h"
#include "serial/ComPortInternal.h"
#include "serial/LockFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSerialPortInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace zt {

using namespace comport;

namespace {

// Modem-line requests a device may simply not have (ptys, some adapters).
bool NoModemLines(int err)
{
    return err == ENOTTY || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP;
}

QString SysError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace


ComPort::ComPort(QObject* parent)
    : QObject(parent)
    , counters_(std::make_unique<Counters>())
{
    recheck_ = new QTimer(this);
    recheck_->setSingleShot(true);
    recheck_->setInterval(kRecheckMs);
    connect(recheck_, &QTimer::timeout, this, [this] { onRecheck(); });
}

ComPort::~ComPort()
{
    Close();
}

bool ComPort::Open(QString* reason)
{
    auto fail = [this, reason](int err, const QString& why) {
        lastOpenError_ = err;
        if (reason)
            *reason = why;
        return false;
    };
    Close();
    if (Port.isEmpty())
        return fail(EINVAL, QStringLiteral("No serial port selected."));

    // Another program that follows the UUCP convention holds the port.
    const QString canonical = QFileInfo(Port).canonicalFilePath();
    if (!canonical.isEmpty()) {
        if (const long owner = LiveLockOwner(LockFileFor(canonical)))
            return fail(EBUSY, QStringLiteral("%1 is in use by another program (process %2).").arg(Port).arg(owner));
    }

    const QByteArray path = QFile::encodeName(Port);
    int fd;
    do
        fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return fail(err, QStringLiteral("%1: no such device. Is the adapter plugged in?").arg(Port));
        case EACCES:
        case EPERM:
            return fail(err, QStringLiteral("%1: permission denied. Add your user to the dialout group "
                                            "(sudo usermod -aG dialout $USER) and log in again.").arg(Port));
        case EBUSY:
            return fail(err, QStringLiteral("%1 is in use by another program.").arg(Port));
        default:
            return fail(err, QStringLiteral("%1 cannot be opened: %2").arg(Port, SysError(err)));
        }
    }
    auto failClose = [&](int err, const QString& why) {
        ::close(fd);
        return fail(err, why);
    };

    termios tio;
    if (::tcgetattr(fd, &tio) < 0) {
        const int err = errno;
        if (err == ENOTTY || err == EINVAL)
            return failClose(err, QStringLiteral("%1 is not a serial device.").arg(Port));
        return failClose(err, QStringLiteral("%1 cannot be opened: %2").arg(Port, SysError(err)));
    }
    // flock also refuses a second open inside this process and for root,
    // where TIOCEXCL alone would not.
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK)
        return failClose(EBUSY, QStringLiteral("%1 is in use by another program.").arg(Port));
    ::ioctl(fd, TIOCEXCL);

    // 115200 8N1, raw, no flow control, NUL bytes and breaks (read as NUL)
    // kept, reads return at once.
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | IGNPAR | IGNBRK | BRKINT | PARMRK | ISTRIP);
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd, TCSANOW, &tio) < 0) {
        const int err = errno;
        return failClose(err, QStringLiteral("%1: the line settings cannot be set: %2").arg(Port, SysError(err)));
    }
    // tcsetattr succeeds when any part was taken: check what the driver kept.
    termios now;
    if (::tcgetattr(fd, &now) < 0 || ::cfgetospeed(&now) != B115200 || ::cfgetispeed(&now) != B115200
        || (now.c_cflag & CSIZE) != CS8 || (now.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0)
        return failClose(EINVAL, QStringLiteral("%1 does not support 115200 baud 8N1.").arg(Port));

    // RTS inactive, DTR held active.
    auto modemLinesFailed = [&] {
        const int err = errno;
        return failClose(err, QStringLiteral("%1: the modem lines cannot be set: %2").arg(Port, SysError(err)));
    };
    int bits = TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIC, &bits) < 0 && !NoModemLines(errno))
        return modemLinesFailed();
    bits = TIOCM_DTR;
    if (::ioctl(fd, TIOCMBIS, &bits) < 0 && !NoModemLines(errno))
        return modemLinesFailed();

    int latencyError = 0;
    lowLatency_ = SetLowLatency(fd, &latencyError);
    if (lowLatency_ != LowLatency::Set)
        DebugLog(1, QStringLiteral("%1: no low-latency mode (%2), answers may come late")
                        .arg(Port, lowLatency_ == LowLatency::Unsupported ? QStringLiteral("not supported by the driver")
                                                                          : SysError(latencyError)));

    fd_ = fd;
    lastOpenError_ = 0;
    lost_ = false;
    pendingErrors_ = 0;
    announced_ = 0;
    suspended_ = false;
    counters_->haveBaseline = false;
    pollLineErrors();  // baseline of this open

    notifier_ = new QSocketNotifier(qintptr(fd_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { onReadable(); });
    updateNotifier();
    if (readySignal_)
        readySignal_->addReadSource(fd_);
    return true;
}

ComPort::LowLatency ComPort::SetLowLatency(int fd, int* error)
{
    const auto refused = [error](int err) {
        if (error)
            *error = err;
        return err == ENOTTY || err == EINVAL ? LowLatency::Unsupported : LowLatency::Refused;
    };
    serial_struct settings {};
    if (::ioctl(fd, TIOCGSERIAL, &settings) < 0)
        return refused(errno);
    if (settings.flags & ASYNC_LOW_LATENCY)
        return LowLatency::Set;
    settings.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &settings) < 0) {
        const int err = errno;
        if (error)
            *error = err;
        return LowLatency::Refused; // the driver has the setting but will not take it (EPERM, ...)
    }
    // Some drivers accept the call and drop the flag: check what it kept.
    serial_struct kept {};
    if (::ioctl(fd, TIOCGSERIAL, &kept) < 0 || !(kept.flags & ASYNC_LOW_LATENCY)) {
        if (error)
            *error = EINVAL;
        return LowLatency::Refused;
    }
    return LowLatency::Set;
}

void ComPort::Close()
{
    if (fd_ < 0)
        return;
    if (readySignal_)
        readySignal_->removeReadSource(fd_);
    if (notifier_) {
        // It may be the very notifier whose activation is on the stack.
        notifier_->setEnabled(false);
        notifier_->disconnect(this);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    recheck_->stop();
    suspended_ = false;
    announced_ = 0;
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

bool ComPort::ClearBuffer(bool input, bool output)
{
    if (fd_ < 0)
        return false;
    if (!input && !output)
        return true;
    const int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
    const bool ok = ::tcflush(fd_, which) == 0;
    if (ok && input) {
        announced_ = 0;
        resumeNotifier();
    }
    return ok;
}

void ComPort::AbortAllAsync()
{
    // Writes complete (or time out) inside Write; nothing is ever pending.
}

int ComPort::waitingNow() const
{
    if (fd_ < 0)
        return 0;
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) < 0)
        return -1;
    return n;
}

int ComPort::InputCount() const
{
    return std::max(0, waitingNow());
}

int ComPort::Read(std::uint8_t* buffer, int count)
{
    if (fd_ < 0 || count < 0 || (!buffer && count > 0))
        return -1;
    if (count == 0)
        return 0;
    ssize_t got;
    do {
        CountSysCall(SysCall::SerialRead);
        got = ::read(fd_, buffer, size_t(count));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            got = 0;
        } else {
            if (DeviceGone(err))
                portDied();
            return -1;
        }
    }
    // With VMIN = VTIME = 0 a hung-up line reads as "nothing yet".
    if (got == 0 && hungUp()) {
        portDied();
        return -1;
    }
    announced_ = std::max(0, announced_ - int(got));
    resumeNotifier();
    return int(got);
}

int ComPort::Write(const std::uint8_t* data, int count)
{
    if (fd_ < 0 || count < 0 || (!data && count > 0))
        return -1;
    if (count == 0)
        return 0;
    const std::int64_t deadline = NowMs() + 10 + count;
    int written = 0;
    while (written < count) {
        CountSysCall(SysCall::SerialWrite);
        const ssize_t n = ::write(fd_, data + written, size_t(count - written));
        if (n > 0) {
            written += int(n);
            continue;
        }
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err != EAGAIN && err != EWOULDBLOCK) {
                if (DeviceGone(err))
                    portDied();
                return -1;
            }
        }
        const std::int64_t left = deadline - NowMs();
        if (left <= 0)
            break;
        pollfd p{fd_, POLLOUT, 0};
        const int r = PollMs(&p, 1, int(left));
        if (r < 0 && errno != EINTR)
            return -1;
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            portDied();
            return -1;
        }
    }
    return written;
}

} // namespace zt
