// The command line of zentaro-cli: one command, its argument and the
// options that override the window's stored settings for one run.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace zt {
class LoaderSet;
}

namespace zt::cli {

enum class Command { None, Ports, Detect, Flash, Restore2ndStage, Backup, Erase, Ping, Verify, Records };

// Exit statuses.
enum ExitStatus {
    ExitOk = 0,
    ExitJobFailed = 1,
    ExitUsage = 2,
    ExitNotReady = 3,
    ExitNotOffered = 4,
    ExitAborted = 130,
};

struct CliOptions {
    Command command = Command::None;
    QString commandName;   // as typed: "flash", "backup", ...
    QString argument;      // IMAGE of flash and verify, FILE of backup
    // The argument's bytes as the system gave them: a name that is not
    // valid UTF-8 has no QString that gives it back.
    QByteArray argumentBytes;

    std::optional<QString> port;
    std::optional<bool> useNet;
    std::optional<QString> pcIp;
    std::optional<QString> boxIp;
    // Every --port and every --box-ip in the order given, for several
    // boxes at once; port and boxIp hold the last of each (the one box's).
    QStringList ports;
    QStringList boxIps;
    // The slot's name of each --port NAME=PATH, in the order of ports ("":
    // not named, the slot is then the port's basename).
    QStringList slotNames;
    // --station FILE ("" when not given) and what it named that the
    // command line did not: the command and the image.
    QString station;
    QString stationCommand;
    QString stationImage;
    // The image's expected standard CRC-32 (the station file's crc32): an
    // image that differs is refused before any port is opened.
    std::optional<quint32> imageCrc;
    // --continuous: each slot runs the same job box after box; --count N
    // ends a slot after N boxes (0: until Ctrl-C or SIGTERM).
    bool continuous = false;
    int count = 0;
    std::optional<int> language;  // a LanguageRow
    int debugLevel = 0;
    bool yes = false;
    bool forceImage = false; // flash an image that looks wrong for the box
    std::optional<bool> finalErase;
    bool recoverBadSectors = false;
    std::optional<int> timeoutS;  // 0: no limit
    std::optional<int> jobTimeoutS; // 0: no limit
    bool json = false;
    // flash, erase: connect, check and print what the job would do, change nothing.
    bool dryRun = false;
    // verify: read the differing block back for the first differing byte.
    bool full = false;
    // flash --backup-first FILE: the firmware area into FILE first; the
    // flash starts only when that backup was written ("" when not given).
    QString backupFirst;
    // flash --changed-only: write only the erase blocks the box's flash
    // does not hold yet.
    bool changedOnly = false;
    QString logFile;
    // --loaders DIR as given ("" when not).
    QString loadersDir;
    // The loader images and constants of the run, chosen at start-up
    // (unset: the build's).
    std::shared_ptr<const LoaderSet> loaders;
    // --records: where the job records go ("none", "local" or a PostgreSQL
    // connection string); unset: the window's stored setting.
    std::optional<QString> records;
    // The records command's filters (each "" when not given) and its form.
    QString since;   // a record time (--since DATE)
    QString mac;     // normalised (--mac MAC)
    QString slot;
    QString outcome;
    bool csv = false;
    bool help = false;
    bool version = false;
};

// Parses argv (without the program name).  False with *error set when the
// command line is wrong.  rawArgs, when given, are the same arguments as
// the system's bytes (argv), for the file argument.
bool ParseCommandLine(const QStringList& args, CliOptions* options, QString* error,
                      const QList<QByteArray>* rawArgs = nullptr);

// Four decimal numbers from 0 to 255, as a user types an address.
bool ValidAddressText(const QString& text);

// Whether the run goes through the several-box runner: more than one
// --port, a named slot, a station file or --continuous.
bool StationRun(const CliOptions& options);

// The --help text (every command and option).
QString HelpText();

// Whether the command changes the box's flash.
bool Destructive(Command command);

// The language row for a code (ENG, GER, ...), case-insensitive.
std::optional<int> LanguageFromCode(const QString& code);

} // namespace zt::cli
