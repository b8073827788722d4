#include "SignalWatch.h"

#include <QSocketNotifier>
#include <csignal>
#include <unistd.h>

namespace zt::cli {

SignalWatch::SignalWatch(int fd, std::function<void(const QString&)> taken, QObject* parent)
    : QObject(parent), fd_(fd), taken_(std::move(taken))
{
    if (fd_ < 0)
        return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { takePending(); });
}

void SignalWatch::takePending()
{
    if (fd_ < 0)
        return;
    char bytes[16];
    int signal = 0;
    for (ssize_t n; (n = ::read(fd_, bytes, sizeof bytes)) > 0;)
        signal = bytes[n - 1];
    if (interrupted_ || signal == 0)
        return;
    interrupted_ = true;
    name_ = signal == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT");
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (taken_)
        taken_(name_);
}

void SignalWatch::setEnabled(bool enabled)
{
    if (notifier_)
        notifier_->setEnabled(enabled);
}

} // namespace zt::cli
