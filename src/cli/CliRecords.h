// The command line's records: where they go (--records, else the window's
// setting), the record of a run that reached a box, and the records
// command that lists them.
#pragma once
#include "CliOptions.h"
#include "core/session/JobFacts.h"
#include "records/RecordKeeper.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zt {
class BoxSession;
}

namespace zt::cli {

// The outcome a record gets for the command line's outcome of a run, or
// none for a run that did nothing to the box (cancelled before it began).
std::optional<QString> RecordOutcome(const QString& outcome, bool dryRun);
// The job's name in a record for a command (when no job's frame ran).
QString RecordJobName(const CliOptions& options);

class CliRecorder {
public:
    explicit CliRecorder(const CliOptions& options);
    ~CliRecorder();

    // The record of a run on a box whose port was opened at `reached`.
    // complain: tells the user, once, why a record was not kept.  Any
    // thread may call it.
    // image: the file a dry run checked.
    void keep(const BoxSession& session, const QDateTime& reached, int status, const QString& outcome,
              const QString& detail, const std::function<void(const QString&)>& complain,
              const std::optional<FileFacts>& image = std::nullopt);
    // Waits for the sending to a server; says once when it did not answer.
    void close(const std::function<void(const QString&)>& complain);

    records::RecordKeeper* keeper() { return keeper_.get(); }

private:
    const CliOptions& options_;
    std::unique_ptr<records::RecordKeeper> keeper_;
};

// The records command: the list on standard output; the exit status.
int RunRecordsCommand(const CliOptions& options);

} // namespace zt::cli
