#include "Clock.h"

#include <QTime>
#include <chrono>
#include <thread>

namespace zt {

std::int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

QString TimeOfDayMs()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
}

QString LongTime()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
}

QString TimedLine(const QString& text)
{
    return LongTime() + u' ' + text;
}

} // namespace zt
