// An auto-reset event with a timed wait (the protocol's "QXHANDLE01").
// Besides Set(), any registered file descriptor that becomes readable
// signals it, so a wait wakes as soon as a socket or the serial port has
// data, not on the next tick.
#pragma once
#include <QString>
#include <poll.h>
#include <vector>

namespace zt {

class AutoResetEvent {
public:
    explicit AutoResetEvent(const QString& name);
    ~AutoResetEvent();
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    const QString& name() const { return name_; }
    bool valid() const { return fd_ >= 0; } // false: creating it failed

    bool set();   // signal; false when that failed
    void reset();

    // Sleeps until the event is set or a source is readable, at most
    // timeoutMs.  Returns true when signalled; consumes Set() (the event is
    // read only when it was set).
    bool wait(int timeoutMs);
    // The sources the last wait found readable, and the descriptors it saw
    // fail or hang up (which a read then reports): whether fd was one.
    bool sourceReady(int fd) const;
    const std::vector<int>& readySources() const { return ready_; }

    void addReadSource(int fd);
    void removeReadSource(int fd);

private:
    QString name_;
    int fd_ = -1;
    std::vector<int> sources_;
    std::vector<int> ready_;      // what the last wait found readable
    std::vector<struct pollfd> fds_; // the poll set, rebuilt when the sources change
};

} // namespace zt
