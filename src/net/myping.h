// One ICMP echo request.
#pragma once
#include <QString>

namespace zt {

// Sends one echo request with no payload to the dotted-quad address and
// waits at most timeoutMs for the reply.  Tries an unprivileged ICMP
// datagram socket, then a raw socket; false when neither can be opened,
// the address is malformed or no reply came in time.
bool PingAddress(const QString& address, int timeoutMs);

} // namespace zt
