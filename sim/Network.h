// The box's network interface inside its namespace: the addresses its
// loaders take, the hardware address, and how it answers ICMP echo.
#pragma once
#include "sim/EventLoop.h"
#include "sim/Options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace boxsim {

// Runs a program (searched in PATH) with arguments and waits for it;
// true when it exited with 0.  Its output goes to the simulator's stderr.
bool RunCommand(const std::vector<std::string>& argv);

// A non-blocking socket of that type (SOCK_DGRAM, SOCK_STREAM) bound to the
// port on every address of the namespace, with SO_REUSEADDR; a stream
// socket also listens.  -1 on failure, errno telling why.
int OpenBoundSocket(int type, std::uint16_t port);

// The interface given with --net-if.  Without one every operation does
// nothing, so the simulator also runs outside a namespace.
class NetInterface {
public:
    explicit NetInterface(std::string device) : device_(std::move(device)) {}
    ~NetInterface();
    NetInterface(const NetInterface&) = delete;
    NetInterface& operator=(const NetInterface&) = delete;

    bool present() const { return !device_.empty(); }
    const std::string& device() const { return device_; }

    // Puts a MAC outside the maker's prefix 02:5A:7E on the interface (and
    // the old one back on destruction).
    bool setForeignMac(std::string* error);

    // The loaders take their address as a temporary one: it is added with
    // a /24 prefix unless the interface already has it, and removed again
    // by dropTemporaryAddresses (power off) or on destruction.
    void takeAddress(const std::uint8_t ip[4]);
    void dropTemporaryAddresses();

    // Connections on the /24 of that address start with a receive window
    // of this many segments (the route's initrwnd), which the kernel then
    // opens as data arrives, whether or not the program reads it.  False
    // when the route could not be changed (or there is no interface).
    bool setInitialReceiveWindow(const std::uint8_t ip[4], int segments);

    static bool HasAddress(const std::string& device, const std::uint8_t ip[4]);
    static bool GetMac(const std::string& device, std::uint8_t mac[6]);

private:
    std::string device_;
    std::vector<std::string> added_;
    std::string originalMac_;
};

// ICMP echo behaviour of the box's namespace:
//   always  the kernel answers (nothing is changed);
//   never   icmp_echo_ignore_all = 1, nobody answers;
//   skip:N  icmp_echo_ignore_all = 1 and the box answers itself through a
//           raw ICMP socket: nothing while its loader is not running, then
//           all but the first N requests that arrive once it runs.
// The sysctl is put back on destruction.
class PingControl {
public:
    PingControl(EventLoop& loop, PingMode mode, int skip);
    ~PingControl();
    PingControl(const PingControl&) = delete;
    PingControl& operator=(const PingControl&) = delete;

    bool setup(std::string* error);
    void loaderStarted();
    void loaderStopped();

private:
    EventLoop& loop_;
    PingMode mode_;
    int skip_;
    int rawFd_ = -1;
    std::string savedIgnoreAll_;
    bool loaderRunning_ = false;
    int sinceLoader_ = 0;
    int total_ = 0;

    void onRaw();
};

} // namespace boxsim
