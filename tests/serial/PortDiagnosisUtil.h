// Helpers of the port diagnosis tests: the errno ComPort really sees, a
// child process that holds a port, a child that runs as another user.
#pragma once
#include "serial/ComPort.h"
#include "serial/PortDiagnosis.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zt::test {

inline std::string Str(const QString& s)
{
    return s.toStdString();
}

// The errno that ComPort::Open really ends with for a path (0: it opened).
int OpenError(const QString& path);

// A child process with a command name of its own that holds a port: open,
// flock'ed and exclusive (TIOCEXCL), the way ComPort or another terminal
// program holds it.  With an empty path it only lives.
class HolderProcess {
public:
    HolderProcess(const char* command, const QString& path);
    ~HolderProcess();  // lets it end and reaps it
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    // It is running and holds the port.
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stop_ = -1;  // closing it ends the child
    bool ready_ = false;
};

// Runs body in a forked child as another user (uid, gid, supplementary
// groups) and returns what body returned; "ERROR ..." when the child could
// not become that user.
QByteArray RunAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<QByteArray()>& body);

} // namespace zt::test
