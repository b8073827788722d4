/*
 * Builds the lock file path for a device and finds the live process that such a file names; a lock
 * left by a process that is gone counts as no lock.
 */
#include "serial/LockFiles.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <signal.h>

namespace zt {

namespace {

constexpr const char* kLockDir = "/var/lock";

} // namespace

QString LockFileFor(const QString& devicePath)
{
    QString name = devicePath;
    // Only a leading /dev/ is dropped; /tmp/tty1 becomes _tmp_tty1.
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QString::fromLatin1(kLockDir) + QLatin1String("/LCK..") + name;
}

long LiveLockOwner(const QString& lockPath)
{
    QFile f(lockPath);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray data = f.read(64);
    long pid = 0;
    const bool textual = std::all_of(data.begin(), data.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '\n' || c == '\r' || c == '\t';
    });
    // Four bytes can be either form: "123" with a line end is read as text, while the bytes D2 04
    // 00 00 are a binary 1234 on a little-endian machine.
    if (data.size() == 4 && !textual) {
        std::int32_t binary = 0;
        std::memcpy(&binary, data.constData(), 4);
        pid = binary;
    } else {
        bool ok = false;
        pid = QString::fromLatin1(data.split('\n').value(0)).trimmed().toLong(&ok);
        if (!ok)
            pid = 0;
    }
    // kill takes 0 and negative numbers as process groups, so they must not reach it.
    if (pid <= 0)
        return 0;
    // Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but
    // belongs to another user.
    if (::kill(pid_t(pid), 0) == 0 || errno == EPERM)
        return pid;
    return 0;  // stale: its process is gone
}

} // namespace zt
