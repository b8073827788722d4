#include "ExitSignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zt {

namespace {

constexpr int Handled[] = {SIGTERM, SIGHUP, SIGINT};

// The pipe's writing end for the handler; -1 while no instance lives.
volatile sig_atomic_t WriteEnd = -1;

extern "C" void OnExitSignal(int signo)
{
    const int saved = errno;
    const int fd = WriteEnd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signo);
        // A full pipe already holds more signals than anyone waits for.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

struct ExitSignals::Saved {
    struct sigaction old[sizeof Handled / sizeof Handled[0]];
    int installed = 0;
};

ExitSignals::ExitSignals(QObject* parent) : QObject(parent), saved_(std::make_unique<Saved>())
{
    if (WriteEnd >= 0) {
        error_ = QStringLiteral("the exit signals are handled already");
        return;
    }
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
    WriteEnd = pipe_[1];

    struct sigaction action {};
    action.sa_handler = OnExitSignal;
    sigemptyset(&action.sa_mask);
    // Reads and waits of the rest of the program go on after the handler.
    action.sa_flags = SA_RESTART;
    for (int signo : Handled) {
        if (::sigaction(signo, &action, &saved_->old[saved_->installed]) != 0) {
            error_ = QStringLiteral("sigaction(%1): %2").arg(Name(signo), QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        ++saved_->installed;
    }
    ok_ = true;
}

ExitSignals::~ExitSignals()
{
    for (int i = saved_->installed - 1; i >= 0; --i)
        ::sigaction(Handled[i], &saved_->old[i], nullptr);
    if (pipe_[1] >= 0 && WriteEnd == pipe_[1])
        WriteEnd = -1;
    notifier_.reset();
    for (int fd : pipe_) {
        if (fd >= 0)
            ::close(fd);
    }
}

QString ExitSignals::Name(int signo)
{
    switch (signo) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    case SIGINT:
        return QStringLiteral("SIGINT");
    default:
        return QStringLiteral("signal %1").arg(signo);
    }
}

void ExitSignals::drain()
{
    // Read everything first: a nested event loop inside a receiver would
    // otherwise be woken for the same bytes again.
    unsigned char bytes[64];
    QList<int> arrived;
    for (;;) {
        const ssize_t n = ::read(pipe_[0], bytes, sizeof bytes);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i)
                arrived.append(bytes[i]);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    for (int signo : arrived)
        emit received(signo);
}

} // namespace zt
