// Steps the flash jobs share (the full flash and the flash of only the
// changed blocks): how a step fails, the lock bits, the final erase.
#pragma once
#include "qxtest/qxtest.h"

#include <QString>
#include <cstdint>

namespace zt {

class JobSession;
class JobFrame;

// A step failed: the bar to 0 and the step line with text.  Once the boot
// monitor's blocks were locked again (bootMonitorLocked) the box can be
// flashed again from its power-on: the log says what to do, and so does
// the failure's text.  Raises EFlashError.
[[noreturn]] void FailFlashStep(JobSession& session, const QString& text, bool bootMonitorLocked);
// What the box needs after such a failure (message 103): it does not start
// its firmware, its boot monitor is intact, and how to flash it again.
QString BootMonitorIntactText();
// The upload into the box's memory ended: the bar to 0 and the step line
// with message 19 and the reason; raises EFlashError.
[[noreturn]] void FailUpload(JobSession& session, const QString& reason);
// The reasons: the box's silence (118), or its refusal of a block (119,
// its result logged), or an image that could not be read (123; why, the
// system's words, logged).
QString NoAnswerReason();
QString UploadRefusedReason(const QxAnswer& answer);
QString ImageUnreadableReason(const QString& why);
// Clears the lock bits and locks the boot monitor's blocks again (message
// 22 on the status label when that fails): true when done.
bool ResetFlashLockBits(JobSession& session);
// The erase step: its step line and bar.  Then each range: true when the
// box erased all of its length bytes from address.  The job is told that
// the box's flash is changing before the request goes out; so for the copy
// and the final erase.
void BeginFlashErase(JobSession& session);
bool EraseFlashRange(JobFrame& job, std::uint32_t address, std::uint32_t length);
// The failed erase: message 24, or without its "unusable" (116) once the
// boot monitor's blocks are locked again.
QString EraseFailedText(bool bootMonitorLocked);
// The programming step: its step line.  Then each range: the bar for the
// box's progress reports (progressMax) and the copy of length bytes from
// source in memory to flashAddress; the box's answer (the bytes written,
// or its failure).
void BeginFlashCopy(JobSession& session);
QxAnswer CopyIntoFlash(JobFrame& job, std::uint32_t flashAddress, std::uint32_t source, std::uint32_t length,
                       std::uint32_t progressMax);
// The failed copy of length bytes: message 26 (117 once the boot monitor's
// blocks are locked again) with what the box's answer means; its result is
// logged.
QString CopyFailedText(const QxAnswer& answer, std::uint32_t length, bool bootMonitorLocked);
// The final erase behind the image (start in the box, size bytes), with
// its memo line and status: true when the box erased all of it.  With
// flashChanges the job is told the flash changes (an image not checked
// over the flash: the box may not start from it when the erase fails).
bool EraseRest(JobFrame& job, std::uint32_t start, std::uint32_t size, bool flashChanges);
// The question before the final erase (message 63, as it reads), with a
// second line saying what it erases: the rest of the firmware area after
// the image, size bytes from start in the box.  Whether a text is that
// question (its first line), for the front ends that answer it.
QString FinalEraseQuestion(std::uint32_t start, std::uint32_t size);
bool IsFinalEraseQuestion(const QString& text);
// A final erase that failed after the image was checked over the flash
// (message 122): the bar to 0 and the step line; raises EFlashError.
[[noreturn]] void FailEraseRestAfterCheck(JobSession& session);

} // namespace zt
