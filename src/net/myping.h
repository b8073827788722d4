// One ICMP echo request.
#pragma once
#include <QString>
#include <functional>

namespace zt {

// Sends one echo request with no payload to the dotted-quad address and
// waits at most timeoutMs for the reply.  Tries an unprivileged ICMP
// datagram socket, then a raw socket; false when neither can be opened,
// the address is malformed or no reply came in time.
//
// idle, when given, runs at least every PingIdleSliceMs while the reply is
// awaited (the caller's events, its abort); when it returns false the wait
// ends at once, unanswered.
bool PingAddress(const QString& address, int timeoutMs, const std::function<bool()>& idle = {});

inline constexpr int PingIdleSliceMs = 20;

} // namespace zt
