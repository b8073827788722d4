// The longest gap between two ticks of a timer of the calling thread, from
// the moment it is made: how long that thread's event loop stood still at
// the most (inside whatever loop pumps its events).
#pragma once
#include "common/Clock.h"

#include <QTimer>
#include <algorithm>
#include <cstdint>

namespace zt::test {

class LoopGaps {
public:
    explicit LoopGaps(int intervalMs = 1)
    {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const std::int64_t now = NowMs();
            if (last_ > 0)
                max_ = std::max(max_, now - last_);
            last_ = now;
        });
        timer_.start(intervalMs);
    }
    std::int64_t max() const { return max_; }

private:
    QTimer timer_;
    std::int64_t last_ = 0;
    std::int64_t max_ = 0;
};

} // namespace zt::test
