// The jobs a ready box runs, each on its session.  Each runs inside its
// JobFrame: begun while another job of the same session runs, it is a step
// of that job and its outcome goes back to it.
#pragma once
#include <cstdint>
#include "session/SessionFrontEnd.h"

#include <QString>
#include <optional>

namespace zt {

class BoxSession;

// Flashes an image over the service protocol: a file the user picks
// (source not 0) or the built-in second-stage image (0).
JobOutcome FlashImage(BoxSession& session, int source);
// The same with an image file chosen, checked and named (its checksum line,
// CRC-32 `crc`) already by the job that runs this one as its step: what the
// upload sends must come to that figure.  eraseAnswer, when given, answers
// the final erase's question that job asked already.
JobOutcome FlashImageFile(BoxSession& session, const QString& path, std::uint32_t crc,
                          std::optional<bool> eraseAnswer = {});
// Flashes only the erase blocks of an image (a file the user picks) that the
// box's flash does not hold yet, found by the box's CRC-32s; checks the
// whole image in flash as the flash job does and, when that fails, flashes
// the whole image once.  The models that offer Verify and Erase.
JobOutcome FlashChangedBlocks(BoxSession& session);
// The same with an image file chosen and named (CRC-32 `crc`) already by
// the job that runs this one as its step.
JobOutcome FlashChangedBlocksFile(BoxSession& session, const QString& path, std::uint32_t crc);
// Backs the firmware area up into a file the user picks, then flashes the
// image (chosen and checked before the backup) only when the backup was
// written and its checksum matched.
JobOutcome FlashWithBackupFirst(BoxSession& session);
// What it says when no backup was written and so nothing was flashed.
QString BackupFirstNotStartedText();
// Clears the flash lock bits and locks the boot monitor's blocks again:
// 0 done, -1 failed.  A step of the flash and erase jobs; each request
// waits at most timeoutS seconds of the box's silence.
int ClearLockBits(BoxSession& session, int timeoutS);
// Backs the firmware area up into a file the user picks.
JobOutcome BackupFlash(BoxSession& session);
// Compares the box's flash with an image the user picks, by the box's
// CRC-32 over ranges and, if asked, by reading one block back; writes
// nothing to the box.
JobOutcome VerifyImage(BoxSession& session);
// Erases the firmware area (after the user confirms it).
JobOutcome EraseFlash(BoxSession& session);
// A no-operation request: whether the box's loader answers.
JobOutcome PingBox(BoxSession& session);
// The HTTP uploads of the NAND models, over TCP and over the serial line.
JobOutcome FlashHttpTcp(BoxSession& session);
JobOutcome FlashHttpSerial(BoxSession& session);

} // namespace zt
