// The box's report lines while it flashes its memory, over TCP and over the
// serial line alike: what a line means for the job.  Nothing here acts; the
// job logs, moves the progress bar and ends as the answer says.
//
//   "--- 009 progress: 00012000 / 00800000"   done and total, hexadecimal
//   "--- 009 progress: 1a2b"                  position, hexadecimal
//   "*** 010 image received ..."              an action of the box
//   "*** 999 flashing done ..."               success
//   "+++ erasing flash"                       a note for the log
//   "!!! 017 write error ..."                 the flashing failed
//
// The first of these marks that a line contains decides (a line with both
// the progress mark and "*** 999" is a progress line); other lines mean
// nothing.
#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>

namespace zt {

// A hexadecimal field: one or more of 0-9, a-f, A-F and nothing else, with
// at most eight digits behind its leading zeros.  None for anything else.
std::optional<std::uint32_t> ReadHexField(QByteArrayView text);

enum class BoxLineKind {
    Ignored,   // no mark
    Progress,  // moves the progress bar (maximum and position may stay)
    Action,    // "***": logged
    Success,   // "***" with "*** 999": logged, the flash succeeded
    Note,      // "+++": logged with the time
    Failure,   // "!!!": the flashing failed
};

// The progress bar as the line finds it.
struct ProgressBarState {
    int maximum = 0;
    int flashMaximum = 0;  // the model's maximum while the box flashes
};

struct BoxLineAction {
    BoxLineKind kind = BoxLineKind::Ignored;
    // The line as shown: its bytes as Latin-1, without the CR of a CR LF
    // ending.
    QString text;
    // Progress lines: the new maximum and position, where the line sets
    // them (values past the bar's range are held at its largest value).
    std::optional<int> maximum;
    std::optional<int> position;
};

// What a complete line (its LF taken off) means, with the bar as it is.
// The maximum is taken from a "done / total" line only while the bar still
// has the model's maximum, so in practice once per job.  A progress line
// whose numbers are not hexadecimal moves nothing.
BoxLineAction HandleBoxLine(const QByteArray& line, const ProgressBarState& bar);

} // namespace zt
