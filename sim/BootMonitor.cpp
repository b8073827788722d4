#include "sim/BootMonitor.h"

#include "common/BoxConstants.h"
#include "sim/EventLog.h"

#include <algorithm>

namespace boxsim {

namespace {

// The upload command's fixed start: 'G' '4' and three zero bytes; the size
// follows in three bytes.
const std::string UploadCommand{char(zt::LoaderCommand0), char(zt::LoaderCommand1), '\0', '\0', '\0'};
constexpr std::size_t CommandLength = zt::LoaderCommandLength;
constexpr std::size_t KeepReceived = 256;

} // namespace

BootMonitor::BootMonitor(EventLoop& loop, SerialLine& serial, const Options& options)
    : loop_(loop), serial_(serial), options_(options), keywordReboots_(options.rebootsAfterKeyword),
      commandReboots_(options.rebootsAfterCommand)
{
}

BootMonitor::~BootMonitor()
{
    loop_.cancel(stallTimer_);
    loop_.cancel(restartTimer_);
}

void BootMonitor::powerOn()
{
    loop_.cancel(restartTimer_);
    loop_.cancel(stallTimer_);
    rx_.clear();
    loader_.clear();
    state_ = State::WaitKeyword;
    const ModelInfo& m = *options_.model;
    serial_.write(options_.bootText);
    serial_.write(m.banner + "\n");
    Event("banner").kv("model", m.name).kv("type", m.boxType);
}

void BootMonitor::powerOff()
{
    loop_.cancel(restartTimer_);
    loop_.cancel(stallTimer_);
    state_ = State::Off;
    rx_.clear();
    loader_.clear();
}

void BootMonitor::restart(const char* reason)
{
    Event("reboot").kv("reason", reason);
    powerOff();
    restartTimer_ = loop_.after(RestartMs, [this] {
        restartTimer_ = 0;
        powerOn();
    });
}

void BootMonitor::onSerialBytes(const std::uint8_t* data, std::size_t length)
{
    const std::string bytes(reinterpret_cast<const char*>(data), length);
    switch (state_) {
    case State::WaitKeyword: waitKeyword(bytes); break;
    case State::WaitCommand: waitCommand(bytes); break;
    case State::Receiving: receive(data, length); break;
    case State::Off:
    case State::Started:
    case State::Refused: break;
    }
}

void BootMonitor::waitKeyword(const std::string& bytes)
{
    rx_ += bytes;
    const std::size_t at = rx_.find(Keyword);
    if (at == std::string::npos) {
        if (rx_.size() > KeepReceived)
            rx_.erase(0, rx_.size() - KeepReceived);
        return;
    }
    Event("keyword");
    const std::string rest = rx_.substr(at + std::string(Keyword).size());
    rx_.clear();
    if (keywordReboots_ > 0) {
        --keywordReboots_;
        restart("keyword");
        return;
    }
    serial_.write(KeywordAnswer);
    state_ = State::WaitCommand;
    if (!rest.empty())
        waitCommand(rest);
}

void BootMonitor::waitCommand(const std::string& bytes)
{
    rx_ += bytes;
    // A repeated keyword is answered again.
    const std::size_t again = rx_.find(Keyword);
    const std::size_t at = rx_.find(UploadCommand);
    if (again != std::string::npos && (at == std::string::npos || again < at)) {
        Event("keyword").kv("repeat", 1);
        serial_.write(KeywordAnswer);
        rx_.erase(0, again + std::string(Keyword).size());
        waitCommand("");
        return;
    }
    if (at == std::string::npos || rx_.size() < at + CommandLength) {
        if (at == std::string::npos && rx_.size() > KeepReceived)
            rx_.erase(0, rx_.size() - KeepReceived);
        return;
    }
    const auto* c = reinterpret_cast<const std::uint8_t*>(rx_.data() + at);
    expected_ = (std::uint32_t(c[5]) << 16) | (std::uint32_t(c[6]) << 8) | c[7];
    const std::string rest = rx_.substr(at + CommandLength);
    rx_.clear();
    Event("upload-command").kv("size", static_cast<long long>(expected_));
    if (commandReboots_ > 0) {
        --commandReboots_;
        restart("command");
        return;
    }
    serial_.write(LoadingAnswer);
    state_ = State::Receiving;
    loader_.clear();
    loader_.reserve(expected_);
    stallTimer_ = loop_.after(options_.loaderStallMs, [this] {
        stallTimer_ = 0;
        refuse("stalled", "after " + std::to_string(loader_.size()) + " bytes");
    });
    if (expected_ == 0)
        loaderComplete();
    else if (!rest.empty())
        receive(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
}

void BootMonitor::receive(const std::uint8_t* data, std::size_t length)
{
    const std::size_t take = std::min<std::size_t>(length, expected_ - loader_.size());
    loader_.insert(loader_.end(), data, data + take);
    if (take < length)
        Log("boot: %zu bytes after the loader ignored", length - take);
    loop_.cancel(stallTimer_);
    if (loader_.size() == expected_) {
        loaderComplete();
        return;
    }
    stallTimer_ = loop_.after(options_.loaderStallMs, [this] {
        stallTimer_ = 0;
        refuse("stalled", "after " + std::to_string(loader_.size()) + " bytes");
    });
}

void BootMonitor::loaderComplete()
{
    loop_.cancel(stallTimer_);
    Event("loader-received").kv("bytes", static_cast<long long>(loader_.size()));
    const LoaderVerdict v = CheckLoader(*options_.model, loader_, options_.reference);
    for (const LoaderCheckStep& s : v.steps) {
        Event("loader-check").kv("check", s.check).kv("ok", s.ok);
        Log("boot: check %s: %s%s%s", s.check.c_str(), s.ok ? "ok" : "FAILED", s.detail.empty() ? "" : ", ",
            s.detail.c_str());
    }
    loader_.clear();
    loader_.shrink_to_fit();
    if (!v.accepted) {
        refuse(v.reason, v.detail);
        return;
    }
    state_ = State::Started;
    if (starter_)
        starter_(v);
}

void BootMonitor::refuse(const std::string& reason, const std::string& detail)
{
    // The boot code does not start the loader and says nothing.
    loop_.cancel(stallTimer_);
    state_ = State::Refused;
    Event("loader-rejected").kv("reason", reason).kv("detail", detail);
}

} // namespace boxsim
