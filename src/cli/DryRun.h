// zentaro-cli --dry-run of flash and erase on a ready box.
#pragma once
#include "BoxDrive.h"
#include "TerminalSurfaces.h"

#include <functional>

namespace zt::cli {

// Where a dry run says what it found: the box's model, the image's path,
// a line for people, a complaint.
struct DryRunOutput {
    QString model;
    QString file;
    std::function<void(const QString&)> say;
    std::function<void(const QString&)> complain;
};

// Says what the job would do ("dry run: ..." lines) and sends nothing; the
// result of the run.
// *image: the image it checked (its standard CRC-32), for the run's record.
BoxResult DryRun(const CliOptions& options, const DryRunOutput& out, const ReadyBox& box,
                 std::optional<FileFacts>* image);

} // namespace zt::cli
