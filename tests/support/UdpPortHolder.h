// Another program that holds a UDP port: a child process, named as given,
// with a socket bound to 0.0.0.0:port in the network namespace of the
// thread that made it (a test inside a namespace pair holds the port of
// the tool's side).  It holds the port until the holder is destroyed.
#pragma once
#include <QString>
#include <cstdint>
#include <sys/types.h>

namespace zt::test {

class UdpPortHolder {
public:
    UdpPortHolder(std::uint16_t port, const char* name = "udp-holder");
    ~UdpPortHolder();
    UdpPortHolder(const UdpPortHolder&) = delete;
    UdpPortHolder& operator=(const UdpPortHolder&) = delete;

    // The child holds the port; else error() says why not.
    bool ok() const { return pid_ > 0 && error_.isEmpty(); }
    const QString& error() const { return error_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    QString error_;
};

} // namespace zt::test
