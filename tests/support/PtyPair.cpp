#include "PtyPair.h"

#include "common/Clock.h"

#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace zt::test {

QString AbsentPtyPath()
{
    // Each new pty takes the lowest free number, and there are never more
    // ptys than the system's limit, so the limit itself is never a pty's
    // number.
    long limit = 0;
    QFile max(QStringLiteral("/proc/sys/kernel/pty/max"));
    if (max.open(QIODevice::ReadOnly))
        limit = max.readAll().trimmed().toLong();
    if (limit <= 0)
        limit = (1L << 20) - 1; // the largest number a pty can have
    return QStringLiteral("/dev/pts/%1").arg(limit);
}

PtyPair::PtyPair()
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return;
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        closeMaster();
        return;
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        closeMaster();
        return;
    }
    slave_ = QString::fromLocal8Bit(name);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair()
{
    closeMaster();
}

void PtyPair::collectInBackground()
{
    if (reader_.joinable() || master_ < 0)
        return;
    reader_ = std::thread([this] {
        char buf[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0)
                continue;
            if (!(p.revents & POLLIN)) { // nobody has the other side open
                ::usleep(5000);
                continue;
            }
            const ssize_t got = ::read(master_, buf, sizeof buf);
            if (got > 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                collected_.append(buf, int(got));
            }
        }
    });
}

void PtyPair::waitForData(int ms)
{
    if (reader_.joinable()) {
        ::usleep(useconds_t(std::min(ms, 2)) * 1000);
        return;
    }
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, ms);
}

QByteArray PtyPair::readSome(int max)
{
    if (reader_.joinable()) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const QByteArray out = collected_.left(max);
        collected_.remove(0, out.size());
        return out;
    }
    char buf[4096];
    const ssize_t got = ::read(master_, buf, std::min(sizeof buf, size_t(max)));
    return got > 0 ? QByteArray(buf, int(got)) : QByteArray();
}

bool PtyPair::send(const QByteArray& bytes)
{
    int done = 0;
    const std::int64_t deadline = NowMs() + 5000;
    while (done < bytes.size() && NowMs() < deadline) {
        const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += int(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
    return done == bytes.size();
}

QByteArray PtyPair::receive(int n, int timeoutMs)
{
    QByteArray out;
    const std::int64_t deadline = NowMs() + timeoutMs;
    while (out.size() < n) {
        const QByteArray got = readSome(n - out.size());
        if (!got.isEmpty()) {
            out += got;
            continue;
        }
        const std::int64_t left = deadline - NowMs();
        if (left <= 0)
            break;
        waitForData(int(left));
    }
    return out;
}

QByteArray PtyPair::drain()
{
    QByteArray out;
    for (;;) {
        const QByteArray got = readSome(1 << 20);
        if (got.isEmpty())
            break;
        out += got;
    }
    return out;
}

QByteArray PtyPair::receiveUntil(const QByteArray& needle, int timeoutMs)
{
    QByteArray out;
    const std::int64_t deadline = NowMs() + timeoutMs;
    while (!out.contains(needle) && NowMs() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        out += drain();
        if (!out.contains(needle))
            waitForData(2);
    }
    return out;
}

QByteArray PtyPair::receivePumping(int n, int timeoutMs)
{
    QByteArray out;
    const std::int64_t deadline = NowMs() + timeoutMs;
    while (out.size() < n && NowMs() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        const QByteArray got = readSome(n - out.size());
        if (!got.isEmpty()) {
            out += got;
            continue;
        }
        waitForData(2);
    }
    return out;
}

void PtyPair::closeMaster()
{
    stop_ = true;
    if (reader_.joinable())
        reader_.join();
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
}

} // namespace zt::test
