#include "FakeLogind.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zt::test {

FakeLogindManager::FakeLogindManager(Answer answer, QTextStream& out, QObject* parent)
    : QObject(parent)
    , answer_(answer)
    , out_(out)
{
}

FakeLogindManager::~FakeLogindManager()
{
    for (auto& entry : held_)
        ::close(entry.second.fd);
}

QDBusUnixFileDescriptor FakeLogindManager::Inhibit(const QString& what, const QString& who, const QString& why,
                                                   const QString& mode)
{
    const int n = ++calls_;
    out_ << "INHIBIT n=" << n << " what=" << what << " who=" << who << " why=" << why << " mode=" << mode
         << Qt::endl;
    if (answer_ == Answer::Refuse) {
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Inhibit refused by the test"));
        return {};
    }
    if (answer_ == Answer::Silence) {
        setDelayedReply(true);  // and never reply
        return {};
    }
    if (answer_ == Answer::Hold) {
        setDelayedReply(true);  // until AnswerHeld
        waiting_.push_back(HeldCall{n, message(), connection().name()});
        return {};
    }
    QString error;
    const QDBusUnixFileDescriptor handed = makeLock(n, &error);
    if (!handed.isValid())
        sendErrorReply(QDBusError::Failed, error);
    return handed;
}

int FakeLogindManager::AnswerHeld()
{
    const std::vector<HeldCall> calls = std::move(waiting_);
    waiting_.clear();
    for (const HeldCall& c : calls) {
        QString error;
        const QDBusUnixFileDescriptor handed = makeLock(c.n, &error);
        QDBusConnection bus(c.connection);
        bus.send(handed.isValid() ? c.call.createReply(QVariant::fromValue(handed))
                                  : c.call.createErrorReply(QDBusError::Failed, error));
        out_ << "ANSWERED n=" << c.n << Qt::endl;
    }
    return int(calls.size());
}

QDBusUnixFileDescriptor FakeLogindManager::makeLock(int n, QString* error)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        *error = QStringLiteral("pipe failed");
        return {};
    }
    // The caller gets a copy of the write end; ours goes at once, so the
    // read end hangs up exactly when the caller has closed its copy.
    const QDBusUnixFileDescriptor handed(ends[1]);
    ::close(ends[1]);
    Lock lock;
    lock.fd = ends[0];
    lock.notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
    connect(lock.notifier, &QSocketNotifier::activated, this, [this, n] { checkReleased(n); });
    held_[n] = lock;
    return handed;
}

bool FakeLogindManager::hungUp(int fd) const
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void FakeLogindManager::checkReleased(int n)
{
    const auto it = held_.find(n);
    if (it == held_.end() || !hungUp(it->second.fd))
        return;
    it->second.notifier->setEnabled(false);
    it->second.notifier->deleteLater();
    ::close(it->second.fd);
    held_.erase(it);
    ++released_;
    out_ << "RELEASED n=" << n << Qt::endl;
}

QString FakeLogindManager::Status()
{
    std::vector<int> numbers;
    for (const auto& entry : held_)
        numbers.push_back(entry.first);
    for (const int n : numbers)
        checkReleased(n);
    return QStringLiteral("STATUS open=%1 released=%2 calls=%3").arg(held_.size()).arg(released_).arg(calls_);
}

} // namespace zt::test
