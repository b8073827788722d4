// What a box of a zentaro-cli run reports to: the session's reports and
// the few things the run itself tells (the result is the runner's).
#pragma once
#include "CliOptions.h"
#include "core/session/SessionFrontEnd.h"

#include <QString>

namespace zt::cli {

struct BoxResult {
    QString outcome;  // "succeeded", "failed", "aborted", "not-ready", ...
    int status = ExitOk;
    QString detail;
};

// What the drive reports to besides the session's own reports.
class BoxDisplay : public SessionFrontEnd {
public:
    // The recognised model is one of the HTTP (second-stage) models.
    virtual void setHttpModel(bool http) = 0;
    // A question was answered No because nobody could answer it.
    virtual bool unansweredQuestion() const = 0;
    // A line of the program's own (a time limit ran out).
    virtual void complain(const QString& text) = 0;
};

} // namespace zt::cli
