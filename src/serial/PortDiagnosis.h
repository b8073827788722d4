// Why a serial port could not be opened, in plain words, and what the user
// can do about it: join the group that owns the device, close the program
// that holds it, plug the adapter in again.
#pragma once
#include <QList>
#include <QString>
#include <QStringList>

namespace zt {

enum class PortFailure {
    NotPermitted,  // EACCES, EPERM
    Busy,          // EBUSY: another program has it (exclusive open, lock, lock file)
    Vanished,      // ENOENT, ENODEV, ENXIO, EIO: unplugged or no such device
    NotSerial,     // ENOTTY: the path is no terminal device
    Other,
};

// A process that has the device open or holds its lock file.
struct PortHolder {
    long pid = 0;
    QString command;      // /proc/PID/comm; empty when it cannot be read
    bool self = false;    // this very process
};

struct PortDiagnosis {
    PortFailure kind = PortFailure::Other;
    int error = 0;        // the errno of the failed open
    QString path;         // as given
    QString cause;        // a clause for "Cannot open PATH: <cause>"
    QString remedy;       // one or more sentences; empty where nothing helps

    // NotPermitted: the device's group and this user's standing in it.
    QString group;              // empty when the device cannot be examined
    QString user;               // effective user
    bool userInGroup = false;   // the group database makes the user a member
    bool groupInSession = false;  // this process has the group's rights now

    // Busy: who has the device, as far as this user can see.
    QList<PortHolder> holders;
};

// Looks at the device, the user's groups and the processes to explain an
// open of `path` that failed with `openErrno` (ComPort::LastOpenError).
PortDiagnosis DiagnosePortFailure(const QString& path, int openErrno);

// The log lines for the Connect path and the command line:
// "Cannot open PATH: <cause>" and, when there is one, the remedy.
QStringList FormatPortDiagnosis(const PortDiagnosis& diagnosis);

} // namespace zt
