// One run of zentaro-cli: a box session with the terminal front end.
// Connect, wait for the box to become ready, run the command's job, then
// Disconnect; SIGINT and SIGTERM disconnect (the abort) on the way.
#pragma once
#include "CliOptions.h"
#include "CliRecords.h"
#include "TerminalSurfaces.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace zt {
class BoxSession;
}

namespace zt::cli {

class CliRun : public QObject {
    Q_OBJECT
public:
    CliRun(const CliOptions& options, TerminalStreams streams);
    ~CliRun() override;

    // The exit status.
    int exec();

    // The read end of the signal pipe (for the terminal's questions).
    static int InterruptFd();

private:
    int listPorts();
    int prepare();
    int connectAndRun();
    int runJob();
    // --dry-run: what the flash or erase job would do, from its own
    // computations, with nothing sent that changes the box.
    int dryRun();
    int dryRunDone();
    bool offered(QString* why) const;
    // Pumps events until done() holds, the user interrupts or timeoutMs
    // (0: no limit) passed; false on the time-out.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);
    void interrupted();
    void disconnect();
    // Writes the result (with `extra` in its JSON) and returns status.
    int finish(int status, const QString& outcome, const QString& detail, QJsonObject extra = {});
    // The record of the run, when it reached the box (finish calls it).
    void keepRecord(int status, const QString& outcome, const QString& detail);

    const CliOptions& options_;
    TerminalStreams streams_;
    TerminalSurfaces surf_;
    std::unique_ptr<BoxSession> session_;
    QSocketNotifier* interruptNotifier_ = nullptr;
    bool interrupted_ = false;
    QString signalName_;
    // The image of flash opened by its bytes, when its name is no valid
    // UTF-8 (the jobs then open it as /proc/self/fd/N); -1 otherwise.
    int imageFd_ = -1;
    // --job-timeout ran out and pressed Connect.
    bool jobTimedOut_ = false;
    std::function<void()> wake_;
    // The records: when the port to the box was opened (invalid: the run
    // never reached a box), and the image a dry run checked.
    std::unique_ptr<CliRecorder> recorder_;
    QDateTime reachedAt_;
    std::optional<FileFacts> dryImage_;
};

// Installs the SIGINT and SIGTERM handlers (a pipe the event loop watches).
bool InstallSignalPipe();

} // namespace zt::cli
