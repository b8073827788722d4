// zentaro-cli --dry-run of flash and erase on a ready box.
#pragma once
#include "BoxDrive.h"
#include "TerminalSurfaces.h"

namespace zt::cli {

// Says what the job would do (the human stream, "dry run: ..." lines) and
// sends nothing; the result of the run.
// *image: the image it checked (its standard CRC-32), for the run's record.
BoxResult DryRun(const CliOptions& options, TerminalSurfaces& surf, const ReadyBox& box,
                 std::optional<FileFacts>* image);

} // namespace zt::cli
