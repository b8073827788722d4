// One request of the second stage on one channel (the serial line or a TCP
// connection): the header, the body, then the flashing phase with its
// report lines.
#pragma once
#include "sim/EndlessStream.h"
#include "sim/HttpLoader.h"
#include "sim/HttpParser.h"
#include "sim/HttpReport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace boxsim {

class HttpLoader::Session {
public:
    // Pause between the pieces of --http-split-answer.
    static constexpr int SplitAnswerMs = 100;

    Session(HttpLoader& owner, Channel& channel);
    ~Session();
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
    std::string rawHeader_; // the header's bytes as they came
    std::uint64_t length_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t closeAt_ = UINT64_MAX;
    std::uint32_t crcRegister_ = 0xFFFFFFFFu;
    std::uint32_t expectedCrc_ = 0;
    bool holdsFlash_ = false;
    int partFd_ = -1;
    std::string partPath_;
    Report report_;
    std::size_t reportPos_ = 0;
    std::string heldLine_; // --http-loop-line with-last: sent with the loop line
    EventLoop::TimerId reportTimer_ = 0;
    EventLoop::TimerId resyncTimer_ = 0;
    std::vector<std::string> answerPieces_;
    EventLoop::TimerId answerTimer_ = 0;
    EventLoop::TimerId readPauseTimer_ = 0; // --http-read-pause: reading resumes
    bool readPaused_ = false;               // the pause of this request is taken
    std::unique_ptr<EndlessStream> endless_;
    const char* endlessKind_ = "";

    const FaultOptions& faults() const;
    const char* transport() const { return TransportName(channel_.transport); }
    void handleRequest();
    void pauseReadingOnce();
    bool refuse(const HttpRequest& r);
    void accept();
    void writeAnswer(const std::string& status);
    void nextAnswerPiece();
    void takeBody(const std::uint8_t* data, std::size_t length);
    bool powerFailsAt(std::uint64_t end);
    void bodyComplete();
    void answer(int status);
    void finish();
    void cutOff(const char* why);
    void startResync();
    void nextReportLine();
    void startEndless(const char* kind, EndlessText text);
    void stopEndless();
    bool commitImage();
    void dropPartFile();
};

} // namespace boxsim
