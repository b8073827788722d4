// The record of a job (records/Record.h) from what the session and the job
// frame gathered (JobFacts.h), completed by the front end that ran it with
// the outcome in the records' words and its exit status.
#pragma once
#include "records/Record.h"
#include "session/JobFacts.h"

#include <QDateTime>
#include <QString>

namespace zt {

class BoxSession;

struct RecordEnding {
    QString frontEnd;  // "window" or "cli"
    QString outcome;   // records::Outcomes()
    int status = 0;    // the command line's exit status for it
    QString reason;
    bool dryRun = false;
};

// The record of a job that ran (the session's lastJob()).
records::Record RecordOfJob(const BoxSession& session, const JobFacts& job, const RecordEnding& ending);

// The record of a run that reached the box but no job's frame: the box
// never became ready, it does not offer the job, or a dry run.  `started`
// is when the run began; the box is the one last reported ready.
records::Record RecordOfRun(const BoxSession& session, const QString& job, const QDateTime& started,
                            const RecordEnding& ending);

// How the window names a job's end: its outcome and the status the
// command line gives the same end.
RecordEnding WindowEnding(JobOutcome outcome, const QString& detail);

} // namespace zt
