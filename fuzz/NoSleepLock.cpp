// The sleep lock's request for the fuzz targets (linked in place of
// src/core/SleepInhibitorBus.cpp): a machine without a system bus, as the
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

void SleepInhibitor::ForgetLoggedFailure()
{
    failureLogged = false;
}

} // namespace zt
