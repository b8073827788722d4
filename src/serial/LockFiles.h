// The UUCP lock files that other programs (minicom, screen, Qt) leave for
// a serial device.
#pragma once
#include <QString>

namespace zt {

// The lock file of a device: /var/lock/LCK..ttyUSB0, LCK..pts_3 for
// /dev/pts/3.
QString LockFileFor(const QString& devicePath);

// The live process holding the lock file, else 0 (no file, or a stale one
// whose process is gone).  The PID is text on the first line (HDB, Qt's
// QLockFile) or a 4-byte integer (old UUCP).
long LiveLockOwner(const QString& lockPath);

} // namespace zt
