// An answer that never ends: bytes that keep coming at a bounded rate
// (--endless-rate) for as long as somebody reads them.  What the tool has
// not taken yet holds the stream back, so the box's own queue stays small
// and the pseudo-terminal is not flooded.
#pragma once
#include "sim/EventLoop.h"

#include <cstdint>
#include <functional>
#include <string>

namespace boxsim {

// An endless text: a start, then units made one after the other.
class EndlessText {
public:
    EndlessText(std::string start, std::function<std::string(std::uint64_t unit)> unit);
    // The next n bytes.
    std::string take(std::size_t n);

private:
    std::string pending_;
    std::function<std::string(std::uint64_t)> unit_;
    std::uint64_t units_ = 0;
};

// "HTTP/1.1 200 OK\r\n", then header lines "X-Pad-000001: xxx...\r\n" that
// never reach the empty line: the text never holds "\r\n\r\n".
EndlessText EndlessHeaderText();
// `start`, then hexadecimal digits without CR or LF.
EndlessText EndlessLineText(const std::string& start);

class EndlessStream {
public:
    static constexpr int TickMs = 50;
    // Nothing more is written while this much still waits for the tool.
    static constexpr std::size_t MaxBacklog = 4096;

    // backlog() tells the bytes still queued towards the tool (SIZE_MAX when
    // nobody can read them now); write() queues more.
    EndlessStream(EventLoop& loop, int bytesPerSecond, std::function<std::size_t()> backlog,
                  std::function<void(const std::string&)> write);
    ~EndlessStream();
    EndlessStream(const EndlessStream&) = delete;
    EndlessStream& operator=(const EndlessStream&) = delete;

    void start(EndlessText text);
    void stop();
    bool running() const { return timer_ != 0; }
    std::uint64_t sent() const { return sent_; }

private:
    EventLoop& loop_;
    std::size_t perTick_;
    std::function<std::size_t()> backlog_;
    std::function<void(const std::string&)> write_;
    EndlessText text_{"", nullptr};
    EventLoop::TimerId timer_ = 0;
    std::uint64_t sent_ = 0;

    void tick();
};

} // namespace boxsim
