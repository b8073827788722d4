#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>
#include <cstdlib>

namespace zt::test {

void UsePrivateSettingsFolder()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zt-settings-XXXXXX"));
    const QByteArray path = dir.path().toLocal8Bit();
    setenv("XDG_CONFIG_HOME", path.constData(), 1);
    // The records of the jobs the tests run (and the programs they start)
    // go to a data folder of the process's own, not the user's.
    static QTemporaryDir data(QDir::tempPath() + QStringLiteral("/zt-data-XXXXXX"));
    setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

void PumpFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
}

QString BuildDir()
{
    return QString::fromLocal8Bit(ZT_BUILD_DIR);
}

QString SourceDir()
{
    return QString::fromLocal8Bit(ZT_SOURCE_DIR);
}

} // namespace zt::test
