// A TCP port on the loopback that never answers a connection: a listener
// whose queue is full (one connection waits in it, never accepted), so
// the kernel drops every further SYN and a connect to it hangs, as one to
// a server behind a network that drops packets does.
#pragma once
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zt::test {

class SilentPort {
public:
    SilentPort() = default;
    ~SilentPort()
    {
        for (int fd : {filler_, listener_}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    // False with *why when the port cannot be set up.
    bool open(QString* why)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0
            || ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
            *why = QStringLiteral("cannot listen on the loopback");
            return false;
        }
        port_ = ntohs(at.sin_port);
        // The one connection the queue holds.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        pollfd fd{filler_, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&fd, 1, 5000) != 1 || ::getsockopt(filler_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            *why = QStringLiteral("the listener's queue cannot be filled");
            return false;
        }
        return true;
    }

    int port() const { return port_; }

    // Waits (up to timeoutMs) until a connection to the port is being
    // tried: a socket in SYN-SENT towards it.
    bool waitForAttempt(int timeoutMs) const
    {
        const QString towards = QStringLiteral("0100007F:%1").arg(port_, 4, 16, QLatin1Char('0')).toUpper();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            QFile table(QStringLiteral("/proc/net/tcp"));
            if (table.open(QIODevice::ReadOnly)) {
                const QStringList lines = QString::fromLatin1(table.readAll()).split(u'\n');
                for (const QString& line : lines) {
                    const QStringList f = line.simplified().split(u' ');
                    if (f.size() > 3 && f[2] == towards && f[3] == QLatin1String("02"))
                        return true;
                }
            }
            QThread::msleep(10);
        }
        return false;
    }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

} // namespace zt::test
