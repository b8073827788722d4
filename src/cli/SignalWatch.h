// SIGINT and SIGTERM as a run of zentaro-cli takes them: the signal pipe
// watched on the event loop.  The first signal is taken once: its name is
// kept, the handlers go back to the default (a second signal ends the
// program at once) and `taken` is told, to abort what runs.
#pragma once
#include <QObject>
#include <QString>
#include <functional>

class QSocketNotifier;

namespace zt::cli {

class SignalWatch : public QObject {
public:
    // fd: the read end of the signal pipe (-1: none, nothing is watched).
    SignalWatch(int fd, std::function<void(const QString& name)> taken, QObject* parent = nullptr);

    // Takes a signal still waiting in the pipe (before a result is decided,
    // whether or not the event loop has run since it came).
    void takePending();
    bool interrupted() const { return interrupted_; }
    // "SIGINT" or "SIGTERM", once interrupted.
    const QString& name() const { return name_; }
    // Another watcher of the same pipe takes over (several boxes).
    void setEnabled(bool enabled);

private:
    int fd_;
    std::function<void(const QString&)> taken_;
    QSocketNotifier* notifier_ = nullptr;
    bool interrupted_ = false;
    QString name_;
};

} // namespace zt::cli
