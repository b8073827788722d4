#include "sim/HttpLoader.h"

#include "common/BoxConstants.h"
#include "loader/Crc32.h"
#include "sim/EventLog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace boxsim {

namespace {

std::string StatusLine(int status)
{
    switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n\r\n";
    case 400: return "HTTP/1.1 400 Bad Request\r\n\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n\r\n";
    case 405: return "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
    case 411: return "HTTP/1.1 411 Length Required\r\n\r\n";
    case 413: return "HTTP/1.1 413 Payload Too Large\r\n\r\n";
    case 431: return "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n";
    case 500: return "HTTP/1.1 500 Internal Server Error\r\n\r\n";
    case 503: return "HTTP/1.1 503 Service Unavailable\r\n\r\n";
    default: return "HTTP/1.1 " + std::to_string(status) + " Error\r\n\r\n";
    }
}

std::string Format(const char* format, std::uint32_t a, std::uint32_t b = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

} // namespace

// One request on one channel: header, body, then the flashing phase with
// its report lines.
class HttpLoader::Session {
public:
    Session(HttpLoader& owner, Channel& channel) : owner_(owner), channel_(channel) {}
    ~Session()
    {
        owner_.loop_.cancel(scriptTimer_);
        owner_.loop_.cancel(resyncTimer_);
        dropPartFile();
        if (holdsFlash_)
            owner_.flashing_ = false;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool done() const { return phase_ == Phase::Done; }
    void onBytes(const std::uint8_t* data, std::size_t length);
    // The TCP peer went away before the request was over.
    void peerClosed();

private:
    enum class Phase { Header, Body, Stalled, Flashing, Resync, Done };

    HttpLoader& owner_;
    Channel& channel_;
    Phase phase_ = Phase::Header;
    HttpRequestParser parser_;
    std::uint64_t length_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t closeAt_ = UINT64_MAX;
    std::uint32_t crcRegister_ = 0xFFFFFFFFu;
    std::uint32_t expectedCrc_ = 0;
    bool holdsFlash_ = false;
    int partFd_ = -1;
    std::string partPath_;
    std::vector<std::string> script_;
    std::size_t scriptPos_ = 0;
    bool scriptSuccess_ = false;
    EventLoop::TimerId scriptTimer_ = 0;
    EventLoop::TimerId resyncTimer_ = 0;

    const char* transport() const { return TransportName(channel_.transport); }
    void handleRequest();
    void takeBody(const std::uint8_t* data, std::size_t length);
    void bodyComplete();
    void answer(int status);
    void finish();
    void cutOff(const char* why);
    void startResync();
    void nextScriptLine();
    bool commitImage();
    void dropPartFile();
};

void HttpLoader::Session::onBytes(const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        switch (phase_) {
        case Phase::Header: {
            const std::size_t used = parser_.feed(data, length);
            data += used;
            length -= used;
            if (parser_.state() == HttpRequestParser::State::Error) {
                Event("http-bad-request").kv("reason", parser_.error()).kv("transport", transport());
                owner_.write(channel_, StatusLine(parser_.errorStatus()));
                if (channel_.transport == Transport::Serial)
                    startResync();
                else
                    finish();
                return;
            }
            if (parser_.state() == HttpRequestParser::State::Complete)
                handleRequest();
            break;
        }
        case Phase::Body: {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, length_ - received_));
            takeBody(data, n);
            data += n;
            length -= n;
            if (phase_ == Phase::Body || phase_ == Phase::Stalled)
                break;
            // Whatever follows the body belongs to no request.
            if (length > 0)
                Log("http: %zu bytes after the body ignored", length);
            return;
        }
        case Phase::Resync:
            owner_.loop_.cancel(resyncTimer_);
            startResync();
            return;
        case Phase::Stalled:
        case Phase::Flashing:
        case Phase::Done:
            return;
        }
    }
}

void HttpLoader::Session::handleRequest()
{
    const HttpRequest& r = parser_.request();
    const auto lengthText = r.header("Content-Length");
    const auto crcText = r.header("X-Content-CRC");
    const auto length = lengthText ? ParseDecimal(*lengthText, UINT64_MAX / 2) : std::nullopt;
    const auto crc = crcText ? ParseDecimal(*crcText, 0xFFFFFFFFull) : std::nullopt;
    Event("http-request")
        .kv("method", r.method)
        .kv("path", r.target)
        .kv("length", lengthText ? *lengthText : std::string("-"))
        .kv("crc", crcText ? *crcText : std::string("-"))
        .kv("transport", transport());

    if (r.target != "/FLASH") {
        answer(404);
        return;
    }
    if (r.method != "PUT") {
        answer(405);
        return;
    }
    if (!lengthText) {
        answer(411);
        return;
    }
    if (!length || !crc) {
        Event("http-bad-request").kv("reason", "bad Content-Length or X-Content-CRC").kv("transport", transport());
        answer(400);
        return;
    }
    if (*length > owner_.options_.model->firmwareSize) {
        answer(413);
        return;
    }
    if (owner_.flashing_) {
        answer(503);
        return;
    }
    if (owner_.faults_.options().httpNoOk) {
        Event("fault").kv("kind", "http-no-ok");
        answer(500);
        return;
    }

    length_ = *length;
    expectedCrc_ = static_cast<std::uint32_t>(*crc);
    holdsFlash_ = true;
    owner_.flashing_ = true;
    if (!owner_.options_.flashFile.empty()) {
        partPath_ = owner_.options_.flashFile + ".part";
        partFd_ = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (partFd_ < 0)
            Log("http: cannot write %s: %s", partPath_.c_str(), std::strerror(errno));
    }
    if (owner_.faults_.options().httpCloseEarly)
        closeAt_ = length_ / 2;
    Event("http-answer").kv("status", 200).kv("transport", transport());
    owner_.write(channel_, StatusLine(200));
    phase_ = Phase::Body;
    if (owner_.faults_.options().httpNeverRead) {
        Event("fault").kv("kind", "http-never-read");
        phase_ = Phase::Stalled;
        owner_.setReading(channel_, false);
        return;
    }
    if (length_ == 0)
        bodyComplete();
}

void HttpLoader::Session::takeBody(const std::uint8_t* data, std::size_t length)
{
    if (closeAt_ < length_ && received_ + length >= closeAt_) {
        received_ = closeAt_;
        cutOff("http-close-early");
        return;
    }
    for (std::size_t done = 0; done < length;) {
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(length - done, 32768));
        crcRegister_ = zt::CalcCrc32Msb(crcRegister_, data + done, n);
        done += n;
    }
    if (partFd_ >= 0 && ::write(partFd_, data, length) != static_cast<ssize_t>(length)) {
        Log("http: writing %s failed", partPath_.c_str());
        dropPartFile();
    }
    received_ += length;
    if (received_ == length_)
        bodyComplete();
}

void HttpLoader::Session::cutOff(const char* why)
{
    Event("fault").kv("kind", why).kv("at", static_cast<long long>(received_));
    dropPartFile();
    if (channel_.transport == Transport::Serial)
        startResync();
    else
        finish();
}

void HttpLoader::Session::bodyComplete()
{
    const std::uint32_t crc = ~crcRegister_;
    const bool ok = crc == expectedCrc_;
    Event("http-body").kv("bytes", static_cast<long long>(received_)).kv("crc", static_cast<long long>(crc)).kv("crc-ok", ok).kv("transport", transport());
    phase_ = Phase::Flashing;

    const auto size = static_cast<std::uint32_t>(length_);
    script_.clear();
    if (!ok)
        script_.push_back(Format("!!! 003 image checksum wrong (%u, header says %u)", crc, expectedCrc_));
    else if (length_ == 0)
        script_.push_back("!!! 004 no image data");
    else {
        script_.push_back(Format("*** 010 image received, %u bytes, checksum %u ok", size, crc));
        script_.push_back("+++ erasing flash");
        constexpr int EraseSteps = 4;
        for (int i = 0; i <= EraseSteps; ++i)
            script_.push_back(Format("--- 009 progress: %08x / %08x",
                                     static_cast<std::uint32_t>(std::uint64_t(size) * i / EraseSteps), size));
        script_.push_back("+++ writing image");
        constexpr int WriteSteps = 8;
        for (int i = 1; i <= WriteSteps; ++i) {
            const auto at = static_cast<std::uint32_t>(std::uint64_t(size) * i / WriteSteps);
            if (owner_.faults_.options().httpErrorLine && i == WriteSteps / 2 + 1) {
                script_.push_back(Format("!!! 017 write error at %08x, bad block", at));
                break;
            }
            script_.push_back(Format("--- 009 progress: %08x", at));
        }
        if (!owner_.faults_.options().httpErrorLine) {
            script_.push_back("+++ verifying image");
            script_.push_back(Format("*** 999 flashing done, %u bytes written", size));
            scriptSuccess_ = true;
        } else
            Event("fault").kv("kind", "http-error-line");
    }
    scriptPos_ = 0;
    nextScriptLine();
}

void HttpLoader::Session::nextScriptLine()
{
    scriptTimer_ = 0;
    if (scriptPos_ >= script_.size()) {
        Event("http-done").kv("result", scriptSuccess_ ? "ok" : "error").kv("transport", transport());
        finish();
        return;
    }
    const std::string& line = script_[scriptPos_];
    if (scriptSuccess_ && line.rfind("*** 999", 0) == 0 && !commitImage()) {
        // The image could not be kept: the flash write failed.
        script_.resize(scriptPos_);
        script_.push_back("!!! 021 flash write failed");
        scriptSuccess_ = false;
    }
    owner_.write(channel_, script_[scriptPos_] + "\r\n");
    ++scriptPos_;
    const int pause = owner_.options_.httpFlashMs / static_cast<int>(std::max<std::size_t>(script_.size(), 1));
    scriptTimer_ = owner_.loop_.after(pause, [this] { nextScriptLine(); });
}

bool HttpLoader::Session::commitImage()
{
    if (partFd_ >= 0) {
        ::close(partFd_);
        partFd_ = -1;
        if (::rename(partPath_.c_str(), owner_.options_.flashFile.c_str()) != 0) {
            Log("http: cannot rename %s: %s", partPath_.c_str(), std::strerror(errno));
            return false;
        }
        partPath_.clear();
    } else if (!owner_.options_.flashFile.empty())
        return false;
    Event("flash-written").kv("bytes", static_cast<long long>(length_)).kv("crc", static_cast<long long>(expectedCrc_)).kv("file", owner_.options_.flashFile);
    return true;
}

void HttpLoader::Session::dropPartFile()
{
    if (partFd_ >= 0) {
        ::close(partFd_);
        partFd_ = -1;
    }
    if (!partPath_.empty()) {
        ::unlink(partPath_.c_str());
        partPath_.clear();
    }
}

void HttpLoader::Session::answer(int status)
{
    Event("http-answer").kv("status", status).kv("transport", transport());
    owner_.write(channel_, StatusLine(status));
    finish();
}

void HttpLoader::Session::finish()
{
    if (phase_ == Phase::Done)
        return;
    phase_ = Phase::Done;
    if (holdsFlash_) {
        holdsFlash_ = false;
        owner_.flashing_ = false;
    }
    dropPartFile();
    owner_.endRequest(channel_);
}

void HttpLoader::Session::startResync()
{
    // Skip what the PC still sends of the cut-off request until the line
    // has been quiet for a while.
    phase_ = Phase::Resync;
    resyncTimer_ = owner_.loop_.after(SerialResyncMs, [this] {
        resyncTimer_ = 0;
        finish();
    });
}

void HttpLoader::Session::peerClosed()
{
    if (phase_ == Phase::Done)
        return;
    if (phase_ != Phase::Header || parser_.headerBytes() > 0)
        Event("http-aborted").kv("received", static_cast<long long>(received_)).kv("transport", transport());
    finish();
}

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
    if ((revents & POLLIN) && !c.closing) {
        std::uint8_t buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            if (c.session)
                c.session->onBytes(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            peerGone = true;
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

void HttpLoader::endRequest(Channel& c)
{
    if (c.transport == Transport::Serial) {
        serial_.setReading(true);
        serial_.write(SerialLoopLine);
        return;
    }
    c.closing = true;
    flushConnection(c);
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
