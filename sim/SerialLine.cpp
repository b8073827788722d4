#include "sim/SerialLine.h"

#include "sim/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace boxsim {

namespace {

// Line time of one byte at 115200 8N1, in microseconds.
constexpr double ByteUs = 1e6 / LineBytesPerSecond;
// Bytes of the tool a paced input holds while the line carries them (a
// UART's buffer); beyond it the tool's writes back up in the terminal.
constexpr std::size_t HeldInputLimit = 256;
constexpr int ProbeIntervalMs = 10;

} // namespace

void SerialLine::Pacer::start(std::int64_t nowUs)
{
    // An idle line has no time in hand: the first byte after a pause takes
    // its whole line time like every other.
    if (idle) {
        freeUs = std::max(freeUs, double(nowUs));
        idle = false;
    }
}

std::size_t SerialLine::Pacer::due(std::int64_t nowUs) const
{
    const double span = double(nowUs) - freeUs;
    return span < ByteUs ? 0 : static_cast<std::size_t>(span / ByteUs);
}

void SerialLine::Pacer::carried(std::size_t n)
{
    freeUs += double(n) * ByteUs;
}

int SerialLine::Pacer::msUntilNext(std::int64_t nowUs) const
{
    const double left = freeUs + ByteUs - double(nowUs);
    return left <= 0 ? 0 : static_cast<int>(left / 1000.0) + 1;
}

SerialLine::SerialLine(EventLoop& loop, std::string linkPath, bool pace)
    : loop_(loop), linkPath_(std::move(linkPath)), pace_(pace)
{
}

SerialLine::~SerialLine()
{
    loop_.cancel(probeTimer_);
    loop_.cancel(paceTimer_);
    if (master_ >= 0) {
        loop_.unwatch(master_);
        ::close(master_);
    }
    if (linkMade_)
        ::unlink(linkPath_.c_str());
}

bool SerialLine::open(std::string* error)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    slaveName_ = ptsname(master_);

    // Termios requests on the master act on the tool's side: raw at once,
    // so that nothing is echoed or translated before the tool sets it up.
    termios t{};
    if (tcgetattr(master_, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        tcsetattr(master_, TCSANOW, &t);
    }

    // The master reports a hang-up only once the other side has been open
    // and closed again; open it for a moment so that "nobody has it open"
    // can be seen from the start.
    const int slave = ::open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        *error = "cannot open " + slaveName_ + ": " + std::strerror(errno);
        return false;
    }
    ::close(slave);

    if (!linkPath_.empty()) {
        struct stat st {};
        if (::lstat(linkPath_.c_str(), &st) == 0)
            ::unlink(linkPath_.c_str());
        if (::symlink(slaveName_.c_str(), linkPath_.c_str()) != 0) {
            *error = "cannot link " + linkPath_ + ": " + std::strerror(errno);
            return false;
        }
        linkMade_ = true;
    }
    probeTimer_ = loop_.every(ProbeIntervalMs, [this] { probeClosedPort(); });
    return true;
}

void SerialLine::probeClosedPort()
{
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & POLLHUP))
        return;
    // Nobody hung up any more: the tool has opened the port.
    loop_.cancel(probeTimer_);
    portOpen_ = true;
    inPace_ = Pacer{};
    outPace_ = Pacer{};
    inHeld_.clear();
    loop_.watch(master_, POLLIN, [this](short revents) { onMaster(revents); });
    updateEvents();
    // A paced line starts without tokens: the refill timer must run even
    // when the tool speaks first.
    schedulePace();
    Event("port-opened");
    if (portListener_)
        portListener_(true);
}

void SerialLine::markClosed()
{
    if (!portOpen_)
        return;
    portOpen_ = false;
    loop_.unwatch(master_);
    loop_.cancel(paceTimer_);
    inHeld_.clear();
    if (!out_.empty())
        Log("serial: port closed, %zu bytes for the tool lost", out_.size());
    out_.clear();
    probeTimer_ = loop_.every(ProbeIntervalMs, [this] { probeClosedPort(); });
    Event("port-closed");
    if (portListener_)
        portListener_(false);
}

void SerialLine::onMaster(short revents)
{
    if (revents & POLLIN)
        readInput();
    if (!portOpen_)
        return;
    if (revents & POLLOUT)
        flushOutput();
    if (revents & (POLLHUP | POLLERR))
        markClosed();
}

void SerialLine::readInput()
{
    if (!reading_)
        return;
    if (!pace_) {
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EIO)
            markClosed();
        if (n > 0 && receiver_)
            receiver_(buffer, static_cast<std::size_t>(n));
        return;
    }
    // Paced: what the tool wrote is taken from the pseudo-terminal as it
    // comes and stamped with the time it was seen; each byte is handed on
    // only once the line has carried it (deliverInput).
    if (inHeld_.size() < HeldInputLimit) {
        std::uint8_t buffer[HeldInputLimit];
        const ssize_t n = ::read(master_, buffer, HeldInputLimit - inHeld_.size());
        if (n < 0 && errno == EIO) {
            markClosed();
            return;
        }
        if (n > 0) {
            const double now = double(MonoUs());
            // An idle line starts now; a busy one carries the new bytes after
            // those it is still carrying.
            inPace_.freeUs = std::max(inPace_.freeUs, now) + double(n) * ByteUs;
            inHeld_.insert(inHeld_.end(), buffer, buffer + n);
        }
    }
    deliverInput();
}

void SerialLine::deliverInput()
{
    if (!reading_ || !portOpen_)
        return;
    // The held bytes end at freeUs, one line time apart: those whose time
    // is over are through.
    const double now = double(MonoUs());
    const double pendingUs = inPace_.freeUs - now;
    const std::size_t notYet = pendingUs <= 0 ? 0 : std::min(inHeld_.size(), std::size_t(pendingUs / ByteUs) + 1);
    const std::size_t through = inHeld_.size() - notYet;
    if (through > 0) {
        const std::vector<std::uint8_t> bytes(inHeld_.begin(), inHeld_.begin() + std::ptrdiff_t(through));
        inHeld_.erase(inHeld_.begin(), inHeld_.begin() + std::ptrdiff_t(through));
        if (receiver_)
            receiver_(bytes.data(), bytes.size());
    }
    if (portOpen_) {
        updateEvents();
        schedulePace();
    }
}

void SerialLine::write(const std::string& bytes)
{
    write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void SerialLine::write(const std::uint8_t* data, std::size_t length)
{
    if (!portOpen_) {
        if (length > 0)
            Log("serial: port closed, %zu bytes not sent: %s", length,
                Printable(std::string(reinterpret_cast<const char*>(data), length), 60).c_str());
        return;
    }
    out_.insert(out_.end(), data, data + length);
    flushOutput();
}

void SerialLine::flushOutput()
{
    while (!out_.empty() && portOpen_) {
        std::size_t budget = out_.size();
        if (pace_) {
            const std::int64_t now = MonoUs();
            outPace_.start(now);
            budget = std::min(budget, outPace_.due(now));
            if (budget == 0)
                break;
        }
        std::uint8_t chunk[4096];
        const std::size_t n = std::min(budget, sizeof chunk);
        std::copy_n(out_.begin(), n, chunk);
        const ssize_t written = ::write(master_, chunk, n);
        if (written <= 0) {
            if (written < 0 && errno == EIO)
                markClosed();
            break;
        }
        out_.erase(out_.begin(), out_.begin() + written);
        if (pace_)
            outPace_.carried(std::size_t(written));
    }
    if (pace_ && out_.empty())
        outPace_.idle = true;
    updateEvents();
    if (pace_)
        schedulePace();
}

bool SerialLine::inputPending() const
{
    if (!portOpen_)
        return false;
    if (!inHeld_.empty())
        return true;
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void SerialLine::setReading(bool on)
{
    reading_ = on;
    updateEvents();
    if (on && pace_ && !inHeld_.empty())
        schedulePace();
}

void SerialLine::updateEvents()
{
    if (!portOpen_)
        return;
    short events = 0;
    // A paced input takes no more from the tool while it holds as much as
    // a UART would; the output waits for the line while its byte is not
    // through.
    const bool inFull = pace_ && inHeld_.size() >= HeldInputLimit;
    const bool outThrottled = pace_ && !outPace_.idle && outPace_.due(MonoUs()) == 0;
    if (reading_ && !inFull)
        events |= POLLIN;
    if (!out_.empty() && !outThrottled)
        events |= POLLOUT;
    loop_.setEvents(master_, events);
}

void SerialLine::schedulePace()
{
    if (paceTimer_ != 0 || !portOpen_)
        return;
    const std::int64_t now = MonoUs();
    const bool waitingIn = reading_ && !inHeld_.empty();
    const bool waitingOut = !out_.empty() && !outPace_.idle && outPace_.due(now) == 0;
    if (!waitingIn && !waitingOut)
        return;
    int ms = 1000;
    if (waitingIn) {
        // The first held byte is through at freeUs less the line time of
        // those behind it.
        const double first = inPace_.freeUs - double(inHeld_.size() - 1) * ByteUs;
        ms = std::min(ms, first <= double(now) ? 0 : static_cast<int>((first - double(now)) / 1000.0) + 1);
    }
    if (waitingOut)
        ms = std::min(ms, outPace_.msUntilNext(now));
    paceTimer_ = loop_.after(std::max(ms, 1), [this] {
        paceTimer_ = 0;
        deliverInput();
        if (!out_.empty())
            flushOutput();
        updateEvents();
        schedulePace();
    });
}

} // namespace boxsim
