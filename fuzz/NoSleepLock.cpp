// The sleep lock for the fuzz targets (linked in place of
// src/core/SleepInhibitor.cpp): a machine without a system bus, as the
// lock meets it there, but answered at once.  The real one opens a bus
// connection for every job through Qt's D-Bus thread and waits for that
// thread to take it; thousands of jobs a second would spend most of their
// time handing over to it.  The lock reads nothing from the box.
#include "core/SleepInhibitor.h"

#include "common/DebugLog.h"

#include <unistd.h>

namespace zt {

namespace {
bool failureLogged = false;
} // namespace

SleepInhibitor::~SleepInhibitor()
{
    Release();
}

void SleepInhibitor::Acquire(const QString& what)
{
    wanted_ = true;
    if (fd_ >= 0 || Pending())
        return;
    inhibit(what);
}

void SleepInhibitor::inhibit(const QString&)
{
    finish(-1, QStringLiteral("no system bus (fuzz target)"));
}

void SleepInhibitor::finish(int fd, const QString& why)
{
    pendingName_.clear();
    if (fd < 0) {
        if (!failureLogged)
            DebugLog(1, QStringLiteral("No sleep inhibitor: %1").arg(why));
        failureLogged = true;
        return;
    }
    ::close(fd);
}

void SleepInhibitor::Release()
{
    wanted_ = false;
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
}

void SleepInhibitor::ForgetLoggedFailure()
{
    failureLogged = false;
}

SleepInhibitor::Hold::Hold(SleepInhibitor& inhibitor, const QString& what) : inhibitor_(inhibitor)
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
