// Steps the flash jobs share (the full flash and the flash of only the
// changed blocks): how a step fails, the lock bits, the final erase.
#pragma once
#include <QString>
#include <cstdint>

namespace zt {

class BoxSession;

// A step failed: the bar to 0 and the step line with text.  Once the boot
// monitor's blocks were locked again (bootMonitorLocked) the box can be
// flashed again from its power-on: the log says what to do, and so does
// the failure's text.  Raises EFlashError.
[[noreturn]] void FailFlashStep(BoxSession& session, const QString& text, bool bootMonitorLocked);
// Clears the lock bits and locks the boot monitor's blocks again (message
// 22 on the status label when that fails): true when done.
bool ResetFlashLockBits(BoxSession& session);
// The final erase behind the image (start in the box, size bytes), with
// its memo line and status: true when the box erased all of it.
bool EraseRest(BoxSession& session, std::uint32_t start, std::uint32_t size);

} // namespace zt
