// The serial port over POSIX termios.  Readiness comes from a
// QSocketNotifier on the window thread, which (unlike QSerialPort's
// readyRead) is delivered again while its own slot is still on the stack:
// the console's handlers pump events and expect the bytes that arrive
// meanwhile as nested received-data events.
#include "serial/ComPort.h"

#include "common/Clock.h"
#include "common/AutoResetEvent.h"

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

namespace {

constexpr const char* kTtyClassDir = "/sys/class/tty";
constexpr const char* kLockDir = "/var/lock";
// How often bytes that were announced but not read yet are looked at again.
constexpr int kRecheckMs = 10;
// Slice of a direct wait, so that counter changes are seen during it.
constexpr int kWaitSliceMs = 10;

bool KernelCounters(int fd, ComPort::LineCounters& out)
{
    serial_icounter_struct ic;
    std::memset(&ic, 0, sizeof ic);
    if (::ioctl(fd, TIOCGICOUNT, &ic) < 0)
        return false;
    out.frame = std::uint32_t(ic.frame);
    out.overrun = std::uint32_t(ic.overrun);
    out.parity = std::uint32_t(ic.parity);
    out.brk = std::uint32_t(ic.brk);
    out.bufOverrun = std::uint32_t(ic.buf_overrun);
    return true;
}

// Errors that mean the device is gone (adapter pulled, pty peer closed).
bool DeviceGone(int err)
{
    return err == EIO || err == ENXIO || err == ENODEV;
}

// Modem-line requests a device may simply not have (ptys, some adapters).
bool NoModemLines(int err)
{
    return err == ENOTTY || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP;
}

QString SysError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// The UUCP lock file that other programs (minicom, screen, Qt) leave for
// a device: /var/lock/LCK..ttyUSB0, LCK..pts_3 for /dev/pts/3.
QString LockFileFor(const QString& devicePath)
{
    QString name = devicePath;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QString::fromLatin1(kLockDir) + QLatin1String("/LCK..") + name;
}

// The process holding the lock file when it is alive, else 0.  The file
// holds the PID as text (HDB, also Qt's QLockFile: first line) or as a
// 4-byte binary integer (old UUCP).
long LiveLockOwner(const QString& lockPath)
{
    QFile f(lockPath);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray data = f.read(64);
    long pid = 0;
    const bool textual = std::all_of(data.begin(), data.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '\n' || c == '\r' || c == '\t';
    });
    if (data.size() == 4 && !textual) {
        std::int32_t binary = 0;
        std::memcpy(&binary, data.constData(), 4);
        pid = binary;
    } else {
        bool ok = false;
        pid = QString::fromLatin1(data.split('\n').value(0)).trimmed().toLong(&ok);
        if (!ok)
            pid = 0;
    }
    if (pid <= 0)
        return 0;
    if (::kill(pid_t(pid), 0) == 0 || errno == EPERM)
        return pid;
    return 0;  // stale: its process is gone
}

// Natural order of device names: runs of digits compare by value.
bool NaturalLess(const QString& a, const QString& b)
{
    int i = 0;
    int j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            int ie = i;
            while (ie < a.size() && a[ie].isDigit())
                ++ie;
            int je = j;
            while (je < b.size() && b[je].isDigit())
                ++je;
            int is = i;
            while (is < ie - 1 && a[is] == QLatin1Char('0'))
                ++is;
            int js = j;
            while (js < je - 1 && b[js] == QLatin1Char('0'))
                ++js;
            const int la = ie - is;
            const int lb = je - js;
            if (la != lb)
                return la < lb;
            for (int k = 0; k < la; ++k) {
                if (a[is + k] != b[js + k])
                    return a[is + k] < b[js + k];
            }
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j))
        return (a.size() - i) < (b.size() - j);
    return a < b;  // equal by value ("ttyS01" / "ttyS1"): a fixed order
}

} // namespace

struct ComPort::Counters {
    LineCounterSource source;  // empty: the driver's
    bool haveBaseline = false;
    LineCounters last;
};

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

bool ComPort::ListPorts(QStringList& out)
{
    return ListPorts(out, QString::fromLatin1(kTtyClassDir));
}

bool ComPort::ListPorts(QStringList& out, const QString& ttyClassDir)
{
    out.clear();
    DIR* dir = ::opendir(QFile::encodeName(ttyClassDir).constData());
    if (!dir)
        return false;
    ::closedir(dir);
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        const QString path = info.systemLocation();
        if (!path.isEmpty() && !out.contains(path))
            out << path;
    }
    SortPortNames(out);
    return true;
}

void ComPort::SortPortNames(QStringList& names)
{
    std::stable_sort(names.begin(), names.end(), NaturalLess);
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

    fd_ = fd;
    lastOpenError_ = 0;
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
    do
        got = ::read(fd_, buffer, size_t(count));
    while (got < 0 && errno == EINTR);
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
        const int r = ::poll(&p, 1, int(left));
        if (r < 0 && errno != EINTR)
            return -1;
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            portDied();
            return -1;
        }
    }
    return written;
}

void ComPort::SetEvents(int events)
{
    events_ = events;
    // Bytes that wait now are announced once signals are on again.
    announced_ = 0;
    if (suspended_) {
        recheck_->stop();
        suspended_ = false;
    }
    updateNotifier();
}

int ComPort::WaitForEvent(int events, int timeoutMs)
{
    const std::int64_t deadline = NowMs() + std::max(0, timeoutMs);
    for (;;) {
        int waiting = 0;
        if (fd_ >= 0) {
            if (hungUp()) {
                portDied();
            } else {
                const int errors = pollLineErrors();
                if (errors && (events_ & evError))
                    emit Error(errors);
                if (fd_ >= 0) {
                    waiting = waitingNow();
                    if (waiting < 0) {
                        if (DeviceGone(errno))
                            portDied();
                        waiting = 0;
                    }
                }
            }
        }
        int happened = 0;
        if ((events & evError) && pendingErrors_)
            happened |= evError;
        if ((events & evRxChar) && waiting > 0)
            happened |= evRxChar;
        if ((events & evRx80Full) && std::int64_t(waiting) * 5 > std::int64_t(QueueSize) * 4)
            happened |= evRx80Full;
        if (happened)
            return happened;

        const std::int64_t left = deadline - NowMs();
        if (left <= 0)
            return 0;
        const int slice = int(std::min<std::int64_t>(left, kWaitSliceMs));
        if (fd_ < 0 || waiting > 0) {
            // Nothing to poll on, or the descriptor is readable already
            // and only a fuller queue would count.
            SleepMs(slice);
        } else {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, slice);
        }
    }
}

int ComPort::LineErrors()
{
    const int errors = pollLineErrors();
    if (errors && (events_ & evError))
        emit Error(errors);
    const int all = pendingErrors_;
    pendingErrors_ = 0;
    return all;
}

void ComPort::SetReadySignal(AutoResetEvent* event)
{
    if (readySignal_ == event)
        return;
    if (readySignal_ && fd_ >= 0)
        readySignal_->removeReadSource(fd_);
    readySignal_ = event;
    if (readySignal_ && fd_ >= 0)
        readySignal_->addReadSource(fd_);
}

void ComPort::SetLineCounterSource(LineCounterSource source)
{
    counters_->source = std::move(source);
    counters_->haveBaseline = false;
    pollLineErrors();
}

void ComPort::onReadable()
{
    if (fd_ < 0)
        return;
    if (hungUp()) {
        portDied();
        return;
    }
    const int waiting = waitingNow();
    if (waiting < 0) {
        if (DeviceGone(errno))
            portDied();
        return;
    }
    QPointer<ComPort> self(this);
    const int errors = pollLineErrors();
    if (errors && (events_ & evError)) {
        emit Error(errors);
        if (!self || fd_ < 0)
            return;
    }
    if (waiting == 0) {
        // A wake with nothing waiting (the bytes were read meanwhile).
        announced_ = 0;
        return;
    }
    if (waiting > announced_) {
        announced_ = waiting;
        if (events_ & evRxChar) {
            // Also unwinds when a handler throws through the signal.
            struct Depth {
                QPointer<ComPort> port;
                ~Depth()
                {
                    if (port)
                        --port->rxDepth_;
                }
            } depth{self};
            ++rxDepth_;
            emit RxChar(std::min(waiting, int(QueueSize)));
        }
        return;
    }
    // Everything waiting has been announced and nobody has read it yet: the
    // descriptor stays readable, so the notifier would fire on every pass
    // of the event loop.  Look again a little later instead.
    suspendNotifier();
}

void ComPort::onRecheck()
{
    if (fd_ < 0)
        return;
    suspended_ = false;
    // Outside any handler, bytes left unread are announced again.
    if (rxDepth_ == 0)
        announced_ = 0;
    updateNotifier();
}

void ComPort::suspendNotifier()
{
    suspended_ = true;
    updateNotifier();
    recheck_->start();
}

void ComPort::resumeNotifier()
{
    if (!suspended_)
        return;
    recheck_->stop();
    suspended_ = false;
    updateNotifier();
}

void ComPort::updateNotifier()
{
    if (notifier_)
        notifier_->setEnabled(fd_ >= 0 && !suspended_ && (events_ & (evRxChar | evError)) != 0);
}

int ComPort::pollLineErrors()
{
    if (fd_ < 0)
        return 0;
    LineCounters now;
    const bool ok = counters_->source ? counters_->source(fd_, now) : KernelCounters(fd_, now);
    if (!ok)
        return 0;
    int errors = 0;
    if (counters_->haveBaseline) {
        const LineCounters& before = counters_->last;
        // A count that went down (driver reset) only moves the baseline.
        if (now.frame > before.frame)
            errors |= ceFrame;
        if (now.overrun > before.overrun)
            errors |= ceOverrun;
        if (now.parity > before.parity)
            errors |= ceRxParity;
        if (now.brk > before.brk)
            errors |= ceBreak;
        if (now.bufOverrun > before.bufOverrun)
            errors |= ceRxOver;
    }
    counters_->last = now;
    counters_->haveBaseline = true;
    pendingErrors_ |= errors;
    return errors;
}

bool ComPort::hungUp() const
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void ComPort::portDied()
{
    if (fd_ < 0)
        return;
    Close();
    pendingErrors_ |= ceIO;
    if (events_ & evError)
        emit Error(ceIO);
}

} // namespace zt
