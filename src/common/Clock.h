// Time as the protocol and the jobs measure it.
#pragma once
#include <QString>
#include <cstdint>

struct pollfd;

namespace zt {

// Milliseconds on a monotonic clock; only differences are meaningful.
std::int64_t NowMs();

// Blocks the calling (window) thread.
void SleepMs(int ms);

// poll(): waits up to timeoutMs (-1: without a limit) for the descriptors'
// events.  The waits of the serial port, the TCP connection and the
// wake-up event go through here, so that a build with another clock (the
// fuzz targets') has them follow it.
int PollMs(::pollfd* fds, unsigned long count, int timeoutMs);

// Time of day for log lines: "hh:mm:ss.zzz" (protocol traces) and the
// long time format "hh:mm:ss" (step lines).
QString TimeOfDayMs();
QString LongTime();

// A log line that starts with the time of day: LongTime() + " " + text.
QString TimedLine(const QString& text);

} // namespace zt
