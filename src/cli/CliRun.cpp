#include "CliRun.h"

#include "DryRun.h"
#include "ChangedOnlyCli.h"
#include "MultiBoxRun.h"
#include "SignalWatch.h"
#include "StationFile.h"
#include "core/session/BoxSession.h"
#include "core/session/StoredSettings.h"
#include "core/jobs/EraseRange.h"
#include "core/jobs/ImageSource.h"
#include "core/jobs/QxJob.h"
#include "http/FlashRequest.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "loader/LoaderSet.h"
#include "common/DebugLog.h"
#include "Version.h"
#include "net/LocalIPs.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>
#include <QSettings>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace zt::cli {

namespace {

int g_signalPipe[2] = {-1, -1};

extern "C" void OnSignal(int signal)
{
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// The terminal's questions also end when a signal arrives.
TerminalStreams WithInterrupt(TerminalStreams streams)
{
    streams.interruptFd = g_signalPipe[0];
    return streams;
}

} // namespace

bool InstallSignalPipe()
{
    if (g_signalPipe[0] >= 0)
        return true;
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

int CliRun::InterruptFd()
{
    return g_signalPipe[0];
}

CliRun::CliRun(const CliOptions& options, TerminalStreams streams)
    : options_(options), streams_(WithInterrupt(streams)), surf_(options, streams_)
{
    // SIGINT or SIGTERM: the Connect button, as the window's user would
    // press it.  A second signal ends the program at once.
    signals_ = new SignalWatch(
        g_signalPipe[0],
        [this](const QString& name) {
            surf_.complain(QStringLiteral("%1: aborting").arg(name));
            if (drive_)
                drive_->abort(name);
        },
        this);
}

CliRun::~CliRun()
{
    surf_.onChange = {};
    drive_.reset();
    if (imageFd_ >= 0)
        ::close(imageFd_);
}

int CliRun::finish(int status, const QString& outcome, const QString& detail, QJsonObject extra)
{
    // A signal that came before the result was decided ends the run as
    // aborted: a run the user interrupted is never reported a success,
    // also when its last step ran without a pass of the event loop.
    if (status == ExitOk) {
        signals_->takePending();
        if (signals_->interrupted()) {
            return finish(ExitAborted, QStringLiteral("aborted"), QStringLiteral("interrupted by ") + signals_->name());
        }
    }
    // Who the box was: model, MAC, address, transport, image, duration.
    InsertIdentity(extra, identity_);
    // A flash of only the changed blocks: what it found and sent.
    const QJsonObject changed = ChangedBlocksFields(surf_.changedBlocksReport());
    for (auto it = changed.begin(); it != changed.end(); ++it)
        extra.insert(it.key(), it.value());
    // A job that did not succeed after it had begun to change the box's
    // flash: the box needs a new flash, whatever ended the job.
    if (surf_.flashChanged())
        extra.insert(QStringLiteral("flash_changed"), true);
    if (surf_.ready()) {
        extra.insert(QStringLiteral("model"), surf_.model());
        extra.insert(QStringLiteral("mode"), surf_.mode());
    }
    surf_.result(status, outcome, detail, extra);
    return status;
}

int CliRun::exec()
{
    if (options_.command == Command::Ports)
        return listPorts();
    if (options_.command == Command::Records)
        return RunRecordsCommand(options_);
    // A loader folder with a refused file: no box gets the build's loader
    // in place of the one the user put there.  Before any port is opened.
    if (options_.loaders && !options_.loaders->refusalText().isEmpty()) {
        const QString text = options_.loaders->refusalText();
        surf_.complain(text);
        return finish(ExitUsage, QStringLiteral("refused"), text);
    }
    // Several --port: every box on a thread of its own.
    if (StationRun(options_)) {
        signals_->setEnabled(false);
        return MultiBoxRun(options_, streams_, InterruptFd()).exec();
    }
    const int prepared = prepare();
    if (prepared != ExitOk)
        return prepared;
    if (options_.command != Command::Detect)
        recorder_ = std::make_unique<CliRecorder>(options_);
    const int status = connectAndRun();
    if (recorder_)
        recorder_->close([this](const QString& text) { surf_.complain(text); });
    return status;
}

int CliRun::listPorts()
{
    QStringList ports;
    if (!ComPort::ListPorts(ports)) {
        surf_.complain(QStringLiteral("the system lists no serial ports"));
        return finish(ExitNotReady, QStringLiteral("failed"), QStringLiteral("no serial ports"));
    }
    ComPort::SortPortNames(ports);
    for (const QString& port : ports)
        surf_.say(port);
    QJsonArray list;
    for (const QString& port : ports)
        list.append(port);
    surf_.emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("ports")}, {QStringLiteral("ports"), list}});
    // The list alone for people, so that scripts can read it as it is.
    surf_.emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("result")},
                               {QStringLiteral("command"), options_.commandName},
                               {QStringLiteral("outcome"), QStringLiteral("succeeded")},
                               {QStringLiteral("status"), int(ExitOk)}});
    return ExitOk;
}

// Everything that can be checked before the port is opened: a wrong
// command line should not wait for a box first.
int CliRun::prepare()
{
    const auto usage = [this](const QString& text) {
        surf_.complain(text);
        return finish(ExitUsage, QStringLiteral("refused"), text);
    };

    if (options_.command == Command::Flash || options_.command == Command::Verify) {
        // A name that is not valid UTF-8 cannot travel as a QString: the
        // file is opened here by its bytes and the jobs read it through
        // the descriptor's name.
        if (QFile::encodeName(QFile::decodeName(options_.argumentBytes)) != options_.argumentBytes) {
            imageFd_ = ::open(options_.argumentBytes.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (imageFd_ >= 0)
                surf_.setFileArgument(QStringLiteral("/proc/self/fd/%1").arg(imageFd_));
        }
        const QFileInfo image(surf_.fileArgument());
        if (!image.isFile() || !image.isReadable())
            return usage(QStringLiteral("cannot read the image %1").arg(options_.argument));
    }
    // The port the run opens, as far as it is known before the window's
    // logic starts: given, or the one the window's settings hold.
    QString port;
    if (options_.port) {
        port = *options_.port;
    } else {
        const QSettings store(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
        port = store.value(QStringLiteral("ComPort")).toString();
    }
    // The files this run writes go to a regular file or a new name, never
    // to the port, the image or each other (the same device and inode, not
    // the same name), and are refused before anything is opened.
    KeptFiles kept;
    if (!port.isEmpty())
        kept.push_back({port, QStringLiteral("the serial port")});
    if (options_.command == Command::Backup) {
        KeptFiles forBackup = kept;
        if (!options_.logFile.isEmpty())
            forBackup.push_back({options_.logFile, QStringLiteral("the log file")});
        const WriteTarget target = CheckWriteTarget(options_.argument, forBackup);
        if (!target.allowed())
            return usage(QStringLiteral("cannot write the backup: ") + target.refusal);
    }
    // The backup before the flash: the same rule, and never onto the image.
    if (!options_.backupFirst.isEmpty()) {
        KeptFiles forBackup = kept;
        forBackup.push_back({surf_.fileArgument(), QStringLiteral("the image")});
        if (!options_.logFile.isEmpty())
            forBackup.push_back({options_.logFile, QStringLiteral("the log file")});
        const WriteTarget target = CheckWriteTarget(options_.backupFirst, forBackup);
        if (!target.allowed())
            return usage(QStringLiteral("cannot write the backup: ") + target.refusal);
    }
    // Nobody can confirm a job that changes the flash (a dry run changes nothing).
    if (!streams_.inTty && !options_.yes && !options_.dryRun) {
        // The one question of a flash is message 63, which --final-erase answers.
        if (options_.command == Command::Flash) {
            if (!options_.finalErase)
                return usage(QStringLiteral("flash changes the box's flash and there is no terminal to confirm on: "
                                            "give --yes (or --final-erase yes|no)"));
        } else if (Destructive(options_.command)) {
            return usage(QStringLiteral("%1 changes the box's flash and there is no terminal to confirm on: give --yes")
                             .arg(options_.commandName));
        }
        if (options_.recoverBadSectors)
            return usage(QStringLiteral("--recover-bad-sectors asks for a confirmation and there is no terminal: "
                                        "give --yes"));
    }
    if (!options_.logFile.isEmpty()) {
        KeptFiles forLog = kept;
        if (options_.command == Command::Flash || options_.command == Command::Verify)
            forLog.push_back({options_.argument, QStringLiteral("the image")});
        if (options_.command == Command::Backup)
            forLog.push_back({options_.argument, QStringLiteral("the backup file")});
        if (!options_.backupFirst.isEmpty())
            forLog.push_back({options_.backupFirst, QStringLiteral("the backup file")});
        QString why;
        if (!surf_.openLog(options_.logFile, forLog, &why))
            return usage(QStringLiteral("cannot write the log: ") + why);
    }

    // The window's settings give the defaults (the port read above); they
    // are only read, never written.
    BuildLocales();
    DebugLevel = options_.debugLevel;
    QStringList ports;
    if (!ComPort::ListPorts(ports)) {
        surf_.message(MsgType::Error, Translate(195, QStringLiteral("ERROR: can't find any serial ports - aborting!")));
        return finish(ExitNotReady, QStringLiteral("failed"), QStringLiteral("no serial ports"));
    }
    const StoredSettings stored = ReadStoredSettings();
    // The process-wide language, chosen before the session starts: the
    // system's, the window's stored one, then --language.
    LanguageIndex = static_cast<std::uint8_t>(LanguageFromSystemName(QLocale::languageToString(QLocale::system().language())));
    if (!stored.language.isEmpty()) {
        const int row = LanguageRowOfCode(stored.language);
        if (row >= 0)
            LanguageIndex = static_cast<std::uint8_t>(row);
    }
    if (options_.language)
        LanguageIndex = static_cast<std::uint8_t>(*options_.language);

    SessionOptions sessionOptions;
    sessionOptions.loaders = options_.loaders;
    // The backup's last look before it writes keeps off the log as well.
    if (!options_.logFile.isEmpty())
        sessionOptions.keptFiles.push_back({options_.logFile, QStringLiteral("the log file")});
    if (!options_.backupFirst.isEmpty())
        sessionOptions.keptFiles.push_back({surf_.fileArgument(), QStringLiteral("the image")});
    sessionOptions_ = sessionOptions;

    // The settings as the window would have them: a stored port the system
    // does not list (a pseudo-terminal, a network serial bridge) is still
    // the one the user chose.
    SessionSettings& settings = settings_;
    settings.port = port;
    settings.localAddresses = LocalAddressesFor(LocalIPv4Addresses());
    const QStringList& addresses = settings.localAddresses;
    if (!stored.useNet.isEmpty())
        settings.useNet = stored.useNet == QLatin1String("True");
    settings.pcIp = stored.pcIp;
    settings.boxIp = stored.boxIp.isEmpty() ? QStringLiteral("192.168.0.20") : stored.boxIp;
    // No stored PC address: the PC's first one, and the box's proposed from it.
    if (settings.pcIp.isEmpty() && !addresses.isEmpty()) {
        settings.pcIp = addresses.first();
        const QString proposed = ProposedBoxAddress(settings.pcIp);
        if (!proposed.isEmpty())
            settings.boxIp = proposed;
    }
    if (options_.useNet)
        settings.useNet = *options_.useNet;
    if (options_.pcIp) {
        settings.pcIp = *options_.pcIp;
        // As when the address is picked in the window: the box's address is
        // proposed from it, unless given.
        if (addresses.contains(*options_.pcIp) && !options_.boxIp) {
            const QString proposed = ProposedBoxAddress(settings.pcIp);
            if (!proposed.isEmpty())
                settings.boxIp = proposed;
        }
    }
    if (options_.boxIp)
        settings.boxIp = *options_.boxIp;
    settings.backupFirst = !options_.backupFirst.isEmpty();
    settings.changedOnly = options_.changedOnly;

    if (settings.port.isEmpty())
        return usage(QStringLiteral("no serial port chosen: give --port PATH (zentaro-cli ports lists them)"));
    if (settings.useNet && !addresses.contains(settings.pcIp)) {
        const QString text = Translate(64, QStringLiteral("Invalid PC-IP, please select a valid one."));
        surf_.complain(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral(" ")) + QStringLiteral(" (give --pc-ip with one of this PC's addresses: %1; or --no-net)")
                                               .arg(addresses.isEmpty() ? QStringLiteral("none")
                                                                        : addresses.join(u' ')));
        return finish(ExitUsage, QStringLiteral("refused"), text);
    }
    if (options_.recoverBadSectors) {
        settings.recoverBadSectors =
            surf_.messageBox(MsgType::Warning, RecoverBadSectorsQuestion(), MsgButtons::YesNo) == MsgResult::Yes;
        // Ctrl-C at the question answers it No; the run ends as aborted.
        QCoreApplication::processEvents();
        if (signals_->interrupted())
            return finish(ExitAborted, QStringLiteral("aborted"), QStringLiteral("interrupted by ") + signals_->name());
        if (!settings.recoverBadSectors)
            return finish(ExitJobFailed, QStringLiteral("cancelled"), QStringLiteral("recovery of bad sectors not confirmed"));
    }
    return ExitOk;
}

int CliRun::connectAndRun()
{
    QCoreApplication::processEvents(); // a signal that came during the start
    if (signals_->interrupted())
        return finish(ExitAborted, QStringLiteral("aborted"), QStringLiteral("interrupted by ") + signals_->name());
    BoxOrder order;
    order.settings = settings_;
    order.options = sessionOptions_;
    order.debugLevel = options_.debugLevel;
    order.showLoaderNotice = true;
    order.timeoutS = options_.timeoutS ? *options_.timeoutS : (streams_.inTty ? 0 : 120);
    order.jobTimeoutS = options_.jobTimeoutS ? *options_.jobTimeoutS : (streams_.inTty ? 0 : 1800);
    order.oneBox = true;
    if (options_.command == Command::Flash || options_.command == Command::Verify) {
        quint32 crc = 0;
        qint64 size = 0;
        QString why;
        if (FileCrc32(surf_.fileArgument(), &crc, &size, &why)) {
            order.imageSize = size;
            order.imageCrc = crc;
        }
    }
    drive_ = std::make_unique<BoxDrive>(options_, std::move(order), surf_, QStringLiteral("box ") + settings_.port);
    drive_->takePendingSignal = [this] { signals_->takePending(); };
    drive_->recorder = recorder_.get();
    if (options_.dryRun)
        drive_->dryRun = [this](const ReadyBox& box, std::optional<FileFacts>* image) {
            return DryRun(options_,
                          DryRunOutput{surf_.model(), surf_.fileArgument(), [this](const QString& t) { surf_.say(t); },
                                       [this](const QString& t) { surf_.complain(t); }},
                          box, image);
        };
    QEventLoop loop;
    BoxResult result;
    drive_->start([&](const BoxResult& r) {
        result = r;
        loop.quit();
    });
    if (!drive_->finished())
        loop.exec();
    identity_ = result.box;
    return finish(result.status, result.outcome, result.detail, result.extra);
}

} // namespace zt::cli
