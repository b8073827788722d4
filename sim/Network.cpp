#include "sim/Network.h"

#include "sim/EventLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace boxsim {

namespace {

const char IgnoreAllPath[] = "/proc/sys/net/ipv4/icmp_echo_ignore_all";

// ICMP_FILTER of <linux/icmp.h>, which clashes with <net/if.h>: a raw ICMP
// socket option whose bit mask names the message types not delivered.
constexpr int IcmpFilterOption = 1;
struct IcmpFilter {
    std::uint32_t data;
};

std::string ReadFirstLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool WriteText(const char* path, const std::string& text)
{
    std::ofstream out(path);
    out << text << '\n';
    out.close();
    return !out.fail();
}

std::uint16_t InetChecksum(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (length & 1)
        sum += std::uint32_t(data[length - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

} // namespace

int OpenBoundSocket(int type, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool RunCommand(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        Log("cannot run %s: %s", args[0], std::strerror(errno));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

NetInterface::~NetInterface()
{
    dropTemporaryAddresses();
    if (!originalMac_.empty())
        RunCommand({"ip", "link", "set", "dev", device_, "address", originalMac_});
}

bool NetInterface::GetMac(const std::string& device, std::uint8_t mac[6])
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq req{};
    std::strncpy(req.ifr_name, device.c_str(), IFNAMSIZ - 1);
    const bool ok = ::ioctl(fd, SIOCGIFHWADDR, &req) == 0;
    ::close(fd);
    if (ok)
        std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return ok;
}

bool NetInterface::setForeignMac(std::string* error)
{
    std::uint8_t mac[6];
    if (!GetMac(device_, mac)) {
        *error = "cannot read the MAC of " + device_;
        return false;
    }
    const std::string old = MacText(mac);
    // A made-up prefix, locally administered (bit 1 of the first byte set)
    // and unicast, so that it is no real maker's, with the rest of the old
    // address.
    const std::uint8_t foreign[6] = {0x0E, 0x5E, 0x4D, mac[3], mac[4], mac[5]};
    const std::string text = MacText(foreign);
    if (!RunCommand({"ip", "link", "set", "dev", device_, "address", text})) {
        *error = "cannot set the MAC of " + device_;
        return false;
    }
    originalMac_ = old;
    Event("foreign-mac").kv("dev", device_).kv("mac", text);
    return true;
}

bool NetInterface::HasAddress(const std::string& device, const std::uint8_t ip[4])
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || device != a->ifa_name)
            continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (std::memcmp(&sin->sin_addr.s_addr, ip, 4) == 0)
            found = true;
    }
    freeifaddrs(list);
    return found;
}

void NetInterface::takeAddress(const std::uint8_t ip[4])
{
    if (!present())
        return;
    const std::string text = IpText(ip);
    if (ip[0] == 0 || HasAddress(device_, ip))
        return;
    if (RunCommand({"ip", "addr", "add", text + "/24", "dev", device_})) {
        added_.push_back(text + "/24");
        Event("address-added").kv("dev", device_).kv("ip", text);
    } else
        Log("net: cannot add %s to %s", text.c_str(), device_.c_str());
}

bool NetInterface::setInitialReceiveWindow(const std::uint8_t ip[4], int segments)
{
    if (!present())
        return false;
    const std::string subnet =
        std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + ".0/24";
    return RunCommand({"ip", "route", "replace", subnet, "dev", device_, "proto", "kernel", "scope", "link", "src",
                       IpText(ip), "initrwnd", std::to_string(segments)});
}

void NetInterface::dropTemporaryAddresses()
{
    for (const std::string& a : added_)
        RunCommand({"ip", "addr", "del", a, "dev", device_});
    added_.clear();
}

PingControl::PingControl(EventLoop& loop, PingMode mode, int skip) : loop_(loop), mode_(mode), skip_(skip) {}

PingControl::~PingControl()
{
    if (rawFd_ >= 0) {
        loop_.unwatch(rawFd_);
        ::close(rawFd_);
    }
    if (!savedIgnoreAll_.empty())
        WriteText(IgnoreAllPath, savedIgnoreAll_);
}

bool PingControl::setup(std::string* error)
{
    if (mode_ == PingMode::Always)
        return true;
    const std::string saved = ReadFirstLine(IgnoreAllPath);
    if (saved.empty() || !WriteText(IgnoreAllPath, "1")) {
        *error = std::string("cannot write ") + IgnoreAllPath;
        return false;
    }
    savedIgnoreAll_ = saved;
    if (mode_ == PingMode::Never)
        return true;

    rawFd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (rawFd_ < 0) {
        *error = std::string("cannot open a raw ICMP socket: ") + std::strerror(errno);
        return false;
    }
    IcmpFilter filter{~(1u << ICMP_ECHO)}; // echo requests only
    ::setsockopt(rawFd_, SOL_RAW, IcmpFilterOption, &filter, sizeof filter);
    loop_.watch(rawFd_, POLLIN, [this](short) { onRaw(); });
    return true;
}

void PingControl::loaderStarted()
{
    loaderRunning_ = true;
    sinceLoader_ = 0;
}

void PingControl::loaderStopped()
{
    loaderRunning_ = false;
    sinceLoader_ = 0;
}

void PingControl::onRaw()
{
    for (;;) {
        std::uint8_t packet[2048];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(rawFd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0)
            return;
        const std::size_t ihl = std::size_t(packet[0] & 0x0F) * 4;
        if (static_cast<std::size_t>(n) < ihl + 8)
            continue;
        std::uint8_t* icmp = packet + ihl;
        const std::size_t icmpLength = static_cast<std::size_t>(n) - ihl;
        if (icmp[0] != ICMP_ECHO || icmp[1] != 0)
            continue;

        ++total_;
        bool answer = false;
        if (loaderRunning_) {
            ++sinceLoader_;
            answer = sinceLoader_ > skip_;
        }
        char source[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        Event("echo-request")
            .kv("n", sinceLoader_)
            .kv("total", total_)
            .kv("answered", answer)
            .kv("loader", loaderRunning_)
            .kv("from", source);
        if (!answer)
            continue;
        icmp[0] = ICMP_ECHOREPLY;
        icmp[2] = icmp[3] = 0;
        const std::uint16_t sum = InetChecksum(icmp, icmpLength);
        icmp[2] = std::uint8_t(sum >> 8);
        icmp[3] = std::uint8_t(sum);
        ::sendto(rawFd_, icmp, icmpLength, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
}

} // namespace boxsim
