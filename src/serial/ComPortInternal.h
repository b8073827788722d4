// What the serial port's own modules share.
#pragma once
#include "serial/ComPort.h"

#include <cerrno>

namespace zt {

struct ComPort::Counters {
    LineCounterSource source;  // empty: the driver's
    bool haveBaseline = false;
    LineCounters last;
};

namespace comport {

// How often bytes that were announced but not read yet are looked at again.
constexpr int kRecheckMs = 10;
// Slice of a direct wait, so that counter changes are seen during it.
constexpr int kWaitSliceMs = 10;

// The driver's running line-error counts (TIOCGICOUNT); false where it
// keeps none.
bool KernelCounters(int fd, ComPort::LineCounters& out);

// Errors that mean the device is gone (adapter pulled, pty peer closed).
inline bool DeviceGone(int err)
{
    return err == EIO || err == ENXIO || err == ENODEV;
}

} // namespace comport

} // namespace zt
