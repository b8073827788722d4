#include "jobs/SilenceWatch.h"

#include "session/BoxSession.h"
#include "common/Clock.h"
#include "common/DebugLog.h"

namespace zt {

SilenceWatch::SilenceWatch(BoxSession& session) : session_(session)
{
    // The job's start counts as activity: a box that never answers is
    // silent from there.
    session_.noteBoxActivity();
    since_ = session_.lastBoxActivityMs();
    const int interval = session_.silenceNoticeMs();
    timer_.setInterval(std::min(CheckEveryMs, std::max(interval / 4, 10)));
    connect(&timer_, &QTimer::timeout, this, [this] { check(); });
    if (interval > 0)
        timer_.start();
}

void SilenceWatch::check()
{
    const int interval = session_.silenceNoticeMs();
    // Nothing to tell once the job has ended (its closing steps may still
    // let events run).
    if (interval <= 0 || !session_.jobRunning())
        return;
    // A message box or a question waits for the user: the job waits for
    // the user, not for the box, and the clock stops until the answer.
    if (session_.waitingForUser())
        return;
    const std::int64_t last = session_.lastBoxActivityMs();
    if (last != since_) {
        // The box spoke: a new silence counts from its last byte.
        since_ = last;
        told_ = 0;
    }
    const std::int64_t silent = session_.boxSilenceMs(NowMs());
    if (silent < std::int64_t(interval) * (told_ + 1))
        return;
    told_ = int(silent / interval);
    ++notices_;
    DebugLog(0, TimedLine(QStringLiteral("The box has sent nothing for %1 s; press Connect to abort the job")
                              .arg(silent / 1000)));
}

} // namespace zt
