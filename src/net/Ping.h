// One ICMP echo request.
#pragma once
#include <QString>

#include <functional>

namespace zt {

// Sends one echo request with no payload to the dotted-quad address and
// waits at most timeoutMs for the reply.  Tries an unprivileged ICMP
// datagram socket, then a raw socket; false when neither can be opened,
// the address is malformed or no reply came in time.
bool PingAddress(const QString& address, int timeoutMs);

// The same, with the wait for the reply cut into slices of at most
// sliceMs: keepWaiting runs after each slice, and when it says false the
// ping ends at once, unanswered.  A caller lets its events run there and
// gives up when the user has.
bool PingAddress(const QString& address, int timeoutMs, int sliceMs, const std::function<bool()>& keepWaiting);

} // namespace zt
