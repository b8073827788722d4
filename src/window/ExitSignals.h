// SIGTERM, SIGHUP and SIGINT, as a logout, a shutdown or Ctrl+C send them,
// delivered on the window thread: the handler only writes the signal's
// number into a pipe, whose reading end the event loop watches.  The
// program then ends as Exit ends it, with its settings saved and its port
// released, instead of being killed where it stands.
#pragma once
#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;

namespace zt {

class ExitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; the handlers they replace come back when it
    // is destroyed.  One instance at a time.
    explicit ExitSignals(QObject* parent = nullptr);
    ~ExitSignals() override;
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    // Whether the handlers are in place (false: error() says why).
    bool ok() const { return ok_; }
    const QString& error() const { return error_; }

    // "SIGTERM", "SIGHUP", "SIGINT".
    static QString Name(int signo);

signals:
    // One of the signals arrived (once per delivery).
    void received(int signo);

private:
    void drain();

    int pipe_[2] = {-1, -1};
    bool ok_ = false;
    QString error_;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

} // namespace zt
