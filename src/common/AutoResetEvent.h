// An auto-reset event with a timed wait (the protocol's "QXHANDLE01").
// Besides Set(), any registered file descriptor that becomes readable
// signals it, so a wait wakes as soon as a socket or the serial port has
// data, not on the next tick.
#pragma once
#include <QString>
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
    // timeoutMs.  Returns true when signalled; consumes Set().
    bool wait(int timeoutMs);

    void addReadSource(int fd);
    void removeReadSource(int fd);

private:
    QString name_;
    int fd_ = -1;
    std::vector<int> sources_;
};

} // namespace zt
