// Steps the flash jobs share (the full flash and the flash of only the
// changed blocks): how a step fails, the lock bits, the final erase.
#pragma once
#include <QString>
#include <cstdint>

namespace zt {

class BoxSession;
class JobFrame;

// A step failed: the bar to 0 and the step line with text.  Once the boot
// monitor's blocks were locked again (bootMonitorLocked) the box can be
// flashed again from its power-on: the log says what to do, and so does
// the failure's text.  Raises EFlashError.
[[noreturn]] void FailFlashStep(BoxSession& session, const QString& text, bool bootMonitorLocked);
// Clears the lock bits and locks the boot monitor's blocks again (message
// 22 on the status label when that fails): true when done.
bool ResetFlashLockBits(BoxSession& session);
// The erase step: its step line and bar.  Then each range: true when the
// box erased all of its length bytes from address.  The job is told that
// the box's flash is changing before the request goes out; so for the copy
// and the final erase.
void BeginFlashErase(BoxSession& session);
bool EraseFlashRange(JobFrame& job, std::uint32_t address, std::uint32_t length);
// Message 24, the failed erase.
QString EraseFailedText();
// The programming step: its step line.  Then each range: the bar for the
// box's progress reports (progressMax) and the copy of length bytes from
// source in memory to flashAddress; the box's result (the bytes written,
// or -1).
void BeginFlashCopy(BoxSession& session);
std::int32_t CopyIntoFlash(JobFrame& job, std::uint32_t flashAddress, std::uint32_t source, std::uint32_t length,
                           std::uint32_t progressMax);
// Message 26, the failed copy with the box's result.
QString CopyFailedText(std::int32_t result);
// The final erase behind the image (start in the box, size bytes), with
// its memo line and status: true when the box erased all of it.  With
// flashChanges the job is told the flash changes (an image not checked
// over the flash: the box may not start from it when the erase fails).
bool EraseRest(JobFrame& job, std::uint32_t start, std::uint32_t size, bool flashChanges);
// A final erase that failed after the image was checked over the flash
// (message 122): the bar to 0 and the step line; raises EFlashError.
[[noreturn]] void FailEraseRestAfterCheck(BoxSession& session);

} // namespace zt
