#include "CliRun.h"

#include "app/Form1.h"
#include "locale/mylocales.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>
#include <QSocketNotifier>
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

const char* SignalName(int signal)
{
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "a signal";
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
    if (g_signalPipe[0] >= 0) {
        interruptNotifier_ = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
        connect(interruptNotifier_, &QSocketNotifier::activated, this, [this] { interrupted(); });
    }
}

CliRun::~CliRun()
{
    surf_.onChange = {};
    form_.reset();
    if (imageFd_ >= 0)
        ::close(imageFd_);
}

int CliRun::finish(int status, const QString& outcome, const QString& detail)
{
    QJsonObject extra;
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
    const int prepared = prepare();
    if (prepared != ExitOk)
        return prepared;
    return connectAndRun();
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

    if (options_.command == Command::Flash) {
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
    // Nobody can confirm a job that changes the flash.
    if (!streams_.inTty && !options_.yes) {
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
        if (options_.command == Command::Flash)
            forLog.push_back({options_.argument, QStringLiteral("the image")});
        if (options_.command == Command::Backup)
            forLog.push_back({options_.argument, QStringLiteral("the backup file")});
        QString why;
        if (!surf_.openLog(options_.logFile, forLog, &why))
            return usage(QStringLiteral("cannot write the log: ") + why);
    }

    // The window's settings give the defaults (the port read above); they
    // are only read, never written.
    TForm1Options formOptions;
    formOptions.debugLevel = options_.debugLevel;
    // A stored port the system does not list (a pseudo-terminal, a network
    // serial bridge) is still the one the user chose.
    if (!port.isEmpty())
        formOptions.extraPorts = {port};
    // The backup's last look before it writes keeps off the log as well.
    if (!options_.logFile.isEmpty())
        formOptions.keptFiles.push_back({options_.logFile, QStringLiteral("the log file")});
    form_ = std::make_unique<TForm1>(surf_, formOptions);
    surf_.attach(form_.get());
    TForm1& f = *form_;
    f.FormCreate();
    if (f.Terminated || f.Tag == -99)
        return finish(ExitNotReady, QStringLiteral("failed"), QStringLiteral("no serial ports"));

    if (options_.language) {
        void (TForm1::*const handlers[])() = {&TForm1::English1Click, &TForm1::German1Click,
                                              &TForm1::Norwegian1Click, &TForm1::Turkish1Click,
                                              &TForm1::Spanish1Click, &TForm1::Portugese1Click};
        f.Invoke([&] { (f.*handlers[*options_.language])(); });
    }
    if (options_.useNet)
        f.CB_UseNet.checked = *options_.useNet;
    if (options_.pcIp) {
        f.PcIP.text = *options_.pcIp;
        const int index = f.CBox_IPs.indexOf(*options_.pcIp);
        if (index >= 0) {
            f.CBox_IPs.itemIndex = index;
            // As when the address is picked in the window: the box's
            // address is proposed from it, unless given.
            if (!options_.boxIp)
                f.Invoke([&] { f.CBox_IPsSelect(); });
        }
    }
    if (options_.boxIp)
        f.BoxIP.text = *options_.boxIp;
    f.Invoke([&] { f.Cb_UseNetClick(); });

    if (f.ComComboBox1.text().isEmpty())
        return usage(QStringLiteral("no serial port chosen: give --port PATH (zentaro-cli ports lists them)"));
    if (f.CB_UseNet.checked && f.CBox_IPs.indexOf(f.PcIP.text) < 0) {
        const QString text = Translate(64, QStringLiteral("Invalid PC-IP, please select a valid one."));
        surf_.complain(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral(" ")) + QStringLiteral(" (give --pc-ip with one of this PC's addresses: %1; or --no-net)")
                                               .arg(f.CBox_IPs.items.isEmpty() ? QStringLiteral("none")
                                                                               : f.CBox_IPs.items.join(u' ')));
        return finish(ExitUsage, QStringLiteral("refused"), text);
    }
    if (options_.recoverBadSectors) {
        f.Invoke([&] { f.QXRecoverbadsectorsClick(); });
        // Ctrl-C at the question answers it No; the run ends as aborted.
        QCoreApplication::processEvents();
        if (interrupted_)
            return finish(ExitAborted, QStringLiteral("aborted"), QStringLiteral("interrupted by ") + signalName_);
        if (!f.RecoverBadSectors)
            return finish(ExitJobFailed, QStringLiteral("cancelled"), QStringLiteral("recovery of bad sectors not confirmed"));
    }
    return ExitOk;
}

int CliRun::connectAndRun()
{
    TForm1& f = *form_;
    QCoreApplication::processEvents(); // a signal that came during the start
    if (interrupted_)
        return finish(ExitAborted, QStringLiteral("aborted"), QStringLiteral("interrupted by ") + signalName_);
    f.Invoke([&] { f.Bt_StartStopClick(); });
    // Ctrl-C during Connect's own pump has already disconnected: that is the
    // user's abort, not a port that could not be opened.
    if (interrupted_) {
        disconnect();
        return finish(ExitAborted, QStringLiteral("aborted"), QStringLiteral("interrupted by ") + signalName_);
    }
    if (!f.connected())
        return finish(ExitNotReady, QStringLiteral("not-ready"),
                      Translate(48, QStringLiteral("Unable to open COM-Port, Aborting")));

    const int timeoutS = options_.timeoutS ? *options_.timeoutS : (streams_.inTty ? 0 : 120);
    // The port going away (the adapter pulled) ends the wait too: the
    // window leaves that to its user, nobody here would press Disconnect.
    const auto portLost = [&] { return f.connected() && !f.session().comPort().Connected(); };
    // So does an attach that cannot bind its UDP port: the window's user
    // reads the reason and frees the port; here nothing would change.
    const auto attachFailed = [&] { return !surf_.attachFailure().isEmpty(); };
    const bool inTime = waitUntil(
        [&] { return surf_.ready() || !f.connected() || f.Terminated || portLost() || attachFailed(); },
        timeoutS * 1000);
    if (interrupted_) {
        disconnect();
        return finish(ExitAborted, QStringLiteral("aborted"), QStringLiteral("interrupted by ") + signalName_);
    }
    if (attachFailed() && !surf_.ready()) {
        disconnect();
        surf_.complain(surf_.attachFailure());
        return finish(ExitNotReady, QStringLiteral("not-ready"), surf_.attachFailure());
    }
    if (!inTime) {
        disconnect();
        const QString text = QStringLiteral("no box became ready within %1 s").arg(timeoutS);
        surf_.complain(text);
        return finish(ExitNotReady, QStringLiteral("not-ready"), text);
    }
    if (portLost()) {
        disconnect();
        const QString text = QStringLiteral("the serial port %1 was lost").arg(f.session().comPort().Port);
        surf_.complain(text);
        return finish(ExitNotReady, QStringLiteral("not-ready"), text);
    }
    if (!surf_.ready() || !f.connected()) {
        disconnect();
        return finish(ExitNotReady, QStringLiteral("not-ready"),
                      surf_.lastError().isEmpty() ? QStringLiteral("the connection ended before the box was ready")
                                                  : surf_.lastError());
    }

    if (options_.command == Command::Detect) {
        disconnect();
        return finish(ExitOk, QStringLiteral("succeeded"), QString());
    }
    QString why;
    if (!offered(&why)) {
        surf_.complain(why);
        disconnect();
        return finish(ExitNotOffered, QStringLiteral("not-offered"), why);
    }
    const int status = runJob();
    disconnect();
    return status;
}

// The window's button of the command's job.
const TButton* CliRun::button() const
{
    const TForm1& f = *form_;
    switch (options_.command) {
    case Command::Flash:
        return &f.Bt_Flash;
    case Command::Restore2ndStage:
        return &f.Bt_Flash2ndStage;
    case Command::Backup:
        return &f.Bt_Backup;
    case Command::Erase:
        return &f.Bt_FlashErase;
    case Command::Ping:
        return &f.Bt_Ping;
    default:
        return nullptr;
    }
}

bool CliRun::offered(QString* why) const
{
    const TButton* button = this->button();
    if (button && !button->visible) {
        *why = QStringLiteral("the %1 does not offer %2").arg(surf_.model(), options_.commandName);
        return false;
    }
    return true;
}

int CliRun::runJob()
{
    TForm1& f = *form_;
    const TButton* button = this->button();
    if (!button || !button->enabled)
        return finish(ExitJobFailed, QStringLiteral("failed"),
                      QStringLiteral("%1 is not possible now (the button is disabled)").arg(options_.commandName));

    // Nobody may be there to press Connect: after --job-timeout the job is
    // aborted as Connect aborts it.  The job's waits let timers run.
    const int jobTimeoutS = options_.jobTimeoutS ? *options_.jobTimeoutS : (streams_.inTty ? 0 : 1800);
    QTimer jobTimer;
    jobTimer.setSingleShot(true);
    connect(&jobTimer, &QTimer::timeout, this, [&] {
        if (!form_->jobRunning() || interrupted_)
            return;
        jobTimedOut_ = true;
        surf_.complain(QStringLiteral("the job has not ended within %1 s: aborting").arg(jobTimeoutS));
        if (form_->connected())
            form_->Invoke([this] { form_->Bt_StartStopClick(); });
    });
    if (jobTimeoutS > 0)
        jobTimer.start(std::chrono::seconds(jobTimeoutS));

    switch (options_.command) {
    case Command::Flash:
        f.Invoke([&] { f.Bt_FlashClick(); });
        break;
    case Command::Restore2ndStage:
        f.Invoke([&] { f.Bt_Flash2ndClick(); });
        break;
    case Command::Backup:
        f.Invoke([&] { f.Bt_BackupClick(); });
        break;
    case Command::Erase:
        f.Invoke([&] { f.Bt_FlashEraseClick(); });
        break;
    case Command::Ping:
        f.Invoke([&] { f.ButtonPingClick(); });
        break;
    default:
        break;
    }
    jobTimer.stop();
    // A signal that came while the job's last step ran is taken now.
    QCoreApplication::processEvents();

    if (interrupted_)
        return finish(ExitAborted, QStringLiteral("aborted"), QStringLiteral("interrupted by ") + signalName_);
    // The adapter was pulled during the job: the box is out of reach, as
    // when the port goes away while waiting for it.
    if (surf_.jobFinishedSeen() && surf_.outcome() != JobOutcome::Succeeded && f.session().comPort().Lost()) {
        const QString text = surf_.detail().isEmpty()
            ? QStringLiteral("the serial port %1 was lost").arg(f.session().comPort().Port)
            : surf_.detail();
        return finish(ExitNotReady, QStringLiteral("failed"), text);
    }
    if (jobTimedOut_)
        return finish(ExitJobFailed, QStringLiteral("failed"),
                      QStringLiteral("the job did not end within %1 s (--job-timeout) and was aborted").arg(jobTimeoutS));
    if (!surf_.jobFinishedSeen())
        return finish(ExitJobFailed, QStringLiteral("cancelled"),
                      surf_.unansweredQuestion() ? QStringLiteral("not confirmed (no terminal to ask on: give --yes)")
                                                 : QStringLiteral("not confirmed"));
    switch (surf_.outcome()) {
    case JobOutcome::Succeeded:
        return finish(ExitOk, QStringLiteral("succeeded"), QString());
    case JobOutcome::Failed:
        return finish(ExitJobFailed, QStringLiteral("failed"), surf_.detail());
    case JobOutcome::Aborted:
        return finish(ExitJobFailed, QStringLiteral("failed"), surf_.detail());
    case JobOutcome::Cancelled:
        return finish(ExitJobFailed, QStringLiteral("cancelled"),
                      surf_.unansweredQuestion() ? QStringLiteral("not confirmed (no terminal to ask on: give --yes)")
                                                 : QStringLiteral("not confirmed"));
    }
    return ExitJobFailed;
}

bool CliRun::waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    if (done() || interrupted_)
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
    const auto check = [&] {
        if (done() || interrupted_)
            loop.quit();
    };
    surf_.onChange = check;
    wake_ = check;
    loop.exec();
    surf_.onChange = {};
    wake_ = {};
    return !timedOut || done();
}

// SIGINT or SIGTERM: the Connect button, as the window's user would press
// it.  A second signal ends the program at once.
void CliRun::interrupted()
{
    char bytes[16];
    int signal = 0;
    for (ssize_t n; (n = ::read(g_signalPipe[0], bytes, sizeof bytes)) > 0;)
        signal = bytes[n - 1];
    if (interrupted_ || signal == 0)
        return;
    interrupted_ = true;
    signalName_ = QString::fromLatin1(SignalName(signal));
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    surf_.complain(QStringLiteral("%1: aborting").arg(signalName_));
    if (form_ && form_->connected())
        form_->Invoke([this] { form_->Bt_StartStopClick(); });
    if (wake_)
        wake_();
}

void CliRun::disconnect()
{
    if (form_ && form_->connected())
        form_->Invoke([this] { form_->Bt_StartStopClick(); });
}

} // namespace zt::cli
