#include "MultiBoxRun.h"

#include "ChangedOnlyCli.h"
#include "CliRecords.h"
#include "TerminalText.h"

#include "BoxDrive.h"
#include "DryRun.h"
#include "MultiBoxDisplay.h"
#include "SignalWatch.h"
#include "SlotOrder.h"
#include "StationFile.h"
#include "common/DebugLog.h"
#include "common/EventPass.h"
#include "LogFile.h"
#include "jobs/FlashSteps.h"
#include "jobs/SafeFile.h"
#include "loader/BoxInfo.h"
#include "locale/Catalogue.h"
#include "net/Ipv4Address.h"
#include "net/LocalIPs.h"
#include "serial/ComPort.h"
#include "session/BoxSession.h"
#include "session/StoredSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <unistd.h>

namespace zt::cli {

namespace {

} // namespace

// The --log file of a run on several boxes: every box's log lines, each
// prefixed by its port, from the boxes' threads.
class RunLog {
public:
    bool open(const QString& path, const KeptFiles& kept, FILE* complaints, QString* error)
    {
        const QMutexLocker lock(&mutex_);
        return file_.open(path, kept, complaints, error);
    }
    // Text as the session writes it; whole lines only, the rest kept.
    void write(const QString& port, const QString& text)
    {
        const QMutexLocker lock(&mutex_);
        if (!file_.isOpen())
            return;
        QString& partial = partial_[port];
        partial += PlainText(text);
        const int end = int(partial.lastIndexOf(u'\n'));
        if (end < 0)
            return;
        QString lines;
        for (const QString& line : partial.left(end).split(u'\n'))
            lines += u'[' + port + QStringLiteral("] ") + line + u'\n';
        partial.remove(0, end + 1);
        file_.write(lines.toUtf8());
    }
    void line(const QString& text)
    {
        const QMutexLocker lock(&mutex_);
        if (!file_.isOpen())
            return;
        file_.write((text + u'\n').toUtf8());
    }

private:
    QMutex mutex_;
    LogFile file_;
    // Per port, the text after its last newline. One shared buffer would join the halves of
    // different boxes' lines.
    std::map<QString, QString> partial_;
};

// What one box shows: its reports on the run's display and in the --log
// file, each under its port; its questions answered as the single box
// answers them without a terminal.
class BoxLine : public BoxDisplay {
public:
    BoxLine(const CliOptions& options, QString port, QString imagePath, QString backupPath, MultiBoxDisplay& display,
            RunLog& log)
        : options_(options), port_(std::move(port)), imagePath_(std::move(imagePath)),
          backupPath_(std::move(backupPath)), display_(display), log_(log)
    {
    }

    const QString& port() const { return port_; }
    // The slot's next box: nothing of the last one is kept.
    void nextBox()
    {
        ready_ = false;
        model_.clear();
        http_ = false;
        unanswered_ = false;
        shownStep_.clear();
        shownRate_.clear();
        shownPercent_ = shownMaximum_ = -1;
    }
    const QString& model() const { return model_; }

    // ---- BoxDisplay ----
    void setHttpModel(bool http) override { http_ = http; }
    bool unansweredQuestion() const override { return unanswered_; }
    void complain(const QString& text) override { logAppend(QStringLiteral("zentaro-cli: ") + text + QStringLiteral("\r\n")); }

    // ---- SessionFrontEnd ----
    void logAppend(const QString& text) override
    {
        display_.logText(port_, text);
        log_.write(port_, text);
    }
    void logCleared() override {}
    void statusChanged(const QString&) override {}
    void progressChanged(int, int, int) override {}
    void figuresChanged(const QString&) override {}
    void boxTypeChanged(const QString&) override {}
    void progress(int position, int maximum, const QString& text, const QString& figures) override;
    void repaint() override {}
    void commandsChanged(bool) override {}
    void flashCommandChanged(bool) override {}
    void message(MsgType type, const QString& text) override
    {
        display_.message(port_, QString::fromLatin1(KindName(type)), text);
    }
    MsgResult ask(MsgType type, const QString& text) override;
    QString openFile(const TFileDialog&) override { return imagePath_; }
    QString saveFile(const TFileDialog&) override { return backupPath_; }
    void processMessages() override {}
    void boxReady(const QString& model, bool networked) override
    {
        const bool again = ready_ && model == model_;
        ready_ = true;
        model_ = model;
        if (!again)
            display_.boxReady(port_, model, mode(networked), networked);
    }
    void jobStarted(const QString& name) override { display_.jobStarted(port_, name); }
    void imageChecked(const QString& name, qint64 size, const QString& kind, quint32 value) override
    {
        display_.imageChecked(port_, name, size, kind, value);
    }
    void flashLeftChanged(const QString&) override { display_.flashChanged(port_); }
    void ended() override {}

private:
    QString mode(bool networked) const
    {
        if (http_)
            return networked ? QStringLiteral("http-network") : QStringLiteral("http-serial");
        return networked ? QStringLiteral("network") : QStringLiteral("serial");
    }

    const CliOptions& options_;
    const QString port_, imagePath_, backupPath_;
    MultiBoxDisplay& display_;
    RunLog& log_;
    bool http_ = false;
    bool ready_ = false;
    QString model_;
    bool unanswered_ = false;
    // What was last posted to the display.
    QString shownStep_, shownRate_;
    // -1 lets the first report through even when it is 0 percent.
    int shownPercent_ = -1;
    int shownMaximum_ = -1;
};

void BoxLine::progress(int position, int maximum, const QString& text, const QString& figures)
{
    // Only what the display can show differently goes to it.
    if (!text.isEmpty() && text != shownStep_) {
        shownStep_ = text;
        display_.step(port_, text);
    }
    const int percent = maximum > 0 ? int(qint64(position) * 100 / maximum) : 0;
    if (percent == shownPercent_ && maximum == shownMaximum_ && figures == shownRate_)
        return;
    shownPercent_ = percent;
    shownMaximum_ = maximum;
    shownRate_ = figures;
    display_.progress(port_, position, maximum, figures);
}

// As the single box answers without a terminal: --final-erase for message
// 63, --yes for every other question, else No.
MsgResult BoxLine::ask(MsgType type, const QString& text)
{
    const bool finalErase = IsFinalEraseQuestion(text);
    std::optional<bool> given;
    if (finalErase && options_.finalErase)
        given = options_.finalErase;
    else if (options_.yes)
        given = true;
    if (!given) {
        unanswered_ = true;
        display_.message(port_, QString::fromLatin1(KindName(type)), text, QStringLiteral("no"));
        logAppend(QStringLiteral("zentaro-cli: no terminal to ask on, answered No; give --yes%1 to answer Yes\r\n")
                      .arg(finalErase ? QStringLiteral(" or --final-erase") : QString()));
        return MsgResult::No;
    }
    display_.message(port_, QString::fromLatin1(KindName(type)), text,
                     *given ? QStringLiteral("yes") : QStringLiteral("no"));
    return *given ? MsgResult::Yes : MsgResult::No;
}

// ---------------------------------------------------------------------------
// The run

MultiBoxRun::MultiBoxRun(const CliOptions& options, TerminalStreams streams, int interruptFd)
    : options_(options), streams_(streams), interruptFd_(interruptFd), log_(std::make_unique<RunLog>())
{
    // SIGINT or SIGTERM: every box as a press of its Connect.  A second
    // signal ends the program at once.
    signals_ = new SignalWatch(
        interruptFd_,
        [this](const QString& name) {
            const QByteArray line = QStringLiteral("zentaro-cli: %1: aborting\n").arg(name).toUtf8();
            std::fwrite(line.constData(), 1, std::size_t(line.size()), streams_.err);
            std::fflush(streams_.err);
            log_->line(QString::fromUtf8(line).trimmed());
            for (const auto& drive : drives_)
                drive->abort(name);
        },
        this);
}

MultiBoxRun::~MultiBoxRun()
{
    display_.reset();
    // Held until the end because imagePath_ may be the /proc/self/fd name of this descriptor,
    // which stops working once it is closed.
    if (imageFd_ >= 0)
        ::close(imageFd_);
}

QString MultiBoxRun::BackupFileFor(const QString& file, const QString& slot)
{
    const QFileInfo info(file);
    const QString name = QFileInfo(slot).fileName();
    const QString suffix = info.completeSuffix();
    const QString base = suffix.isEmpty() ? info.fileName() : info.fileName().left(info.fileName().size() - suffix.size() - 1);
    const QString renamed = base + u'-' + name + (suffix.isEmpty() ? QString() : u'.' + suffix);
    return QDir(info.absolutePath()).filePath(renamed);
}

// Refusals come before the display exists, so a short-lived TerminalSurfaces prints the complaint
// and the result. The status is returned to let callers write return usage(...).
int MultiBoxRun::usage(const QString& text)
{
    TerminalSurfaces surf(options_, streams_);
    surf.complain(text);
    surf.result(ExitUsage, QStringLiteral("refused"), text);
    return ExitUsage;
}

// Everything that can be checked before a port is opened, for every box.
int MultiBoxRun::prepare()
{
    // The process-wide language, chosen before the boxes' threads start:
    // the system's, the window's stored one, then --language.
    BuildLocales();
    const StoredSettings stored = ReadStoredSettings();
    LanguageIndex = static_cast<std::uint8_t>(LanguageFromSystemName(QLocale::languageToString(QLocale::system().language())));
    if (!stored.language.isEmpty() && LanguageRowOfCode(stored.language) >= 0)
        LanguageIndex = static_cast<std::uint8_t>(LanguageRowOfCode(stored.language));
    if (options_.language)
        LanguageIndex = static_cast<std::uint8_t>(*options_.language);

    if (options_.command == Command::Flash || options_.command == Command::Verify) {
        imagePath_ = QFileInfo(options_.argument).absoluteFilePath();
        // A name that is not valid UTF-8 is opened by its bytes; the jobs
        // read it through the descriptor's name.
        if (QFile::encodeName(QFile::decodeName(options_.argumentBytes)) != options_.argumentBytes) {
            imageFd_ = ::open(options_.argumentBytes.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (imageFd_ >= 0)
                imagePath_ = QStringLiteral("/proc/self/fd/%1").arg(imageFd_);
        }
        const QFileInfo image(imagePath_);
        if (!image.isFile() || !image.isReadable())
            return usage(QStringLiteral("cannot read the image %1").arg(options_.argument));
        // The image every box gets, and the station's check of it: an image
        // that is not the one the station file names is refused before any
        // port is opened.
        quint32 crc = 0;
        qint64 size = 0;
        QString why;
        if (!FileCrc32(imagePath_, &crc, &size, &why))
            return usage(QStringLiteral("cannot read the image %1: %2").arg(options_.argument, why));
        imageSize_ = size;
        imageCrc_ = crc;
        if (options_.imageCrc && *options_.imageCrc != crc)
            return usage(QStringLiteral("the image %1 has CRC-32 %2, the station file %3 expects %4: it is not the "
                                        "station's image")
                             .arg(options_.argument, Crc32Hex(crc), options_.station, Crc32Hex(*options_.imageCrc)));
    }

    // The network settings as the single box takes them; the first box's
    // address as the single box's, the next ones counted from it.
    const SlotNet net = StationNet(options_, stored);
    localAddresses_ = net.localAddresses;
    useNet_ = net.useNet;
    pcIp_ = net.pcIp;
    const QString firstBoxIp = net.firstBoxIp;
    QString error;
    if (PlanBoxes(options_, stored.port, firstBoxIp, &boxes_, &error) != ExitOk)
        return usage(error);

    // Several boxes ask nothing on the terminal: what changes the flash
    // must be answered on the command line.
    if (!options_.yes && !options_.dryRun) {
        if (options_.command == Command::Flash) {
            if (!options_.finalErase)
                return usage(QStringLiteral("flash changes the boxes' flash and several boxes ask nothing on the "
                                            "terminal: give --yes (or --final-erase yes|no)"));
        } else if (Destructive(options_.command)) {
            return usage(QStringLiteral("%1 changes the boxes' flash and several boxes ask nothing on the terminal: "
                                        "give --yes")
                             .arg(options_.commandName));
        }
        if (options_.recoverBadSectors)
            return usage(QStringLiteral("--recover-bad-sectors asks for a confirmation and several boxes ask nothing "
                                        "on the terminal: give --yes"));
    }

    if (useNet_ && !localAddresses_.contains(pcIp_)) {
        const QString text = Translate(64, QStringLiteral("Invalid PC-IP, please select a valid one."));
        TerminalSurfaces surf(options_, streams_);
        surf.complain(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral(" "))
                      + QStringLiteral(" (give --pc-ip with one of this PC's addresses: %1; or --no-net)")
                            .arg(localAddresses_.isEmpty() ? QStringLiteral("none") : localAddresses_.join(u' ')));
        surf.result(ExitUsage, QStringLiteral("refused"), text);
        return ExitUsage;
    }

    // The files this run writes: never a port, the image, the log or each
    // other.
    KeptFiles ports;
    for (const PlannedBox& box : boxes_)
        ports.push_back({box.port, QStringLiteral("the serial port")});
    if (options_.command == Command::Backup || !options_.backupFirst.isEmpty()) {
        QStringList targets;
        for (const PlannedBox& box : boxes_) {
            const QString file = BackupFileFor(backupArgument(), box.slot);
            KeptFiles kept = ports;
            if (!options_.logFile.isEmpty())
                kept.push_back({options_.logFile, QStringLiteral("the log file")});
            if (options_.command == Command::Flash)
                kept.push_back({imagePath_, QStringLiteral("the image")});
            const WriteTarget target = CheckWriteTarget(file, kept);
            if (!target.allowed())
                return usage(QStringLiteral("cannot write the backup of %1: ").arg(box.slot) + target.refusal);
            if (targets.contains(target.path))
                return usage(QStringLiteral("two boxes would write their backup to %1").arg(file));
            targets.append(target.path);
        }
    }
    if (!options_.logFile.isEmpty()) {
        KeptFiles kept = ports;
        if (options_.command == Command::Flash || options_.command == Command::Verify)
            kept.push_back({imagePath_, QStringLiteral("the image")});
        if (options_.command == Command::Backup || !options_.backupFirst.isEmpty())
            for (const PlannedBox& box : boxes_)
                kept.push_back({BackupFileFor(backupArgument(), box.slot), QStringLiteral("the backup file")});
        if (!log_->open(options_.logFile, kept, streams_.err, &error))
            return usage(QStringLiteral("cannot write the log: ") + error);
    }
    return ExitOk;
}

int MultiBoxRun::exec()
{
    const int prepared = prepare();
    if (prepared != ExitOk)
        return prepared;

    QStringList names, ports;
    for (const PlannedBox& box : boxes_) {
        names.append(box.slot);
        ports.append(box.port);
    }
    display_ = std::make_unique<MultiBoxDisplay>(options_, streams_, names);
    display_->setPorts(ports);

    // Box after box, a slot waits for its next box as long as it takes.
    const int timeoutS = options_.timeoutS ? *options_.timeoutS : (streams_.inTty || options_.continuous ? 0 : 120);
    const int jobTimeoutS = options_.jobTimeoutS ? *options_.jobTimeoutS : (streams_.inTty ? 0 : 1800);
    const bool usesImage = options_.command == Command::Flash || options_.command == Command::Verify;
    std::unique_ptr<CliRecorder> recorder;
    if (options_.command != Command::Detect)
        recorder = std::make_unique<CliRecorder>(options_);
    int running = 0;
    QEventLoop loop;
    for (const PlannedBox& box : boxes_) {
        const QString imagePath = usesImage ? imagePath_ : QString();
        const QString backupPath = options_.command == Command::Backup || !options_.backupFirst.isEmpty()
                                       ? BackupFileFor(backupArgument(), box.slot)
                                       : QString();
        BoxOrder order = SlotOrder(options_, boxes_, box, SlotNet{useNet_, pcIp_, localAddresses_, {}},
                                   SlotImage{usesImage ? imagePath_ : QString(), imageSize_, imageCrc_}, timeoutS,
                                   jobTimeoutS);
        lines_.push_back(std::make_unique<BoxLine>(options_, box.slot, imagePath, backupPath, *display_, *log_));
        drives_.push_back(
            std::make_unique<BoxDrive>(options_, std::move(order), *lines_.back(), QStringLiteral("slot ") + box.slot));
        ++running;
    }
    std::vector<int> boxesDone(drives_.size(), 0);
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        BoxDrive& drive = *drives_[i];
        BoxLine& line = *lines_[i];
        const QString slot = line.port();
        drive.takePendingSignal = [this] { signals_->takePending(); };
        drive.recorder = recorder.get();
        if (options_.dryRun) {
            drive.dryRun = [this, &line, slot](const ReadyBox& box, std::optional<FileFacts>* image) {
                return DryRun(options_,
                              DryRunOutput{line.model(), imagePath_,
                                           [this, slot](const QString& t) { display_->note(slot, t); },
                                           [&line](const QString& t) { line.complain(t); }},
                              box, image);
            };
        }
        const auto logResult = [this, slot](const BoxResult& result) {
            const QString who = IdentityText(result.box);
            log_->line(QStringLiteral("[%1] result: %2 %3%4%5")
                           .arg(slot, options_.commandName, result.outcome,
                                result.detail.isEmpty() ? QString()
                                                        : QStringLiteral(": ") + PlainText(result.detail).simplified(),
                                who.isEmpty() ? QString() : QStringLiteral(" (") + who + u')'));
        };
        if (options_.continuous) {
            drive.wantNext = [this, i, &boxesDone](const BoxResult&) {
                ++boxesDone[i];
                return !signals_->interrupted() && (options_.count == 0 || boxesDone[i] < options_.count);
            };
            drive.boxDone = [this, slot, &line, logResult](const BoxResult& result) {
                logResult(result);
                display_->boxResult(slot, result.outcome, result.status, result.detail, result.box, false);
                line.nextBox();
                display_->nextBox(slot);
            };
        }
        drive.start([this, slot, logResult, &running, &loop](const BoxResult& result) {
            if (result.outcome.isEmpty()) {
                display_->slotEnded(slot);
            } else {
                logResult(result);
                display_->boxResult(slot, result.outcome, result.status, result.detail, result.box, true);
            }
            if (--running == 0)
                loop.quit();
        });
    }
    if (running > 0)
        loop.exec();
    drives_.clear();
    lines_.clear();
    QCoreApplication::processEvents(); // the boxes' last posted events
    if (recorder) {
        recorder->close([this](const QString& text) {
            const QByteArray line = (QStringLiteral("zentaro-cli: ") + text + u'\n').toUtf8();
            std::fwrite(line.constData(), 1, std::size_t(line.size()), streams_.err);
        });
    }
    return display_->finish(signals_->interrupted());
}

} // namespace zt::cli

