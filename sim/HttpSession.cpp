#include "sim/HttpSession.h"

#include "loader/Crc32.h"
#include "sim/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

// Lower-case hexadecimal, two digits a byte.
std::string HexBytes(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

} // namespace

HttpLoader::Session::Session(HttpLoader& owner, Channel& channel) : owner_(owner), channel_(channel) {}

HttpLoader::Session::~Session()
{
    owner_.loop_.cancel(reportTimer_);
    owner_.loop_.cancel(resyncTimer_);
    owner_.loop_.cancel(answerTimer_);
    owner_.loop_.cancel(readPauseTimer_);
    stopEndless();
    dropPartFile();
    if (holdsFlash_)
        owner_.flashing_ = false;
}

const FaultOptions& HttpLoader::Session::faults() const
{
    return owner_.faults_.options();
}

void HttpLoader::Session::onBytes(const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        switch (phase_) {
        case Phase::Header: {
            const std::size_t used = parser_.feed(data, length);
            rawHeader_.append(reinterpret_cast<const char*>(data), used);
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
    Event("http-request")
        .kv("method", r.method)
        .kv("path", r.target)
        .kv("length", lengthText ? *lengthText : std::string("-"))
        .kv("crc", crcText ? *crcText : std::string("-"))
        .kv("transport", transport())
        .kv("raw", HexBytes(rawHeader_));
    if (!refuse(r))
        accept();
}

// Answers a request the box does not take with its error status; false when
// the request is taken.
bool HttpLoader::Session::refuse(const HttpRequest& r)
{
    const auto lengthText = r.header("Content-Length");
    const auto crcText = r.header("X-Content-CRC");
    // Plain values beside the flags: GCC 12 warns about reading an optional
    // it cannot prove set.
    std::uint64_t length = 0, crc = 0;
    bool lengthOk = false, crcOk = false;
    if (const auto v = lengthText ? ParseDecimal(*lengthText, UINT64_MAX / 2) : std::nullopt) {
        length = *v;
        lengthOk = true;
    }
    if (const auto v = crcText ? ParseDecimal(*crcText, 0xFFFFFFFFull) : std::nullopt) {
        crc = *v;
        crcOk = true;
    }
    int status = 0;
    if (r.target != "/FLASH")
        status = 404;
    else if (r.method != "PUT")
        status = 405;
    else if (!lengthText)
        status = 411;
    else if (!lengthOk || !crcOk) {
        Event("http-bad-request").kv("reason", "bad Content-Length or X-Content-CRC").kv("transport", transport());
        status = 400;
    } else if (length > owner_.options_.model->firmwareSize)
        status = 413;
    else if (owner_.flashing_)
        status = 503;
    else if (faults().httpNoOk) {
        Event("fault").kv("kind", "http-no-ok");
        status = 500;
    }
    if (status != 0) {
        answer(status);
        return true;
    }
    length_ = length;
    expectedCrc_ = static_cast<std::uint32_t>(crc);
    return false;
}

void HttpLoader::Session::accept()
{
    holdsFlash_ = true;
    owner_.flashing_ = true;
    if (faults().httpEndlessHeader) {
        Event("http-answer").kv("status", 200).kv("transport", transport());
        phase_ = Phase::Stalled;
        startEndless("header", EndlessHeaderText());
        return;
    }
    if (owner_.options_.httpKeep == HttpKeep::File && !owner_.options_.flashFile.empty()) {
        partPath_ = owner_.options_.flashFile + ".part";
        partFd_ = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (partFd_ < 0)
            Log("http: cannot write %s: %s", partPath_.c_str(), std::strerror(errno));
    }
    if (faults().httpCloseEarly)
        closeAt_ = length_ / 2;
    Event("http-answer").kv("status", 200).kv("transport", transport());
    writeAnswer(StatusLine(200));
    phase_ = Phase::Body;
    if (faults().httpNeverRead) {
        Event("fault").kv("kind", "http-never-read");
        phase_ = Phase::Stalled;
        owner_.setReading(channel_, false);
        return;
    }
    if (length_ == 0)
        bodyComplete();
}

void HttpLoader::Session::writeAnswer(const std::string& status)
{
    if (!faults().httpSplitAnswer) {
        owner_.write(channel_, status);
        return;
    }
    // "HTTP/1.1 200", " OK\r\n\r", "\n": the blank line arrives in two pieces.
    Event("fault").kv("kind", "http-split-answer").kv("transport", transport());
    const std::size_t cut1 = status.find(' ', 9);
    const std::size_t cut2 = status.size() - 1;
    answerPieces_ = {status.substr(0, cut1), status.substr(cut1, cut2 - cut1), status.substr(cut2)};
    std::reverse(answerPieces_.begin(), answerPieces_.end());
    nextAnswerPiece();
}

void HttpLoader::Session::nextAnswerPiece()
{
    answerTimer_ = 0;
    if (answerPieces_.empty())
        return;
    owner_.write(channel_, answerPieces_.back());
    answerPieces_.pop_back();
    if (!answerPieces_.empty())
        answerTimer_ = owner_.loop_.after(SplitAnswerMs, [this] { nextAnswerPiece(); });
}

void HttpLoader::Session::takeBody(const std::uint8_t* data, std::size_t length)
{
    if (closeAt_ < length_ && received_ + length >= closeAt_) {
        received_ = closeAt_;
        cutOff("http-close-early");
        return;
    }
    const bool powerFails = powerFailsAt(received_ + length);
    if (powerFails)
        length = static_cast<std::size_t>(faults().powerCycleAfterBytes - received_);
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
    if (powerFails) {
        Event("fault").kv("kind", "power-cycle").kv("trigger", "bytes").kv("at", static_cast<long long>(received_));
        phase_ = Phase::Stalled;
        owner_.powerFail();
        return;
    }
    if (received_ == length_) {
        bodyComplete();
        return;
    }
    pauseReadingOnce();
}

// --http-read-pause: a box that is busy for a while half-way through the
// body; the sender's writes then stall until it reads again.
void HttpLoader::Session::pauseReadingOnce()
{
    const int ms = faults().httpReadPauseMs;
    if (ms <= 0 || readPaused_ || received_ < length_ / 2)
        return;
    readPaused_ = true;
    Event("fault").kv("kind", "http-read-pause").kv("at", static_cast<long long>(received_)).kv("transport", transport());
    owner_.setReading(channel_, false);
    readPauseTimer_ = owner_.loop_.after(ms, [this] {
        readPauseTimer_ = 0;
        if (phase_ == Phase::Body)
            owner_.setReading(channel_, true);
    });
}

// Whether the scheduled power failure falls on the body bytes up to end.
bool HttpLoader::Session::powerFailsAt(std::uint64_t end)
{
    const std::uint64_t at = faults().powerCycleAfterBytes;
    return at > 0 && end >= at && received_ < at && owner_.faults_.takeScheduledPowerCycle();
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
    Event("http-body")
        .kv("bytes", static_cast<long long>(received_))
        .kv("crc", static_cast<long long>(crc))
        .kv("crc-ok", ok)
        .kv("transport", transport());
    phase_ = Phase::Flashing;

    ReportInput in;
    in.size = static_cast<std::uint32_t>(length_);
    in.crc = crc;
    in.expected = expectedCrc_;
    in.progress = faults().progressValues;
    in.errorLine = faults().httpErrorLine;
    in.endlessLine = faults().httpEndlessLine;
    in.noReport = faults().httpNoReport;
    in.extraLine = faults().httpExtraLine;
    report_ = BuildReport(in);
    if (ok && length_ > 0) {
        if (in.noReport)
            Event("fault").kv("kind", "http-no-report").kv("transport", transport());
        else if (in.errorLine && !in.endlessLine)
            Event("fault").kv("kind", "http-error-line");
        if (in.progress != ProgressValues::Normal && !in.noReport)
            Event("fault").kv("kind", "progress-values").kv("mode", ProgressValuesName(in.progress)).kv("transport", transport());
    }
    reportPos_ = 0;
    if (faults().httpReportDelayMs > 0)
        reportTimer_ = owner_.loop_.after(faults().httpReportDelayMs, [this] { nextReportLine(); });
    else
        nextReportLine();
}

void HttpLoader::Session::nextReportLine()
{
    reportTimer_ = 0;
    if (reportPos_ >= report_.lines.size()) {
        if (report_.endless) {
            startEndless("line", EndlessLineText(EndlessLineStart));
            return;
        }
        const char* result = report_.success ? "ok" : report_.lines.empty() ? "none" : "error";
        Event("http-done").kv("result", result).kv("transport", transport());
        finish();
        return;
    }
    if (report_.success && report_.lines[reportPos_].rfind("*** 999", 0) == 0 && !commitImage()) {
        // The image could not be kept: the flash write failed.
        report_.lines.resize(reportPos_);
        report_.lines.push_back("!!! 021 flash write failed");
        report_.success = false;
    }
    const bool last = reportPos_ + 1 == report_.lines.size() && !report_.endless;
    if (last && channel_.transport == Transport::Serial && faults().httpLoopLine == FaultOptions::LoopLine::WithLast) {
        // The last line goes out together with the serial loop's line.
        heldLine_ = report_.lines[reportPos_] + "\r\n";
        ++reportPos_;
        nextReportLine();
        return;
    }
    owner_.write(channel_, report_.lines[reportPos_] + "\r\n");
    ++reportPos_;
    const std::size_t count = report_.lines.size() + (report_.endless ? 1 : 0);
    const int pause = owner_.options_.httpFlashMs / static_cast<int>(std::max<std::size_t>(count, 1));
    reportTimer_ = owner_.loop_.after(pause, [this] { nextReportLine(); });
}

void HttpLoader::Session::startEndless(const char* kind, EndlessText text)
{
    endlessKind_ = kind;
    Event("fault").kv("kind", std::string("http-endless-") + kind).kv("transport", transport());
    endless_ = std::make_unique<EndlessStream>(
        owner_.loop_, faults().endlessRate, [this] { return owner_.backlog(channel_); },
        [this](const std::string& bytes) { owner_.write(channel_, bytes); });
    endless_->start(std::move(text));
}

void HttpLoader::Session::stopEndless()
{
    if (!endless_)
        return;
    endless_->stop();
    Event("endless-stopped")
        .kv("kind", endlessKind_)
        .kv("bytes", static_cast<long long>(endless_->sent()))
        .kv("transport", transport());
    endless_.reset();
}

bool HttpLoader::Session::commitImage()
{
    const bool keepFile = owner_.options_.httpKeep == HttpKeep::File && !owner_.options_.flashFile.empty();
    if (keepFile) {
        if (partFd_ < 0)
            return false;
        ::close(partFd_);
        partFd_ = -1;
        if (::rename(partPath_.c_str(), owner_.options_.flashFile.c_str()) != 0) {
            Log("http: cannot rename %s: %s", partPath_.c_str(), std::strerror(errno));
            return false;
        }
        partPath_.clear();
    }
    Event("flash-written")
        .kv("bytes", static_cast<long long>(length_))
        .kv("crc", static_cast<long long>(expectedCrc_))
        .kv("file", keepFile ? owner_.options_.flashFile : std::string())
        .kv("keep", owner_.options_.httpKeep == HttpKeep::File ? "file" : "checksum");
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
    stopEndless();
    if (holdsFlash_) {
        holdsFlash_ = false;
        owner_.flashing_ = false;
    }
    dropPartFile();
    owner_.endRequest(channel_, heldLine_);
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

} // namespace boxsim
