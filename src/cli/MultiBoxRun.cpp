#include "MultiBoxRun.h"

#include "ChangedOnlyCli.h"
#include "CliRecords.h"
#include "TerminalText.h"

#include "MultiBoxDisplay.h"
#include "common/DebugLog.h"
#include "common/EventPass.h"
#include "LogFile.h"
#include "jobs/SafeFile.h"
#include "loader/BoxInfo.h"
#include "locale/mylocales.h"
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
#include <QSocketNotifier>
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
    std::map<QString, QString> partial_;
};

// What one box needs besides its session, all of it copied before its
// thread starts.
struct BoxOrder {
    PlannedBox box;
    SessionSettings settings;
    KeptFiles keptFiles;
    QString imagePath;   // what the open dialog answers (flash)
    QString backupPath;  // what the save dialog answers (backup)
    int timeoutS = 0;    // for the box to become ready; 0: no limit
    int jobTimeoutS = 0; // 0: no limit
};

// One box's run on its own thread: its session and its front end live
// there from the start of run() to its end.
class BoxWorker : public QObject, public SessionFrontEnd {
    Q_OBJECT
public:
    BoxWorker(const CliOptions& options, BoxOrder order, MultiBoxDisplay& display, RunLog& log, CliRecorder* recorder)
        : options_(options), order_(std::move(order)), display_(display), log_(log), recorder_(recorder)
    {
    }

    const QString& port() const { return order_.box.port; }

public slots:
    void run();
    // SIGINT or SIGTERM: as a press of Connect.
    void abort(const QString& signalName);

signals:
    void finished();

private:
    struct Result {
        QString outcome;
        int status = ExitOk;
        QString detail;
    };
    Result drive();
    Result runJob();
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);
    void changed()
    {
        if (wake_)
            wake_();
    }
    bool portLost() const { return session_->connected() && !session_->comPort().Connected(); }
    QString mode() const;
    Result aborted() const { return {QStringLiteral("aborted"), ExitAborted, QStringLiteral("interrupted by ") + signal_}; }

    // ---- SessionFrontEnd ----
    void logAppend(const QString& text) override
    {
        display_.logText(port(), text);
        log_.write(port(), text);
    }
    void logCleared() override {}
    void statusChanged(const QString&) override {}
    void progressChanged(int, int, int) override {}
    void figuresChanged(const QString&) override {}
    void boxTypeChanged(const QString&) override {}
    void progress(int position, int maximum, const QString& text, const QString& figures) override;
    void repaint() override {}
    void commandsChanged(bool) override { changed(); }
    void flashCommandChanged(bool) override {}
    void message(MsgType type, const QString& text) override
    {
        if (type == MsgType::Error)
            lastError_ = PlainText(text);
        display_.message(port(), QString::fromLatin1(KindName(type)), text);
        changed();
    }
    MsgResult ask(MsgType type, const QString& text) override;
    // An image that looks wrong for the box: flashed only with --force-image.
    bool imageDoubted(const QString& question, const QStringList&) override
    {
        display_.message(port(), QString::fromLatin1(KindName(MsgType::Warning)), question,
                         options_.forceImage ? QStringLiteral("yes") : QStringLiteral("no"));
        return options_.forceImage;
    }
    QString openFile(const TFileDialog&) override { return order_.imagePath; }
    QString saveFile(const TFileDialog&) override { return order_.backupPath; }
    void processMessages() override { QCoreApplication::processEvents(); }
    bool processPendingMessages() override { return RunPendingEventsOnce(); }
    void boxReady(const QString& model, bool networked) override
    {
        const bool again = ready_ && model == model_;
        ready_ = true;
        model_ = model;
        networked_ = networked;
        if (!again)
            display_.boxReady(port(), model, mode(), networked);
        changed();
    }
    void attachFailed(const QString& reason) override
    {
        attachFailure_ = reason;
        changed();
    }
    void jobStarted(const QString& name) override { display_.jobStarted(port(), name); }
    void imageChecked(const QString& name, qint64 size, const QString& kind, quint32 value) override
    {
        display_.imageChecked(port(), name, size, kind, value);
    }
    void flashLeftChanged(const QString&) override { display_.flashChanged(port()); }
    void jobFinished(const QString&, JobOutcome outcome, const QString& detail) override
    {
        jobFinished_ = true;
        outcome_ = outcome;
        detail_ = detail;
        changed();
    }
    // The loader upload's abort ("Aborted by User, Exiting") ends this
    // box's session only.
    void ended() override
    {
        ended_ = true;
        changed();
    }

    const CliOptions& options_;
    const BoxOrder order_;
    MultiBoxDisplay& display_;
    RunLog& log_;
    CliRecorder* recorder_;
    QDateTime reachedAt_; // the port to the box was opened
    BoxSession* session_ = nullptr;
    std::function<void()> wake_;

    bool abortRequested_ = false;
    QString signal_;
    bool jobTimedOut_ = false;
    bool ready_ = false;
    QString model_;
    bool networked_ = false;
    QString attachFailure_;
    QString lastError_;
    bool unanswered_ = false;
    bool jobFinished_ = false;
    JobOutcome outcome_ = JobOutcome::Cancelled;
    QString detail_;
    bool ended_ = false;
    // What was last posted to the display.
    QString shownStep_, shownRate_;
    int shownPercent_ = -1;
    int shownMaximum_ = -1;
};

void BoxWorker::run()
{
    // The level and the log belong to this thread.
    DebugLevel = options_.debugLevel;
    SessionOptions sessionOptions;
    sessionOptions.keptFiles = order_.keptFiles;
    sessionOptions.sharedUdp = true;
    sessionOptions.loaders = options_.loaders;
    auto session = std::make_unique<BoxSession>(*this, sessionOptions);
    session_ = session.get();
    session->open();
    session->settings() = order_.settings;

    const Result result = drive();
    if (recorder_)
        recorder_->keep(*session, reachedAt_, result.status, result.outcome, result.detail,
                        [this](const QString& text) { logAppend(QStringLiteral("zentaro-cli: ") + text + QStringLiteral("\r\n")); });

    if (session->connected())
        session->Disconnect();
    session->close();
    session.reset();
    session_ = nullptr;
    log_.line(QStringLiteral("[%1] result: %2 %3%4")
                  .arg(port(), options_.commandName, result.outcome,
                       result.detail.isEmpty() ? QString() : QStringLiteral(": ") + PlainText(result.detail).simplified()));
    display_.result(port(), result.outcome, result.status, result.detail);
    emit finished();
}

void BoxWorker::abort(const QString& signalName)
{
    if (abortRequested_)
        return;
    abortRequested_ = true;
    signal_ = signalName;
    if (session_)
        session_->setAbortCause(signalName);
    if (session_ && session_->connected())
        session_->Disconnect();
    changed();
}

BoxWorker::Result BoxWorker::drive()
{
    BoxSession& s = *session_;
    QCoreApplication::processEvents(); // an abort that came during the start
    if (abortRequested_)
        return aborted();
    s.Connect();
    if (abortRequested_)
        return aborted();
    if (!s.connected())
        return {QStringLiteral("not-ready"), ExitNotReady,
                lastError_.isEmpty() ? Translate(48, QStringLiteral("Unable to open COM-Port, Aborting")) : lastError_};
    reachedAt_ = QDateTime::currentDateTimeUtc();

    const int timeoutS = order_.timeoutS;
    const bool inTime = waitUntil(
        [&] { return ready_ || !s.connected() || ended_ || portLost() || !attachFailure_.isEmpty(); }, timeoutS * 1000);
    QCoreApplication::processEvents(); // an abort posted while the box became ready
    if (abortRequested_)
        return aborted();
    if (!attachFailure_.isEmpty() && !ready_)
        return {QStringLiteral("not-ready"), ExitNotReady, attachFailure_};
    if (!inTime)
        return {QStringLiteral("not-ready"), ExitNotReady,
                QStringLiteral("no box became ready within %1 s").arg(timeoutS)};
    if (portLost())
        return {QStringLiteral("not-ready"), ExitNotReady,
                QStringLiteral("the serial port %1 was lost").arg(s.comPort().Port)};
    if (!ready_ || !s.connected())
        return {QStringLiteral("not-ready"), ExitNotReady,
                lastError_.isEmpty() ? QStringLiteral("the connection ended before the box was ready") : lastError_};

    if (options_.command == Command::Detect)
        return {QStringLiteral("succeeded"), ExitOk, QString()};
    const std::optional<zt::Command> needed = [&]() -> std::optional<zt::Command> {
        switch (options_.command) {
        case Command::Restore2ndStage:
            return zt::Command::SecondStage;
        case Command::Backup:
            return zt::Command::Backup;
        case Command::Erase:
            return zt::Command::Erase;
        case Command::Ping:
            return zt::Command::Ping;
        default:
            return std::nullopt;
        }
    }();
    if (needed && !s.offers(*needed))
        return {QStringLiteral("not-offered"), ExitNotOffered,
                QStringLiteral("the %1 does not offer %2").arg(model_, options_.commandName)};
    // Refused before anything is sent that changes the box.
    if (!options_.backupFirst.isEmpty() && !s.offers(zt::Command::Backup))
        return {QStringLiteral("not-offered"), ExitNotOffered,
                QStringLiteral("the %1 does not offer backup (--backup-first)").arg(model_)};
    QString why;
    if (!ChangedOnlyApplies(options_, s, model_, &why))
        return {QStringLiteral("not-offered"), ExitNotOffered, why};
    return runJob();
}

BoxWorker::Result BoxWorker::runJob()
{
    BoxSession& s = *session_;
    // Nobody may be there to press Connect: after --job-timeout this box's
    // job is aborted as Connect aborts it; the others go on.
    const int jobTimeoutS = order_.jobTimeoutS;
    QTimer jobTimer;
    jobTimer.setSingleShot(true);
    connect(&jobTimer, &QTimer::timeout, this, [&] {
        if (!s.jobRunning() || abortRequested_)
            return;
        jobTimedOut_ = true;
        logAppend(QStringLiteral("zentaro-cli: the job has not ended within %1 s: aborting\r\n").arg(jobTimeoutS));
        s.setAbortCause(QStringLiteral("a time-out (--job-timeout %1 s)").arg(jobTimeoutS));
        if (s.connected())
            s.Disconnect();
    });
    if (jobTimeoutS > 0)
        jobTimer.start(std::chrono::seconds(jobTimeoutS));

    JobOutcome outcome = JobOutcome::Cancelled;
    switch (options_.command) {
    case Command::Flash:
        outcome = s.flash();
        break;
    case Command::Restore2ndStage:
        outcome = s.flashSecondStage();
        break;
    case Command::Backup:
        outcome = s.backup();
        break;
    case Command::Erase:
        outcome = s.erase();
        break;
    case Command::Ping:
        outcome = s.ping();
        break;
    default:
        break;
    }
    jobTimer.stop();
    // An abort that came while the job's last step ran is taken now.
    QCoreApplication::processEvents();

    const QString detail = jobFinished_ && !detail_.isEmpty() ? detail_ : lastError_;
    if (abortRequested_)
        return aborted();
    if (jobTimedOut_)
        return {QStringLiteral("failed"), ExitJobFailed,
                QStringLiteral("the job did not end within %1 s (--job-timeout) and was aborted").arg(jobTimeoutS)};
    // The adapter was pulled during the job: with several boxes that is
    // this box's job failing, not a box that never became ready.
    if (outcome != JobOutcome::Succeeded && s.comPort().Lost())
        return {QStringLiteral("failed"), ExitJobFailed,
                detail.isEmpty() ? QStringLiteral("the serial port %1 was lost").arg(s.comPort().Port) : detail};
    const QString notConfirmed = unanswered_ ? QStringLiteral("not confirmed (no terminal to ask on: give --yes)")
                                             : QStringLiteral("not confirmed");
    switch (outcome) {
    case JobOutcome::Succeeded:
        return {QStringLiteral("succeeded"), ExitOk, QString()};
    case JobOutcome::Failed:
    case JobOutcome::Aborted:
        return {QStringLiteral("failed"), ExitJobFailed, detail};
    case JobOutcome::Cancelled:
        if (ended_ && !lastError_.isEmpty())
            return {QStringLiteral("failed"), ExitJobFailed, lastError_};
        return {QStringLiteral("cancelled"), ExitJobFailed, notConfirmed};
    }
    return {QStringLiteral("failed"), ExitJobFailed, detail};
}

bool BoxWorker::waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    if (done() || abortRequested_)
        return true;
    QEventLoop loop;
    QTimer timer;
    bool timedOut = false;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    if (timeoutMs > 0)
        timer.start(timeoutMs);
    // The port's loss shows in no event of the session: look now and then.
    QTimer look;
    const auto check = [&] {
        if (done() || abortRequested_)
            loop.quit();
    };
    connect(&look, &QTimer::timeout, &loop, check);
    look.start(100);
    wake_ = check;
    loop.exec();
    wake_ = {};
    return !timedOut || done();
}

QString BoxWorker::mode() const
{
    const bool http = session_ && session_->boxInfo().QX_HTTPFLASH != 0;
    if (http)
        return networked_ ? QStringLiteral("http-network") : QStringLiteral("http-serial");
    return networked_ ? QStringLiteral("network") : QStringLiteral("serial");
}

void BoxWorker::progress(int position, int maximum, const QString& text, const QString& figures)
{
    // Only what the display can show differently crosses to its thread.
    if (!text.isEmpty() && text != shownStep_) {
        shownStep_ = text;
        display_.step(port(), text);
    }
    const int percent = maximum > 0 ? int(qint64(position) * 100 / maximum) : 0;
    if (percent == shownPercent_ && maximum == shownMaximum_ && figures == shownRate_)
        return;
    shownPercent_ = percent;
    shownMaximum_ = maximum;
    shownRate_ = figures;
    display_.progress(port(), position, maximum, figures);
}

// As the single box answers without a terminal: --final-erase for message
// 63, --yes for every other question, else No.
MsgResult BoxWorker::ask(MsgType type, const QString& text)
{
    const QString finalErase = Translate(63, QStringLiteral("Perform a flash-erase during the process?"));
    std::optional<bool> given;
    if (text == finalErase && options_.finalErase)
        given = options_.finalErase;
    else if (options_.yes)
        given = true;
    if (!given) {
        unanswered_ = true;
        display_.message(port(), QString::fromLatin1(KindName(type)), text, QStringLiteral("no"));
        logAppend(QStringLiteral("zentaro-cli: no terminal to ask on, answered No; give --yes%1 to answer Yes\r\n")
                      .arg(text == finalErase ? QStringLiteral(" or --final-erase") : QString()));
        return MsgResult::No;
    }
    display_.message(port(), QString::fromLatin1(KindName(type)), text,
                     *given ? QStringLiteral("yes") : QStringLiteral("no"));
    return *given ? MsgResult::Yes : MsgResult::No;
}

// ---------------------------------------------------------------------------
// The run

MultiBoxRun::MultiBoxRun(const CliOptions& options, TerminalStreams streams, int interruptFd)
    : options_(options), streams_(streams), interruptFd_(interruptFd), log_(std::make_unique<RunLog>())
{
    if (interruptFd_ >= 0) {
        interruptNotifier_ = new QSocketNotifier(interruptFd_, QSocketNotifier::Read, this);
        connect(interruptNotifier_, &QSocketNotifier::activated, this, [this] { interrupted(); });
    }
}

MultiBoxRun::~MultiBoxRun()
{
    display_.reset();
    if (imageFd_ >= 0)
        ::close(imageFd_);
}

QString MultiBoxRun::BackupFileFor(const QString& file, const QString& port)
{
    const QFileInfo info(file);
    const QString name = QFileInfo(port).fileName();
    const QString suffix = info.completeSuffix();
    const QString base = suffix.isEmpty() ? info.fileName() : info.fileName().left(info.fileName().size() - suffix.size() - 1);
    const QString renamed = base + u'-' + name + (suffix.isEmpty() ? QString() : u'.' + suffix);
    return QDir(info.absolutePath()).filePath(renamed);
}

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

    if (options_.command == Command::Flash) {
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
    }

    // The network settings as the single box takes them; the first box's
    // address as the single box's, the next ones counted from it.
    localAddresses_ = LocalAddressesFor(LocalIPv4Addresses());
    useNet_ = options_.useNet ? *options_.useNet : stored.useNet == QLatin1String("True");
    pcIp_ = stored.pcIp;
    QString firstBoxIp = stored.boxIp.isEmpty() ? QString::fromLatin1(DefaultBoxIpText) : stored.boxIp;
    if (pcIp_.isEmpty() && !localAddresses_.isEmpty()) {
        pcIp_ = localAddresses_.first();
        if (!ProposedBoxAddress(pcIp_).isEmpty())
            firstBoxIp = ProposedBoxAddress(pcIp_);
    }
    if (options_.pcIp) {
        pcIp_ = *options_.pcIp;
        if (localAddresses_.contains(pcIp_) && !ProposedBoxAddress(pcIp_).isEmpty())
            firstBoxIp = ProposedBoxAddress(pcIp_);
    }
    QString error;
    if (PlanBoxes(options_, stored.port, firstBoxIp, &boxes_, &error) != ExitOk)
        return usage(error);

    // Several boxes ask nothing on the terminal: what changes the flash
    // must be answered on the command line.
    if (!options_.yes) {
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
            const QString file = BackupFileFor(backupArgument(), box.port);
            KeptFiles kept = ports;
            if (!options_.logFile.isEmpty())
                kept.push_back({options_.logFile, QStringLiteral("the log file")});
            if (options_.command == Command::Flash)
                kept.push_back({imagePath_, QStringLiteral("the image")});
            const WriteTarget target = CheckWriteTarget(file, kept);
            if (!target.allowed())
                return usage(QStringLiteral("cannot write the backup of %1: ").arg(box.port) + target.refusal);
            if (targets.contains(target.path))
                return usage(QStringLiteral("two boxes would write their backup to %1").arg(file));
            targets.append(target.path);
        }
    }
    if (!options_.logFile.isEmpty()) {
        KeptFiles kept = ports;
        if (options_.command == Command::Flash)
            kept.push_back({imagePath_, QStringLiteral("the image")});
        if (options_.command == Command::Backup || !options_.backupFirst.isEmpty())
            for (const PlannedBox& box : boxes_)
                kept.push_back({BackupFileFor(backupArgument(), box.port), QStringLiteral("the backup file")});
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

    QStringList ports;
    for (const PlannedBox& box : boxes_)
        ports.append(box.port);
    display_ = std::make_unique<MultiBoxDisplay>(options_, streams_, ports);

    const int timeoutS = options_.timeoutS ? *options_.timeoutS : (streams_.inTty ? 0 : 120);
    const int jobTimeoutS = options_.jobTimeoutS ? *options_.jobTimeoutS : (streams_.inTty ? 0 : 1800);
    std::unique_ptr<CliRecorder> recorder;
    if (options_.command != Command::Detect)
        recorder = std::make_unique<CliRecorder>(options_);
    std::vector<QThread*> threads;
    int running = 0;
    QEventLoop loop;
    for (const PlannedBox& box : boxes_) {
        BoxOrder order;
        order.box = box;
        order.settings.port = box.port;
        order.settings.useNet = useNet_;
        order.settings.pcIp = pcIp_;
        order.settings.boxIp = box.boxIp;
        order.settings.recoverBadSectors = options_.recoverBadSectors;
        order.settings.changedOnly = options_.changedOnly;
        order.settings.localAddresses = localAddresses_;
        for (const PlannedBox& other : boxes_)
            if (other.port != box.port)
                order.keptFiles.push_back({other.port, QStringLiteral("the serial port")});
        if (!options_.logFile.isEmpty())
            order.keptFiles.push_back({options_.logFile, QStringLiteral("the log file")});
        if (options_.command == Command::Flash)
            order.imagePath = imagePath_;
        if (options_.command == Command::Backup || !options_.backupFirst.isEmpty())
            order.backupPath = BackupFileFor(backupArgument(), box.port);
        if (!options_.backupFirst.isEmpty()) {
            order.settings.backupFirst = true;
            order.keptFiles.push_back({imagePath_, QStringLiteral("the image")});
        }
        order.timeoutS = timeoutS;
        order.jobTimeoutS = jobTimeoutS;

        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("box ") + box.port);
        auto* worker = new BoxWorker(options_, std::move(order), *display_, *log_, recorder.get());
        worker->moveToThread(thread);
        connect(worker, &BoxWorker::finished, this, [&] {
            if (--running == 0)
                loop.quit();
        });
        workers_.push_back(worker);
        threads.push_back(thread);
        ++running;
    }
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        threads[i]->start();
        QMetaObject::invokeMethod(workers_[i], &BoxWorker::run, Qt::QueuedConnection);
    }
    if (running > 0)
        loop.exec();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        threads[i]->quit();
        threads[i]->wait();
        delete workers_[i];
        delete threads[i];
    }
    workers_.clear();
    QCoreApplication::processEvents(); // the boxes' last posted events
    if (recorder) {
        recorder->close([this](const QString& text) {
            const QByteArray line = (QStringLiteral("zentaro-cli: ") + text + u'\n').toUtf8();
            std::fwrite(line.constData(), 1, std::size_t(line.size()), streams_.err);
        });
    }
    return display_->finish(interrupted_);
}

// SIGINT or SIGTERM: every box as a press of its Connect.  A second signal
// ends the program at once.
void MultiBoxRun::interrupted()
{
    char bytes[16];
    int signal = 0;
    for (ssize_t n; (n = ::read(interruptFd_, bytes, sizeof bytes)) > 0;)
        signal = bytes[n - 1];
    if (interrupted_ || signal == 0)
        return;
    interrupted_ = true;
    signalName_ = signal == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT");
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const QByteArray line = QStringLiteral("zentaro-cli: %1: aborting\n").arg(signalName_).toUtf8();
    std::fwrite(line.constData(), 1, std::size_t(line.size()), streams_.err);
    std::fflush(streams_.err);
    log_->line(QString::fromUtf8(line).trimmed());
    for (BoxWorker* worker : workers_) {
        const QString name = signalName_;
        QMetaObject::invokeMethod(worker, [worker, name] { worker->abort(name); }, Qt::QueuedConnection);
    }
}

} // namespace zt::cli

#include "MultiBoxRun.moc"
