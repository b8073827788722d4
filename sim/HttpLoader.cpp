#include "sim/HttpLoader.h"

#include "sim/HttpSession.h"

#include "common/BoxConstants.h"
#include "sim/EventLog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace boxsim {

namespace {

// --http-receive-buffer: the first window of a connection, in segments.
constexpr int HttpInitialWindowSegments = 4;

} // namespace

HttpLoader::HttpLoader(EventLoop& loop, SerialLine& serial, const Options& options, Faults& faults,
                       NetInterface& net)
    : loop_(loop), serial_(serial), options_(options), faults_(faults), net_(net)
{
}

HttpLoader::~HttpLoader()
{
    stop();
}

void HttpLoader::start(const std::uint8_t ip[4])
{
    stop();
    std::memcpy(ip_, ip, 4);
    stage_ = Stage::WaitT;
    Event("second-stage").kv("ip", IpText(ip_));
    serial_.write(std::string(zt::Console2ndStage) + "\r\n");
}

void HttpLoader::stop()
{
    loop_.cancel(reapTimer_);
    loop_.cancel(loopLineTimer_);
    loopLineTimer_ = 0;
    serialChannel_.session.reset();
    for (auto& [fd, c] : connections_) {
        c->session.reset();
        if (!c->closed) {
            loop_.unwatch(c->fd);
            ::close(c->fd);
        }
    }
    connections_.clear();
    if (listenFd_ >= 0) {
        loop_.unwatch(listenFd_);
        ::close(listenFd_);
        listenFd_ = -1;
    }
    serial_.setReading(true);
    flashing_ = false;
    stage_ = Stage::Off;
}

void HttpLoader::onSerialBytes(const std::uint8_t* data, std::size_t length)
{
    switch (stage_) {
    case Stage::Off:
    case Stage::NoCa:
        return;
    case Stage::WaitT: {
        const auto* t = static_cast<const std::uint8_t*>(std::memchr(data, zt::ConsoleHttpMode[0], length));
        if (!t)
            return;
        Event("http-mode");
        if (faults_.options().noCa) {
            Event("no-ca");
            serial_.write(std::string(zt::ConsoleNoCa) + "\r\n");
            stage_ = Stage::NoCa;
            return;
        }
        enterSerialLoop();
        const std::size_t rest = length - static_cast<std::size_t>(t + 1 - data);
        if (rest > 0)
            onSerialBytes(t + 1, rest);
        return;
    }
    case Stage::Ready:
        if (!serialChannel_.session || serialChannel_.session->done())
            serialChannel_.session = std::make_unique<Session>(*this, serialChannel_);
        serialChannel_.session->onBytes(data, length);
        return;
    }
}

void HttpLoader::enterSerialLoop()
{
    stage_ = Stage::Ready;
    net_.takeAddress(ip_);
    openListener();
    serialChannel_ = Channel{};
    serialChannel_.transport = Transport::Serial;
    Event("serial-loop");
    serial_.write(SerialLoopLine);
}

void HttpLoader::openListener()
{
    listenFd_ = OpenBoundSocket(SOCK_STREAM, zt::HttpPort);
    if (listenFd_ < 0) {
        Event("http-listen-failed").kv("error", std::strerror(errno));
        return;
    }
    // A kernel that holds much of a body the program has not read, and
    // opens its window as the bytes arrive: accepted connections take the
    // listener's buffer (the handshake's window scale is chosen from it),
    // and start from a small window on the box's route.
    if (const int size = faults_.options().httpReceiveBuffer; size > 0) {
        if (::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
            Log("http: receive buffer of %d bytes refused: %s", size, std::strerror(errno));
        if (net_.present() && !net_.setInitialReceiveWindow(ip_, HttpInitialWindowSegments))
            Log("http: the initial receive window could not be set");
    }
    Event("http-listening").kv("port", zt::HttpPort);
    loop_.watch(listenFd_, POLLIN, [this](short) { onAccept(); });
}

void HttpLoader::onAccept()
{
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    auto c = std::make_unique<Channel>();
    c->transport = Transport::Tcp;
    c->fd = fd;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    c->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    Event("http-connection").kv("peer", c->peer);
    if (faults_.options().httpHangUp == FaultOptions::HangUp::Accept) {
        // Accepted and gone before the PC has sent a byte: a clean close.
        Event("fault").kv("kind", "http-hang-up").kv("mode", "accept").kv("peer", c->peer);
        ::close(fd);
        return;
    }
    Channel& channel = *c;
    channel.session = std::make_unique<Session>(*this, channel);
    connections_[fd] = std::move(c);
    loop_.watch(fd, POLLIN | POLLRDHUP, [this, fd](short revents) { onConnection(fd, revents); });
}

void HttpLoader::onConnection(int fd, short revents)
{
    auto it = connections_.find(fd);
    if (it == connections_.end())
        return;
    Channel& c = *it->second;
    if (c.closed)
        return;
    if (revents & POLLOUT)
        flushConnection(c);
    if (c.closed)
        return;
    bool peerGone = (revents & (POLLHUP | POLLERR)) != 0;
    if ((revents & POLLIN) && !c.closing && faults_.options().httpHangUp == FaultOptions::HangUp::Reset) {
        // The request has begun: drop it with a reset (no linger), so the
        // PC's next write or wait fails with its error code.
        Event("fault").kv("kind", "http-hang-up").kv("mode", "reset").kv("peer", c.peer);
        const linger abort = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        if (c.session)
            c.session->peerClosed();
        closeConnection(c);
        return;
    }
    if ((revents & POLLIN) && !c.closing) {
        if (readBuffer_.size() < ReadPiece)
            readBuffer_.resize(ReadPiece);
        for (int round = 0; round < ReadsPerWakeup && !c.closed && c.reading; ++round) {
            const ssize_t n = ::recv(fd, readBuffer_.data(), readBuffer_.size(), 0);
            if (n > 0) {
                if (c.session)
                    c.session->onBytes(readBuffer_.data(), static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < readBuffer_.size())
                    break; // the socket is drained
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                peerGone = true;
            break;
        }
    } else if ((revents & POLLRDHUP) && !c.closing)
        peerGone = true; // the body is never read, but the PC hung up
    if (c.closed)
        return;
    if (peerGone) {
        if (c.session)
            c.session->peerClosed();
        closeConnection(c);
    }
}

void HttpLoader::write(Channel& c, const std::string& bytes)
{
    if (c.transport == Transport::Serial) {
        serial_.write(bytes);
        return;
    }
    if (c.closed)
        return;
    c.out += bytes;
    flushConnection(c);
}

void HttpLoader::flushConnection(Channel& c)
{
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            c.out.clear();
            closeConnection(c);
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    if (c.out.empty() && c.closing) {
        closeConnection(c);
        return;
    }
    updateConnectionEvents(c);
}

void HttpLoader::updateConnectionEvents(Channel& c)
{
    if (c.closed)
        return;
    // POLLRDHUP tells when the PC hangs up, also while nothing is read.
    short events = POLLRDHUP;
    if (c.reading && !c.closing)
        events |= POLLIN;
    if (!c.out.empty())
        events |= POLLOUT;
    loop_.setEvents(c.fd, events);
}

void HttpLoader::setReading(Channel& c, bool on)
{
    if (c.transport == Transport::Serial) {
        serial_.setReading(on);
        return;
    }
    c.reading = on;
    updateConnectionEvents(c);
}

void HttpLoader::endRequest(Channel& c, const std::string& before)
{
    if (c.transport == Transport::Serial) {
        serial_.setReading(true);
        writeLoopLine(before);
        return;
    }
    if (faults_.options().httpStayOpen) {
        // The tool has to hang up; whatever it still sends is ignored.
        Event("fault").kv("kind", "http-stay-open").kv("peer", c.peer);
        return;
    }
    c.closing = true;
    flushConnection(c);
}

void HttpLoader::writeLoopLine(const std::string& before)
{
    using LoopLine = FaultOptions::LoopLine;
    const LoopLine mode = faults_.options().httpLoopLine;
    if (mode == LoopLine::WithLast && !before.empty())
        Event("fault").kv("kind", "http-loop-line").kv("mode", "with-last");
    if (mode != LoopLine::Split) {
        serial_.write(before + SerialLoopLine);
        return;
    }
    // "entering ser" now, "ial loop...\r\n" a little later.
    Event("fault").kv("kind", "http-loop-line").kv("mode", "split");
    const std::size_t cut = SerialLoopLine.size() / 2;
    serial_.write(before + SerialLoopLine.substr(0, cut));
    loop_.cancel(loopLineTimer_);
    loopLineTimer_ = loop_.after(SplitLoopLineMs, [this, cut] {
        loopLineTimer_ = 0;
        serial_.write(SerialLoopLine.substr(cut));
    });
}

std::size_t HttpLoader::backlog(const Channel& c) const
{
    if (c.transport == Transport::Serial)
        return serial_.portOpen() ? serial_.pendingOutput() : SIZE_MAX;
    return c.closed || c.closing ? SIZE_MAX : c.out.size();
}

void HttpLoader::powerFail()
{
    if (powerFail_)
        powerFail_();
}

void HttpLoader::closeConnection(Channel& c)
{
    if (c.closed)
        return;
    c.closed = true;
    loop_.unwatch(c.fd);
    ::close(c.fd);
    Event("http-closed").kv("peer", c.peer);
    scheduleReap();
}

void HttpLoader::scheduleReap()
{
    if (reapTimer_ == 0)
        reapTimer_ = loop_.after(0, [this] {
            reapTimer_ = 0;
            reap();
        });
}

void HttpLoader::reap()
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second->closed)
            it = connections_.erase(it);
        else
            ++it;
    }
}

} // namespace boxsim
