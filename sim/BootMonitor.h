// The boot monitor in the box's boot flash: boot text and banner, the
// keyword "plinx", the 8-byte upload command, the loader bytes, and the
// checks the boot code makes before it starts that loader.
#pragma once
#include "common/BoxConstants.h"
#include "sim/EventLoop.h"
#include "sim/LoaderCheck.h"
#include "sim/Options.h"
#include "sim/SerialLine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace boxsim {

class BootMonitor {
public:
    static constexpr const char* Keyword = zt::ConsoleKeyword;
    static inline const std::string KeywordAnswer = std::string(zt::ConsoleOk) + "\n";
    static inline const std::string LoadingAnswer = std::string(zt::ConsoleLoadingInstr) + "\r\n";
    static constexpr int RestartMs = 200;

    BootMonitor(EventLoop& loop, SerialLine& serial, const Options& options);
    ~BootMonitor();
    BootMonitor(const BootMonitor&) = delete;
    BootMonitor& operator=(const BootMonitor&) = delete;

    // Called with the verdict when the boot code starts the loader.
    void setLoaderStarter(std::function<void(const LoaderVerdict&)> starter) { starter_ = std::move(starter); }

    void powerOn();
    void powerOff();
    void onSerialBytes(const std::uint8_t* data, std::size_t length);

private:
    enum class State { Off, WaitKeyword, WaitCommand, Receiving, Started, Refused };

    EventLoop& loop_;
    SerialLine& serial_;
    const Options& options_;
    std::function<void(const LoaderVerdict&)> starter_;
    State state_ = State::Off;
    std::string rx_;
    std::vector<std::uint8_t> loader_;
    std::uint32_t expected_ = 0;
    int keywordReboots_;
    int commandReboots_;
    EventLoop::TimerId stallTimer_ = 0;
    EventLoop::TimerId restartTimer_ = 0;

    void restart(const char* reason);
    void waitKeyword(const std::string& bytes);
    void waitCommand(const std::string& bytes);
    void receive(const std::uint8_t* data, std::size_t length);
    void loaderComplete();
    void refuse(const std::string& reason, const std::string& detail);
};

} // namespace boxsim
