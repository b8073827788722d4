// The second-stage loader of the NAND boxes: "2ND STAGE", then "T" switches
// it into its HTTP mode ("entering serial loop..."), in which it takes one
// PUT /FLASH request at a time over the serial line or over TCP port 80,
// checks the body against X-Content-CRC (CRC-32/BZIP2) and reports its
// flashing as text lines.
#pragma once
#include "common/BoxConstants.h"
#include "sim/EventLoop.h"
#include "sim/Faults.h"
#include "sim/HttpParser.h"
#include "sim/Network.h"
#include "sim/Options.h"
#include "sim/QxPacket.h"
#include "sim/SerialLine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace boxsim {

class HttpLoader {
public:
    static inline const std::string SerialLoopLine = std::string(zt::ConsoleSerialLoop) + "\r\n";
    // Quiet time after which the serial loop takes input as a new request
    // again when a request was cut off.
    static constexpr int SerialResyncMs = 300;
    // Pause between the two pieces of --http-loop-line split.
    static constexpr int SplitLoopLineMs = 150;
    // A TCP connection is read in pieces of up to this size, several per
    // wake-up, so that a fast sender costs little more than its checksum.
    static constexpr std::size_t ReadPiece = 256 * 1024;
    static constexpr int ReadsPerWakeup = 8;

    HttpLoader(EventLoop& loop, SerialLine& serial, const Options& options, Faults& faults, NetInterface& net);
    ~HttpLoader();
    HttpLoader(const HttpLoader&) = delete;
    HttpLoader& operator=(const HttpLoader&) = delete;

    // Starts the loader with the box address from its configuration block.
    void start(const std::uint8_t ip[4]);
    void stop();
    bool running() const { return stage_ != Stage::Off; }

    void onSerialBytes(const std::uint8_t* data, std::size_t length);

    // Called when the box is to lose power (--power-cycle-after-bytes).
    void setPowerFail(std::function<void()> powerFail) { powerFail_ = std::move(powerFail); }

    class Session;

private:
    enum class Stage { Off, WaitT, NoCa, Ready };

    // One end a request arrives on: the serial line or a TCP connection.
    struct Channel {
        Transport transport = Transport::Serial;
        int fd = -1;           // TCP connection
        std::string peer;
        std::string out;       // TCP bytes the socket has not taken yet
        bool closing = false;  // close once out is sent
        bool closed = false;
        bool reading = true;   // TCP: the box takes bytes from the socket
        std::unique_ptr<Session> session;
    };

    EventLoop& loop_;
    SerialLine& serial_;
    const Options& options_;
    Faults& faults_;
    NetInterface& net_;
    Stage stage_ = Stage::Off;
    std::uint8_t ip_[4] = {0, 0, 0, 0};
    int listenFd_ = -1;
    Channel serialChannel_;
    std::map<int, std::unique_ptr<Channel>> connections_;
    bool flashing_ = false; // a PUT /FLASH is being taken or flashed
    EventLoop::TimerId reapTimer_ = 0;
    EventLoop::TimerId loopLineTimer_ = 0; // the second piece of a split loop line
    std::vector<std::uint8_t> readBuffer_;
    std::function<void()> powerFail_;

    friend class Session;
    void enterSerialLoop();
    void openListener();
    void onAccept();
    void onConnection(int fd, short revents);
    void flushConnection(Channel& c);
    void closeConnection(Channel& c);
    void scheduleReap();
    void writeLoopLine(const std::string& before);
    void reap();

    // Called by sessions.
    void write(Channel& c, const std::string& bytes);
    // The request on c is over; `before` goes out in the same write as the
    // serial loop's line.
    void endRequest(Channel& c, const std::string& before = std::string());
    void setReading(Channel& c, bool on);
    void updateConnectionEvents(Channel& c);
    // Bytes still queued towards the tool; SIZE_MAX when nobody can read.
    std::size_t backlog(const Channel& c) const;
    void powerFail();
};

} // namespace boxsim
