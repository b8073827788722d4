// The whole box: power, the serial line, the boot monitor and whichever
// loader it starts, the memories and the network side.
#pragma once
#include "sim/BootMonitor.h"
#include "sim/EventLoop.h"
#include "sim/Faults.h"
#include "sim/HttpLoader.h"
#include "sim/Memory.h"
#include "sim/Network.h"
#include "sim/Options.h"
#include "sim/QxLoader.h"
#include "sim/SerialLine.h"

#include <string>

namespace boxsim {

class Box {
public:
    static constexpr int PowerOffMs = 100;  // off time of a power cycle
    static constexpr int LoaderStartMs = 200; // boot code to running loader

    Box(EventLoop& loop, const Options& options);
    ~Box();
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    bool init(std::string* error);

    // Asks for a power cycle (SIGUSR1, or a scheduled power failure): every
    // wait in progress ends, and the top of the loop then calls powerCycle.
    void requestPowerCycle();
    bool powerCyclePending() const { return cyclePending_; }
    void powerCycle();
    void shutdown();

private:
    enum class Stage { Off, Boot, Starting, Qx, Http };

    EventLoop& loop_;
    const Options& options_;
    Faults faults_;
    SerialLine serial_;
    NetInterface net_;
    PingControl ping_;
    SparseRam ram_;
    NorFlash flash_;
    BootMonitor boot_;
    QxLoader qx_;
    HttpLoader http_;
    Stage stage_ = Stage::Off;
    bool everOpened_ = false;
    bool cyclePending_ = false;
    unsigned epoch_ = 0; // counts power-ons; stale timers compare it
    EventLoop::TimerId powerTimer_ = 0;

    void powerOn();
    void powerOff(const char* reason);
    void onPort(bool open);
    void onSerialBytes(const std::uint8_t* data, std::size_t length);
    void startLoader(const LoaderVerdict& verdict);
};

} // namespace boxsim
