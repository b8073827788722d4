// The box's end of the RS-232 cable: a pseudo-terminal pair whose other
// side is linked at a path for the tool.  The box never keeps the tool's
// side open, so it can see when the tool opens and closes the port: the
// master reports POLLHUP while nobody has the other side open.  With pacing
// both directions are held to the line speed of 115200 baud 8N1: no byte
// crosses faster than its line time, after a pause neither.
#pragma once
#include "common/BoxConstants.h"
#include "sim/EventLoop.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace boxsim {

// 115200 baud, 10 bit times per byte (start, 8 data, stop): 11,520 bytes/s.
inline constexpr double LineBytesPerSecond = zt::SerialBaud / 10.0;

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
    // The line time of one direction: every byte takes 1/11520 s, the
    // first after a pause as much as the others, and a byte is through only
    // once its time is over.
    struct Pacer {
        double freeUs = 0;  // when the line is through with every byte counted so far
        bool idle = true;   // nothing on the line: the next byte starts when it is seen
        // A byte is there to be carried: an idle line starts now.
        void start(std::int64_t nowUs);
        // Bytes that can be through by now.
        std::size_t due(std::int64_t nowUs) const;
        void carried(std::size_t n);
        // Milliseconds until the next byte is through (at least 1 when not yet).
        int msUntilNext(std::int64_t nowUs) const;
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
    std::deque<std::uint8_t> inHeld_; // paced input read, its line time not over yet

    void probeClosedPort();
    void onMaster(short revents);
    void markClosed();
    void flushOutput();
    void readInput();
    void deliverInput();
    void updateEvents();
    void schedulePace();
};

} // namespace boxsim
