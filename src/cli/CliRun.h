// One run of zentaro-cli: the command line checked, then one box driven
// (BoxDrive) with the terminal front end, or several (MultiBoxRun); SIGINT
// and SIGTERM abort the box on the way.
#pragma once
#include "BoxDrive.h"
#include "CliOptions.h"
#include "CliRecords.h"
#include "TerminalSurfaces.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <functional>
#include <memory>


namespace zt {
class BoxSession;
}

namespace zt::cli {

class SignalWatch;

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
    // Writes the result (with `extra` in its JSON) and returns status.
    int finish(int status, const QString& outcome, const QString& detail, QJsonObject extra = {});

    const CliOptions& options_;
    TerminalStreams streams_;
    TerminalSurfaces surf_;
    SessionSettings settings_;
    SessionOptions sessionOptions_;
    std::unique_ptr<BoxDrive> drive_;
    // The records of the run (none for detect): the drive keeps the box's.
    std::unique_ptr<CliRecorder> recorder_;
    SignalWatch* signals_ = nullptr;
    // The image of flash opened by its bytes, when its name is no valid
    // UTF-8 (the jobs then open it as /proc/self/fd/N); -1 otherwise.
    int imageFd_ = -1;
};

// Installs the SIGINT and SIGTERM handlers (a pipe the event loop watches).
bool InstallSignalPipe();

} // namespace zt::cli
