#include "common/EventPass.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

namespace zt {

bool RunPendingEventsOnce()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return false;
    // What QCoreApplication::processEvents does, keeping the answer it drops.
    return dispatcher->processEvents(QEventLoop::AllEvents);
}

} // namespace zt
