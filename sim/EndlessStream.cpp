#include "sim/EndlessStream.h"

#include <algorithm>
#include <cstdio>

namespace boxsim {

EndlessText::EndlessText(std::string start, std::function<std::string(std::uint64_t)> unit)
    : pending_(std::move(start)), unit_(std::move(unit))
{
}

std::string EndlessText::take(std::size_t n)
{
    while (pending_.size() < n && unit_)
        pending_ += unit_(units_++);
    const std::size_t k = std::min(n, pending_.size());
    std::string out = pending_.substr(0, k);
    pending_.erase(0, k);
    return out;
}

EndlessText EndlessHeaderText()
{
    return EndlessText("HTTP/1.1 200 OK\r\n", [](std::uint64_t unit) {
        char name[32];
        std::snprintf(name, sizeof name, "X-Pad-%06llu: ", static_cast<unsigned long long>(unit % 1000000 + 1));
        return std::string(name) + std::string(48, 'x') + "\r\n";
    });
}

EndlessText EndlessLineText(const std::string& start)
{
    return EndlessText(start, [](std::uint64_t) { return std::string("0123456789abcdef"); });
}

EndlessStream::EndlessStream(EventLoop& loop, int bytesPerSecond, std::function<std::size_t()> backlog,
                             std::function<void(const std::string&)> write)
    : loop_(loop), perTick_(std::max<std::size_t>(std::size_t(bytesPerSecond) * TickMs / 1000, 1)),
      backlog_(std::move(backlog)), write_(std::move(write))
{
}

EndlessStream::~EndlessStream()
{
    stop();
}

void EndlessStream::start(EndlessText text)
{
    stop();
    text_ = std::move(text);
    sent_ = 0;
    tick();
    timer_ = loop_.every(TickMs, [this] { tick(); });
}

void EndlessStream::stop()
{
    loop_.cancel(timer_);
}

void EndlessStream::tick()
{
    if (backlog_() >= MaxBacklog)
        return;
    const std::string bytes = text_.take(perTick_);
    sent_ += bytes.size();
    write_(bytes);
}

} // namespace boxsim
