// Received-data and line-error events of the serial port, and waiting for
// them directly.
#include "serial/ComPortInternal.h"

#include "common/AutoResetEvent.h"
#include "common/Clock.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstring>

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace zt {

using namespace comport;

// When the ioctl fails, out stays untouched; pollLineErrors then reports no errors and keeps its
// old baseline.
bool comport::KernelCounters(int fd, ComPort::LineCounters& out)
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

void ComPort::SetEvents(int events)
{
    events_ = events;
    // Bytes that wait now are announced once signals are on again.
    announced_ = 0;
    // A pending recheck is cancelled here; with suspended_ still set, updateNotifier would keep
    // the notifier off.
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
            PollMs(&p, 1, slice);
        }
    }
}

int ComPort::LineErrors()
{
    // Fresh errors are signalled before the set is taken. A handler that calls LineErrors itself
    // empties the set, and the outer call then returns only what is left.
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
    // The descriptor leaves the old event before the new one gets it. While the port is closed
    // only the pointer changes.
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
    // This reading becomes the baseline, so counts the new source already holds raise no error. If
    // it fails, the next one that succeeds takes that role.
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
    // A slot may delete this object. After each emit, self tells whether members may still be
    // touched.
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
    // Example: 5 bytes wait, RxChar(5) is sent and announced_ is 5. If 8 wait next time, RxChar(8)
    // gives the total, not the 3 new ones; if still 5 wait, the notifier is suspended. announced_
    // is set before the emit so that a nested call already sees it.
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
    // While a handler is still running, announced_ is kept: only a larger count is announced then,
    // otherwise the same bytes would nest RxChar again and again.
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
    // evRx80Full alone leaves the notifier off, since no signal reports it; only WaitForEvent
    // does.
    if (notifier_)
        notifier_->setEnabled(fd_ >= 0 && !suspended_ && (events_ & (evRxChar | evError)) != 0);
}

// Turns running counts into error kinds by comparing them with the last reading. A frame count
// going from 3 to 5 gives ceFrame once. The result goes to the caller, for the signal, and is also
// gathered in pendingErrors_ for LineErrors.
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
    // The zero time-out keeps this from blocking. poll reports the three error flags without being
    // asked for them.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void ComPort::portDied()
{
    if (fd_ < 0)
        return;
    // Closing first lets an Error handler find the port closed, and makes a repeated call return
    // above, so ceIO is sent once per loss. The emit stays last because a handler may reopen or
    // delete the port.
    Close();
    lost_ = true;
    pendingErrors_ |= ceIO;
    if (events_ & evError)
        emit Error(ceIO);
}

} // namespace zt
