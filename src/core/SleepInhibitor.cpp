// The sleep lock's bookkeeping: what is held or asked for, and the guard of
// a job's scope.  The request to logind is in SleepInhibitorBus.cpp.
#include "core/SleepInhibitor.h"

#include <unistd.h>

namespace zt {

void SleepInhibitor::Acquire(const QString& what)
{
    wanted_ = true;
    if (fd_ >= 0 || Pending())
        return;
    inhibit(what);
}

void SleepInhibitor::Release()
{
    wanted_ = false;
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
}

SleepInhibitor::Hold::Hold(SleepInhibitor& inhibitor, const QString& what)
    : inhibitor_(inhibitor)
{
    took_ = !inhibitor_.Held() && !inhibitor_.Pending();
    if (took_)
        inhibitor_.Acquire(what);
}

SleepInhibitor::Hold::~Hold()
{
    if (took_)
        inhibitor_.Release();
}

} // namespace zt
