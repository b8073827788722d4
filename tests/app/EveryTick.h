// Runs `act` on every timer tick (inside whatever loop pumps the events, a
// dialog's or a running job's waits included) until it returns true.
#pragma once
#include <QObject>
#include <QTimer>
#include <functional>

namespace zt::test {

class EveryTick {
public:
    explicit EveryTick(std::function<bool()> act)
    {
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this, act = std::move(act)] {
            if (act())
                timer_.stop();
        });
        timer_.start();
    }

private:
    QTimer timer_;
};

} // namespace zt::test
