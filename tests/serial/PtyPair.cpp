#include "PtyPair.h"

#include "common/Clock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zt::test {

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
    char buf[4096];
    while (out.size() < n) {
        const ssize_t got = ::read(master_, buf, sizeof buf < size_t(n - out.size()) ? sizeof buf : size_t(n - out.size()));
        if (got > 0) {
            out.append(buf, int(got));
            continue;
        }
        const std::int64_t left = deadline - NowMs();
        if (left <= 0)
            break;
        pollfd p{master_, POLLIN, 0};
        ::poll(&p, 1, int(left));
    }
    return out;
}

QByteArray PtyPair::drain()
{
    QByteArray out;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(master_, buf, sizeof buf);
        if (got <= 0)
            break;
        out.append(buf, int(got));
    }
    return out;
}

void PtyPair::closeMaster()
{
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
}

} // namespace zt::test
