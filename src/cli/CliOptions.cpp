#include "CliOptions.h"
#include "StationFile.h"

#include <QFile>
#include <QFileInfo>

#include "records/Record.h"
#include "records/RecordsChoice.h"

namespace zt::cli {

namespace {

struct CommandName {
    const char* name;
    Command command;
    bool takesArgument;
};

const CommandName Commands[] = {
    {"ports", Command::Ports, false},
    {"detect", Command::Detect, false},
    {"flash", Command::Flash, true},
    {"restore-2nd-stage", Command::Restore2ndStage, false},
    {"backup", Command::Backup, true},
    {"erase", Command::Erase, false},
    {"ping", Command::Ping, false},
    {"verify", Command::Verify, true},
    {"records", Command::Records, false},
};

const char* const LanguageCodes[] = {"ENG", "GER", "NOR", "TUR", "SPA", "POR"};

} // namespace

bool ValidAddressText(const QString& text)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (part.isEmpty() || part.size() > 3 || !ok || value < 0 || value > 255 || part.startsWith(u'+')
            || part.startsWith(u'-'))
            return false;
    }
    return true;
}

std::optional<int> LanguageFromCode(const QString& code)
{
    for (int row = 0; row < int(std::size(LanguageCodes)); ++row) {
        if (code.compare(QLatin1String(LanguageCodes[row]), Qt::CaseInsensitive) == 0)
            return row;
    }
    return std::nullopt;
}

bool Destructive(Command command)
{
    return command == Command::Flash || command == Command::Restore2ndStage || command == Command::Erase;
}

bool StationRun(const CliOptions& options)
{
    if (options.ports.size() > 1 || !options.station.isEmpty() || options.continuous)
        return true;
    for (const QString& name : options.slotNames) {
        if (!name.isEmpty())
            return true;
    }
    return false;
}

bool ParseCommandLine(const QStringList& args, CliOptions* o, QString* error, const QList<QByteArray>* rawArgs)
{
    QStringList positional;
    // Where each positional argument stood in args.
    QList<int> positionalAt;
    bool netGiven = false, noNetGiven = false;
    const auto fail = [error](const QString& text) {
        *error = text;
        return false;
    };
    for (int i = 0; i < args.size(); ++i) {
        QString arg = args.at(i);
        QString inlineValue;
        bool hasInline = false;
        if (arg.startsWith(QLatin1String("--"))) {
            const int eq = arg.indexOf(u'=');
            if (eq > 0) {
                inlineValue = arg.mid(eq + 1);
                hasInline = true;
                arg = arg.left(eq);
            }
        }
        // The value of an option that takes one: "--opt value" or "--opt=value".
        const auto value = [&](QString* out) {
            if (hasInline) {
                *out = inlineValue;
                return true;
            }
            if (i + 1 >= args.size())
                return false;
            *out = args.at(++i);
            return true;
        };
        const auto noValue = [&] { return !hasInline; };
        QString v;

        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            o->help = true;
        } else if (arg == QLatin1String("--version")) {
            o->version = true;
        } else if (arg == QLatin1String("--port")) {
            if (!value(&v) || v.isEmpty())
                return fail(QStringLiteral("--port needs a device path"));
            // NAME=PATH names the slot; a path holds a '/' before any '='.
            QString name;
            const int eq = int(v.indexOf(u'='));
            if (eq >= 0 && !v.left(eq).contains(u'/')) {
                name = v.left(eq);
                v = v.mid(eq + 1);
                if (!ValidSlotName(name))
                    return fail(QStringLiteral("--port %1=...: a slot's name is 1 to 32 letters, digits, '.', '_' "
                                               "or '-'")
                                    .arg(name));
                if (v.isEmpty())
                    return fail(QStringLiteral("--port %1= needs a device path after the slot's name").arg(name));
            }
            o->port = QFileInfo(v).isRelative() ? QFileInfo(v).absoluteFilePath() : v;
            o->ports << *o->port;
            o->slotNames << name;
        } else if (arg == QLatin1String("--station")) {
            if (!value(&v) || v.isEmpty())
                return fail(QStringLiteral("--station needs a FILE"));
            o->station = v;
        } else if (arg == QLatin1String("--continuous")) {
            if (!noValue())
                return fail(QStringLiteral("--continuous takes no value"));
            o->continuous = true;
        } else if (arg == QLatin1String("--count")) {
            bool ok = false;
            const int n = value(&v) ? v.toInt(&ok) : -1;
            if (!ok || n < 1)
                return fail(QStringLiteral("--count needs a number of boxes per slot (1 or more)"));
            o->count = n;
        } else if (arg == QLatin1String("--net")) {
            if (!noValue())
                return fail(QStringLiteral("--net takes no value"));
            o->useNet = true;
            netGiven = true;
        } else if (arg == QLatin1String("--no-net")) {
            if (!noValue())
                return fail(QStringLiteral("--no-net takes no value"));
            o->useNet = false;
            noNetGiven = true;
        } else if (arg == QLatin1String("--pc-ip")) {
            if (!value(&v) || !ValidAddressText(v))
                return fail(QStringLiteral("--pc-ip needs an IPv4 address A.B.C.D"));
            o->pcIp = v;
        } else if (arg == QLatin1String("--box-ip")) {
            if (!value(&v) || !ValidAddressText(v))
                return fail(QStringLiteral("--box-ip needs an IPv4 address A.B.C.D"));
            o->boxIp = v;
            o->boxIps << v;
        } else if (arg == QLatin1String("--lang")) {
            if (!value(&v) || !LanguageFromCode(v))
                return fail(QStringLiteral("--lang needs one of ENG, GER, NOR, TUR, SPA, POR"));
            o->language = LanguageFromCode(v);
        } else if (arg == QLatin1String("--debug")) {
            bool ok = false;
            const int level = value(&v) ? v.toInt(&ok) : -1;
            if (!ok || level < 0 || level > 4)
                return fail(QStringLiteral("--debug needs a level from 0 to 4"));
            o->debugLevel = level;
        } else if (arg == QLatin1String("--force-image")) {
            o->forceImage = true;
        } else if (arg == QLatin1String("--yes") || arg == QLatin1String("-y")) {
            if (!noValue())
                return fail(QStringLiteral("--yes takes no value"));
            o->yes = true;
        } else if (arg == QLatin1String("--final-erase")) {
            if (!value(&v))
                return fail(QStringLiteral("--final-erase needs yes or no"));
            if (v == QLatin1String("yes"))
                o->finalErase = true;
            else if (v == QLatin1String("no"))
                o->finalErase = false;
            else
                return fail(QStringLiteral("--final-erase needs yes or no, not '%1'").arg(v));
        } else if (arg == QLatin1String("--recover-bad-sectors")) {
            if (!noValue())
                return fail(QStringLiteral("--recover-bad-sectors takes no value"));
            o->recoverBadSectors = true;
        } else if (arg == QLatin1String("--timeout")) {
            bool ok = false;
            const int seconds = value(&v) ? v.toInt(&ok) : -1;
            if (!ok || seconds < 0)
                return fail(QStringLiteral("--timeout needs a number of seconds (0: no limit)"));
            o->timeoutS = seconds;
        } else if (arg == QLatin1String("--job-timeout")) {
            bool ok = false;
            const int seconds = value(&v) ? v.toInt(&ok) : -1;
            if (!ok || seconds < 0)
                return fail(QStringLiteral("--job-timeout needs a number of seconds (0: no limit)"));
            o->jobTimeoutS = seconds;
        } else if (arg == QLatin1String("--dry-run")) {
            if (!noValue())
                return fail(QStringLiteral("--dry-run takes no value"));
            o->dryRun = true;
        } else if (arg == QLatin1String("--full")) {
            if (!noValue())
                return fail(QStringLiteral("--full takes no value"));
            o->full = true;
        } else if (arg == QLatin1String("--backup-first")) {
            if (!value(&v) || v.isEmpty())
                return fail(QStringLiteral("--backup-first needs a FILE to write"));
            o->backupFirst = v;
        } else if (arg == QLatin1String("--changed-only")) {
            if (!noValue())
                return fail(QStringLiteral("--changed-only takes no value"));
            o->changedOnly = true;
        } else if (arg == QLatin1String("--json")) {
            if (!noValue())
                return fail(QStringLiteral("--json takes no value"));
            o->json = true;
        } else if (arg == QLatin1String("--log")) {
            if (!value(&v) || v.isEmpty())
                return fail(QStringLiteral("--log needs a file name"));
            o->logFile = v;
        } else if (arg == QLatin1String("--loaders")) {
            if (!value(&v) || v.isEmpty())
                return fail(QStringLiteral("--loaders needs a folder"));
            o->loadersDir = v;
        } else if (arg == QLatin1String("--records")) {
            records::RecordsChoice choice;
            QString why;
            if (!value(&v) || v.isEmpty())
                return fail(QStringLiteral("--records needs none, local or a PostgreSQL connection string"));
            if (!records::ParseRecordsChoice(v, &choice, &why))
                return fail(QStringLiteral("--records: %1 is %2").arg(records::MaskConninfo(v), why));
            o->records = v;
        } else if (arg == QLatin1String("--since")) {
            if (!value(&v) || (o->since = records::SinceTime(v)).isEmpty())
                return fail(QStringLiteral("--since needs a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM[:SS][Z]"));
        } else if (arg == QLatin1String("--mac")) {
            if (!value(&v) || (o->mac = records::NormalMac(v)).isEmpty())
                return fail(QStringLiteral("--mac needs a hardware address such as 02:5A:7E:00:00:01"));
        } else if (arg == QLatin1String("--slot")) {
            if (!value(&v) || v.isEmpty())
                return fail(QStringLiteral("--slot needs a name"));
            o->slot = v;
        } else if (arg == QLatin1String("--outcome")) {
            if (!value(&v) || !records::Outcomes().contains(v))
                return fail(QStringLiteral("--outcome needs one of ") + records::Outcomes().join(QStringLiteral(", ")));
            o->outcome = v;
        } else if (arg == QLatin1String("--csv")) {
            if (!noValue())
                return fail(QStringLiteral("--csv takes no value"));
            o->csv = true;
        } else if (arg == QLatin1String("--")) {
            for (int j = i + 1; j < args.size(); ++j) {
                positional << args.at(j);
                positionalAt << j;
            }
            break;
        } else if (arg.startsWith(u'-') && arg.size() > 1) {
            return fail(QStringLiteral("unknown option %1").arg(args.at(i)));
        } else {
            positional << arg;
            positionalAt << i;
        }
    }
    if (o->help || o->version)
        return true;
    if (netGiven && noNetGiven)
        return fail(QStringLiteral("--net and --no-net contradict each other: give one of them"));

    if (!o->station.isEmpty()) {
        QString why;
        if (!ApplyStationFile(o->station, o, &why))
            return fail(why);
        if (positional.isEmpty() && !o->stationCommand.isEmpty()) {
            positional << o->stationCommand;
            positionalAt << int(args.size());
        }
    }
    if (positional.isEmpty())
        return fail(QStringLiteral("no command given"));
    const QString name = positional.takeFirst();
    positionalAt.removeFirst();
    const CommandName* found = nullptr;
    for (const CommandName& c : Commands) {
        if (name == QLatin1String(c.name))
            found = &c;
    }
    if (!found)
        return fail(QStringLiteral("unknown command '%1'").arg(name));
    o->command = found->command;
    o->commandName = name;
    if (found->takesArgument && positional.isEmpty() && !o->stationImage.isEmpty()
        && found->command != Command::Backup) {
        positional << o->stationImage;
        positionalAt << int(args.size());
    }
    if (found->takesArgument) {
        if (positional.isEmpty())
            return fail(QStringLiteral("%1 needs %2").arg(name, found->command != Command::Backup
                                                                    ? QStringLiteral("an IMAGE file")
                                                                    : QStringLiteral("a FILE to write")));
        o->argument = positional.takeFirst();
        const int at = positionalAt.takeFirst();
        o->argumentBytes = rawArgs && at < rawArgs->size() ? rawArgs->at(at) : QFile::encodeName(o->argument);
    }
    if (!positional.isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'").arg(positional.first()));
    if (o->dryRun && o->command != Command::Flash && o->command != Command::Erase)
        return fail(QStringLiteral("--dry-run is for flash and erase only"));
    if (o->full && o->command != Command::Verify)
        return fail(QStringLiteral("--full is for verify only"));
    if (!o->backupFirst.isEmpty() && o->command != Command::Flash)
        return fail(QStringLiteral("--backup-first is for flash only"));
    if (!o->backupFirst.isEmpty() && o->dryRun)
        return fail(QStringLiteral("--backup-first writes a backup and --dry-run writes nothing: give one of them"));
    if (o->continuous && !o->backupFirst.isEmpty())
        return fail(QStringLiteral("--backup-first writes one file per slot and --continuous flashes box after box: "
                                   "give one of them"));
    if (o->count > 0 && !o->continuous)
        return fail(QStringLiteral("--count is for --continuous only"));
    if (o->continuous && (o->command == Command::Ports || o->command == Command::Backup))
        return fail(QStringLiteral("--continuous is not for %1").arg(name));
    if (o->imageCrc && o->command != Command::Flash && o->command != Command::Verify)
        o->imageCrc.reset();
    if (o->changedOnly && o->command != Command::Flash && o->command != Command::Restore2ndStage)
        return fail(QStringLiteral("--changed-only is for flash only"));
    if (o->changedOnly && o->dryRun)
        return fail(QStringLiteral("--changed-only asks the box which blocks differ and --dry-run asks nothing: give one of them"));
    const bool filters = !o->since.isEmpty() || !o->mac.isEmpty() || !o->slot.isEmpty() || !o->outcome.isEmpty() || o->csv;
    if (filters && o->command != Command::Records)
        return fail(QStringLiteral("--since, --mac, --slot, --outcome and --csv are for records only"));
    if (o->csv && o->json)
        return fail(QStringLiteral("--json and --csv are two forms of the list: give one of them"));
    return true;
}

QString HelpText()
{
    return QStringLiteral(
        "Usage: zentaro-cli [options] COMMAND [ARGUMENT]\n"
        "\n"
        "Flashes, backs up and erases Sylvaran receivers from the command line, with\n"
        "the same Connect dialogue and jobs as the zentaro window.\n"
        "\n"
        "Commands:\n"
        "  ports                 list the serial ports the system reports\n"
        "  detect                recognise the box, print its model and mode, leave it ready\n"
        "  flash IMAGE           write the firmware IMAGE into the box's flash\n"
        "  restore-2nd-stage     write the carried second-stage boot loader (QX220)\n"
        "  backup FILE           read the box's firmware area into FILE\n"
        "  erase                 erase the firmware area (not the boot monitor)\n"
        "  ping                  test the link to the box's loader\n"
        "  verify IMAGE          compare the box's flash with IMAGE, writing nothing\n"
        "                        (older models): exit 0 when it\n"
        "                        matches, 1 when it differs\n"
        "  records               list the records of the jobs (--since DATE, --mac MAC,\n"
        "                        --slot NAME, --outcome O; --json or --csv)\n"
        "\n"
        "Options:\n"
        "  --port PATH           serial device (default: the stored setting); given more\n"
        "                        than once, the command runs on every box at the same time\n"
        "  --port NAME=PATH      the same, the port's slot named NAME (without a name the\n"
        "                        slot is the port's basename): every line, event,\n"
        "                        summary and backup name uses the slot's name\n"
        "  --station FILE        a station's set-up (INI or JSON): slots with ports and\n"
        "                        box addresses, command, image and its expected crc32,\n"
        "                        answers, time-outs; an image whose CRC-32 differs is\n"
        "                        refused before any port is opened (exit 2)\n"
        "  --continuous          box after box: each slot runs the job again on the next\n"
        "                        box (its banner comes again), until Ctrl-C, SIGTERM or\n"
        "                        --count; a failed box does not stop its slot\n"
        "  --count N             --continuous: each slot ends after N boxes\n"
        "  --net, --no-net       use the network besides the serial line, or not\n"
        "                        (one of them)\n"
        "  --pc-ip A.B.C.D       the PC's own address towards the box\n"
        "  --box-ip A.B.C.D      the address the box is to use; with several --port once\n"
        "                        (the first box's, each next box gets the next address)\n"
        "                        or once per --port in the same order\n"
        "  --lang CODE           language of the texts: ENG, GER, NOR, TUR, SPA or POR\n"
        "  --debug N             log verbosity 0 (default) to 4\n"
        "  --yes                 answer every confirmation Yes\n"
        "  --force-image         flash an image that looks wrong for the box (a name that\n"
        "                        does not end as the model's images do, all 0xFF or all\n"
        "                        0x00); without it such an image is refused (exit 2)\n"
        "  --final-erase yes|no  the answer to \"Perform a flash-erase during the process?\"\n"
        "                        (takes precedence over --yes there)\n"
        "  --recover-bad-sectors prepare the loader to recover bad sectors\n"
        "  --timeout S           seconds to wait for the box to become ready\n"
        "                        (default: no limit on a terminal, 120 otherwise; 0: no limit)\n"
        "  --job-timeout S       seconds the job may take; then it is aborted as by\n"
        "                        Connect and the exit status is 1\n"
        "                        (default: no limit on a terminal, 1800 otherwise; 0: no limit)\n"
        "  --dry-run             flash, erase: connect, recognise the box, check the image\n"
        "                        and print what the job would do (checksum, transport,\n"
        "                        erase ranges, question, upload addresses); nothing\n"
        "                        that changes the box is sent\n"
        "  --full                verify: read the first differing block back and name\n"
        "                        the first differing byte\n"
        "  --backup-first FILE   flash: first back the firmware area up into FILE (as\n"
        "                        backup FILE); the flash starts only when the backup was\n"
        "                        written and its checksum matched (older models only)\n"
        "  --changed-only        flash: write only the erase blocks that differ from what\n"
        "                        the box's flash holds (the box's CRC-32s tell which),\n"
        "                        then check the whole image in flash; when that check\n"
        "                        fails the whole image is flashed once.  An image the\n"
        "                        box holds already: nothing is written.  Older models\n"
        "                        that offer verify; elsewhere (and for the second\n"
        "                        stage) nothing runs and the exit status is 4\n"
        "  --json                one JSON object per event on standard output;\n"
        "                        the human output then goes to standard error\n"
        "  --log FILE            also write the log to FILE (emptied first); only a regular\n"
        "                        file or a new name on a disk or tmpfs, never the image,\n"
        "                        the backup or the port\n"
        "  --loaders DIR         a folder of loader files and constants, read before\n"
        "                        $XDG_DATA_HOME/zentaro/loaders and zentaro/loaders\n"
        "                        under each of $XDG_DATA_DIRS; for each file the first\n"
        "                        folder with a usable one wins\n"
        "  --records WHERE       where the record of the job goes: local (the file\n"
        "                        $XDG_DATA_HOME/zentaro/records.sqlite, the default),\n"
        "                        none, or a PostgreSQL connection string\n"
        "                        (postgresql://user@host/db, host=... dbname=...)\n"
        "                        (default: the window's setting)\n"
        "  --since DATE          records: those started on or after DATE (YYYY-MM-DD,\n"
        "                        local time) or a time (YYYY-MM-DDTHH:MM[:SS][Z])\n"
        "  --mac MAC, --slot NAME, --outcome O\n"
        "                        records: those of this box, slot or outcome\n"
        "                        (succeeded, failed, aborted, not-ready, refused, dry-run)\n"
        "  --csv                 records: a CSV table with a header line\n"
        "  --help                print this text\n"
        "  --version             print the version and where each model's loader comes\n"
        "                        from (a folder, or built in)\n"
        "\n"
        "Without a terminal a command that changes the flash needs --yes (flash:\n"
        "--yes or --final-erase), as nobody can be asked.  Ctrl-C aborts the running\n"
        "job as the window's Connect button does.\n"
        "\n"
        "The backup and --log are refused on /proc, /sys and the kernel's other file\n"
        "systems, and through a symbolic link in a sticky folder anyone may write to\n"
        "(as /tmp) unless the link is yours or the folder owner's.\n"
        "\n"
        "Several boxes (--port more than once) run in one process, each on its own:\n"
        "a table of port, model, step, percent, rate and result on a terminal, else\n"
        "lines prefixed by the port; at the end a summary line per box (with --json a\n"
        "last \"summary\" event after the boxes' results).  Nothing is\n"
        "asked (--yes, --final-erase); backup FILE writes one file per box with the\n"
        "port's name before the suffix (box-ttyUSB0.bin), and so does --backup-first.\n"
        "--timeout and --job-timeout hold per box; Ctrl-C aborts every box.\n"
        "\n"
        "Exit status: 0 success, 1 the job failed, 2 bad command line, 3 no box became\n"
        "ready (time-out, port error), 4 the box's model does not offer the command\n"
        "(or the backup of --backup-first),\n"
        "130 aborted (SIGINT, SIGTERM).  With several boxes: 0 only when every box\n"
        "succeeded, else the highest box's status (a port lost during the job counts\n"
        "as 1), 130 when interrupted.\n");
}

} // namespace zt::cli
