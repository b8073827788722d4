/*
 * Opens a TCP connection from a chosen local address, sends whole strings and gathers what comes
 * back in one growing buffer. Connecting blocks; afterwards the socket is non-blocking, and
 * sending and reading poll briefly and run Qt events. Received bytes stay until the caller removes
 * them through received().
 */
#include "TcpClient.h"

#include "common/BoxConstants.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simtest {

namespace {

void Pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

} // namespace

TcpClient::~TcpClient()
{
    close();
}

void TcpClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool TcpClient::connect(const QString& localIp, const QString& boxIp, std::string* error)
{
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, localIp.toLatin1().constData(), &local.sin_addr);
    sockaddr_in box{};
    box.sin_family = AF_INET;
    box.sin_port = htons(zt::HttpPort);
    inet_pton(AF_INET, boxIp.toLatin1().constData(), &box.sin_addr);
    // The local port stays 0, so the system picks one. Non-blocking mode is set only after this,
    // since connect would otherwise return before the connection stands.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&box), sizeof box) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

bool TcpClient::send(const std::string& bytes)
{
    std::size_t done = 0;
    QDeadlineTimer deadline(20000);
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            return false;
        if (deadline.hasExpired())
            return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 5);
        Pump();
    }
    return true;
}

bool TcpClient::read(int waitMs)
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) > 0) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // Errors other than EAGAIN, such as a reset, count as closed too. Bytes received
            // before that stay readable.
            if (n == 0 || errno != EAGAIN)
                closedByBox_ = true;
            break;
        }
    }
    Pump();
    return !closedByBox_;
}

bool TcpClient::readUntil(const std::string& text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (received_.find(text) == std::string::npos) {
        // The last read may bring the text together with the close, so the buffer is searched once
        // more. A match is not removed: a second call for the same text returns at once.
        if (deadline.hasExpired() || !read(5))
            return received_.find(text) != std::string::npos;
    }
    return true;
}

std::string PutHeader(std::size_t length, std::uint32_t crc)
{
    // The CRC is written in decimal, so 0xFFFFFFFF appears as 4294967295.
    return "PUT /FLASH HTTP/1.1\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: application/x-flash-image\r\nX-Content-CRC: " + std::to_string(crc) + "\r\n\n";
}

} // namespace simtest
