// What a box of a zentaro-cli run reports to: the session's reports and
// the few things the run itself tells (the result is the runner's).
#pragma once
#include "CliOptions.h"
#include "core/session/SessionFrontEnd.h"

#include <QJsonObject>
#include <QString>

namespace zt::cli {

struct BoxResult {
    BoxResult() = default;
    BoxResult(QString outcome_, int status_, QString detail_, QJsonObject extra_ = {})
        : outcome(std::move(outcome_)), status(status_), detail(std::move(detail_)), extra(std::move(extra_))
    {
    }
    QString outcome;  // "succeeded", "failed", "aborted", "not-ready", ...
    int status = ExitOk;
    QString detail;
    QJsonObject extra; // more of the JSON result ("dry_run")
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
