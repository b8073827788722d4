// The job a session runs, as the session and its front end see it: its
// name, whether the connection it began on is gone and whether it has
// begun to change the box's flash.  The jobs' frame
// is one; the session knows no more of it than this.
#pragma once
#include <QString>

namespace zt {

class RunningJob {
public:
    virtual ~RunningJob() = default;

    // The job's name in the log ("flash", "backup", "backup-and-flash").
    virtual const QString& name() const = 0;
    // The connection the job began on has ended (Connect pressed, also
    // when a new one has been opened since) or an abort is pending.
    virtual bool aborted() const = 0;
    // The job has begun to change the box's flash (erase or copy).
    virtual bool flashChanged() const = 0;
};

} // namespace zt
