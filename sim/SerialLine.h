// The box's end of the RS-232 cable: a pseudo-terminal pair whose other
// side is linked at a path for the tool.  The box never keeps the tool's
// side open, so it can see when the tool opens and closes the port: the
// master reports POLLHUP while nobody has the other side open.  With pacing
// both directions are held to the line speed of 115200 baud 8N1.
#pragma once
#include "sim/EventLoop.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace boxsim {

// 115200 baud, 10 bit times per byte (start, 8 data, stop).
inline constexpr double LineBytesPerSecond = 11520.0;

class SerialLine {
public:
    SerialLine(EventLoop& loop, std::string linkPath, bool pace);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Creates the pair, sets it raw and links the tool's side at the path.
    bool open(std::string* error);
    const std::string& slaveName() const { return slaveName_; }
    const std::string& linkPath() const { return linkPath_; }

    // Whether the tool holds the port open.
    bool portOpen() const { return portOpen_; }

    // Queues bytes for the tool.  While the port is closed they are lost,
    // as on a real line.
    void write(const std::string& bytes);
    void write(const std::uint8_t* data, std::size_t length);
    std::size_t pendingOutput() const { return out_.size(); }
    // Whether the tool has written bytes the box has not read yet.
    bool inputPending() const;

    // Received bytes go to the receiver.  With reading off the box stops
    // taking bytes from the line (the tool's writes then back up).
    void setReceiver(std::function<void(const std::uint8_t*, std::size_t)> receiver)
    {
        receiver_ = std::move(receiver);
    }
    void setReading(bool on);
    bool reading() const { return reading_; }

    // Called with true when the tool opens the port, false when it closes it.
    void setPortListener(std::function<void(bool)> listener) { portListener_ = std::move(listener); }

    // Drops what is queued for the tool.
    void discardOutput() { out_.clear(); }

private:
    // Byte budget of one direction at the line speed.
    struct Pacer {
        double tokens = 0;
        std::int64_t lastUs = 0;
        void refill(std::int64_t nowUs, double burst);
    };

    EventLoop& loop_;
    std::string linkPath_;
    bool pace_;
    int master_ = -1;
    std::string slaveName_;
    bool linkMade_ = false;
    bool portOpen_ = false;
    bool reading_ = true;
    std::deque<std::uint8_t> out_;
    std::function<void(const std::uint8_t*, std::size_t)> receiver_;
    std::function<void(bool)> portListener_;
    EventLoop::TimerId probeTimer_ = 0;
    EventLoop::TimerId paceTimer_ = 0;
    Pacer outPace_;
    Pacer inPace_;

    void probeClosedPort();
    void onMaster(short revents);
    void markClosed();
    void flushOutput();
    void readInput();
    void updateEvents();
    void schedulePace();
};

} // namespace boxsim
