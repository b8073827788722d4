// One command on several boxes at once, in one process: zentaro-cli hands
// over to this run when the command line names more than one --port.
//
// Every box of the plan is driven as the single box is (BoxDrive): its
// session on a thread of its own, so the boxes never wait for each other;
// it is connected, waited for until it is ready (--timeout), given the
// command's job with its answers, and disconnected; what it reports crosses
// to the main thread and goes to the MultiBoxDisplay.  The service protocol's UDP goes through the process's one
// shared socket on its port, each box's datagrams to its own session.
//
// Questions are answered as the single box answers them without a
// terminal: --final-erase for the final erase, --yes for the others, No
// when neither is given (the result says so).  A backup writes one file
// per box: FILE with the port's name before its suffix (box.bin on
// /dev/ttyUSB0: box-ttyUSB0.bin); so does flash --backup-first FILE.
//
// SIGINT and SIGTERM abort every box as Connect does; the run then ends
// with 130.  --job-timeout holds per box.  A box whose port is lost during its
// job fails with 1; 3 is for a box that never became ready.
#pragma once
#include "BoxPlan.h"
#include "CliOptions.h"
#include "TerminalSurfaces.h"

#include <QObject>
#include <QString>
#include <memory>
#include <vector>


namespace zt::cli {

class BoxDrive;
class SignalWatch;
class BoxLine;
class MultiBoxDisplay;
class RunLog;

class MultiBoxRun : public QObject {
    Q_OBJECT
public:
    // interruptFd: the read end of the signal pipe (-1: none).
    MultiBoxRun(const CliOptions& options, TerminalStreams streams, int interruptFd);
    ~MultiBoxRun() override;

    // The exit status.
    int exec();

    // The file a backup of the box on port is written to: the port's name
    // before the suffix of file ("box.bin", "/dev/ttyUSB0": "box-ttyUSB0.bin").
    static QString BackupFileFor(const QString& file, const QString& port);

private:
    int prepare();
    int usage(const QString& text);
    // FILE of backup, or of flash --backup-first.
    const QString& backupArgument() const
    {
        return options_.command == Command::Backup ? options_.argument : options_.backupFirst;
    }

    const CliOptions& options_;
    TerminalStreams streams_;
    int interruptFd_;
    std::vector<PlannedBox> boxes_;
    std::unique_ptr<MultiBoxDisplay> display_;
    std::unique_ptr<RunLog> log_;
    SignalWatch* signals_ = nullptr;
    int imageFd_ = -1;
    QString imagePath_;
    // What every box's session is given.
    bool useNet_ = false;
    QString pcIp_;
    QStringList localAddresses_;
    std::vector<std::unique_ptr<BoxLine>> lines_;
    std::vector<std::unique_ptr<BoxDrive>> drives_;
};

} // namespace zt::cli
