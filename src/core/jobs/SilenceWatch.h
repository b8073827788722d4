// Watches a running job for a box that has gone quiet: once the box has
// sent nothing for the session's silence interval, a line at level 0 says for
// how long and that Connect aborts the job; another after each further
// interval of silence, so that a user who comes back later still sees that
// the job waits.  The watch never ends the job itself: a box that is busy
// (a slow erase that reports nothing) must not be cut off.
#pragma once
#include <QObject>
#include <QTimer>
#include <cstdint>

namespace zt {

class BoxSession;

class SilenceWatch : public QObject {
public:
    // How often the watch looks at the box's last activity.
    static constexpr int CheckEveryMs = 1000;

    explicit SilenceWatch(BoxSession& session);

    // Looks now (the timer calls it; tests with a clock of their own too).
    void check();
    // Lines written so far.
    int notices() const { return notices_; }

private:
    BoxSession& session_;
    QTimer timer_;
    // The activity time the notices counted from, and how many intervals
    // of it have been told.
    std::int64_t since_ = 0;
    int told_ = 0;
    int notices_ = 0;
};

} // namespace zt
