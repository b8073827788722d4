// The session's objects, its start and end, and the small routines the
// console, the protocol and the jobs share.
#include "session/BoxSession.h"

#include "SerialConsole.h"
#include "SleepInhibitor.h"
#include "common/AutoResetEvent.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "common/SysCallCount.h"
#include "loader/BoxInfo.h"
#include "loader/LoaderSet.h"
#include "locale/Catalogue.h"
#include "net/Ipv4Address.h"
#include "net/TcpClient.h"
#include "net/UdpSocket.h"
#include "net/Ping.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"
#include "session/RunningJob.h"
#include "session/SessionProtocol.h"

#include <algorithm>

namespace zt {

namespace {

// Counts an event pass for as long as it runs.
struct PumpDepth {
    explicit PumpDepth(int& depth) : depth_(depth) { ++depth_; }
    ~PumpDepth() { --depth_; }
    int& depth_;
};

} // namespace

QString ProposedBoxAddress(const QString& pcIp)
{
    const std::optional<Ipv4Address> pc = Ipv4Address::FromDottedQuad(pcIp);
    if (!pc)
        return QString();
    int m = pc->octet(3) + 10;
    if (m > 255)
        m = 11;
    return pcIp.left(pcIp.lastIndexOf(u'.') + 1) + QString::number(m);
}

QStringList LocalAddressesFor(const QStringList& addresses)
{
    QStringList list;
    for (const QString& a : addresses) {
        if (a != QLatin1String("127.0.0.1"))
            list.append(a);
    }
    return list;
}

QString RecoverBadSectorsQuestion()
{
    return Translate(
        88, QStringLiteral("This option applies to qx150pvr, qx110+, qx230 ,qx310 and qx320 ONLY and has absolutely NO "
                           "effect on other models!\r\n\r\nPlease use this option only if the support at Quastel "
                           "told you so.\r\n\r\nDo you really want to recover bad sectors?"));
}

BoxSession::BoxSession(SessionFrontEnd& frontEnd, SessionOptions options)
    : fe_(frontEnd), options_(std::move(options)), comPort_(std::make_unique<ComPort>()),
      tcp_(std::make_unique<TcpClient>()), boxInfo_(std::make_unique<TBoxInfo>()), qx_(std::make_unique<qx_context>()),
      link_(std::make_unique<SessionLink>(*this)), view_(std::make_unique<SessionView>(*this))
{
    ClearBoxInfo(*boxInfo_);
    if (!options_.loaders)
        options_.loaders = LoaderSet::BuiltIn();
    if (!options_.prepareLoader) {
        options_.prepareLoader = [loaders = options_.loaders](TBoxInfo& info, const QString& model,
                                                              const QString& boxIpText, bool recoverBadSectors,
                                                              QString& openFilter, QString& saveFilter,
                                                              const QString& recoveryLogText) {
            zt::GetLoader(*loaders, info, model, boxIpText, recoverBadSectors, openFilter, saveFilter,
                          recoveryLogText);
        };
    }
    qx_->link = link_.get();
    qx_->view = view_.get();
    console_ = std::make_unique<SerialConsole>(*this, *comPort_, *qx_, *boxInfo_, options_.loaderAnswerHintMs);
    sleepInhibitor_ = std::make_unique<SleepInhibitor>(options_.sleepLockCallTimeoutMs);

    imageDialog_.title = QStringLiteral("Select Image to flash");
    imageDialog_.filter = QStringLiteral("Sylvaran Images|*.img|Sylvaran NAND-Images|*.nfi");
    imageDialog_.mustExist = true;
    imageDialog_.role = DialogRole::Image;
    backupDialog_.overwritePrompt = true;
    backupDialog_.role = DialogRole::Backup;

    comPort_->setObjectName(QStringLiteral("ComPort"));
    QObject::connect(comPort_.get(), &ComPort::RxChar, this,
                     [this](int count) { Guarded([&] { ComPortRxChar(count); }); });
    QObject::connect(comPort_.get(), &ComPort::Error, this,
                     [this](int errors) { Guarded([&] { ComPortError(errors); }); });

    // What this thread logs is this session's log, until it ends.
    previousSink_ = SwapDebugLogSink([this](const QString& text) { LogAppend(text); });
}

BoxSession::~BoxSession()
{
    SetDebugLogSink(std::move(previousSink_));
    // The port and the UDP component hold the event as their ready signal:
    // release them first.
    comPort_->Close();
    comPort_->SetReadySignal(nullptr);
    link_->udpClose();
    udp_.reset();
    wakeUp_.reset();
}

void BoxSession::open()
{
    udp_ = std::make_unique<UdpSocket>(this);
    udp_->SetCloseInactiveSockets(true);
    udp_->OnError = [this](UdpSocket*, int code) { udpError(code); };

    wakeUp_ = std::make_unique<AutoResetEvent>(QStringLiteral("QXHANDLE01"));
    if (!wakeUp_->valid()) {
        DebugLog(1, QStringLiteral("Error creating qxhandle event"), true);
    } else {
        udp_->SetReadySignal(wakeUp_.get());
        comPort_->SetReadySignal(wakeUp_.get());
    }
}

void BoxSession::close()
{
    comPort_->Close();
    link_->udpClose();
    udp_.reset();
}

void BoxSession::Guarded(const std::function<void()>& call)
{
    try {
        call();
    } catch (const EAbort&) {
        // the silent abort: nothing to show
    } catch (const Exception& e) {
        fe_.message(MsgType::Error, e.message());
    } catch (const std::exception& e) {
        fe_.message(MsgType::Error, QString::fromLocal8Bit(e.what()));
    }
}

void BoxSession::Terminate()
{
    terminated_ = true;
    fe_.ended();
}

bool BoxSession::ready() const
{
    return connected_ && qx_->link_state == 1;
}

SessionState BoxSession::state() const
{
    if (!connected_)
        return SessionState::Disconnected;
    if (runningJob_)
        return SessionState::JobRunning;
    return qx_->link_state == 1 ? SessionState::Ready : SessionState::Connecting;
}

bool BoxSession::offers(Command command) const
{
    const TBoxInfo& info = *boxInfo_;
    switch (command) {
    case Command::Ping:
        return info.QX_PING != 0;
    case Command::Erase:
        return info.QX_ERASE != 0;
    case Command::Backup:
        return info.QX_BACKUP != 0;
    case Command::SecondStage:
        return info.QX_2NDSTAGE != 0 && info.QX_2NDSTAGEFLASH != 0;
    case Command::Flash:
        return true;
    case Command::Verify:
        // The HTTP models' second stage has no read or checksum request.
        return info.QX_VERIFY != 0 && info.QX_HTTPFLASH == 0;
    case Command::FlashChanged:
        return info.QX_VERIFY != 0 && info.QX_ERASE != 0 && info.QX_HTTPFLASH == 0;
    }
    return false;
}

FlashRoute BoxSession::flashRoute() const
{
    if (boxInfo_->QX_HTTPFLASH == 0)
        return FlashRoute::Qxtest;
    // In HTTP mode udp_on says whether the box answered pings.
    return qx_->udp_on ? FlashRoute::HttpTcp : FlashRoute::HttpSerial;
}

KeptFiles SessionKeptFiles(const KeptFiles& base, const KeptFiles& job, const QString& openPort,
                           const QString& chosenPort)
{
    KeptFiles files = base;
    files.insert(files.end(), job.begin(), job.end());
    const QString port = QStringLiteral("the serial port");
    if (!openPort.isEmpty())
        files.push_back({openPort, port});
    if (!chosenPort.isEmpty() && chosenPort != openPort)
        files.push_back({chosenPort, port});
    return files;
}

KeptFiles BoxSession::keptFiles() const
{
    return SessionKeptFiles(options_.keptFiles, jobKept_, comPort_ ? comPort_->Port : QString(), settings_.port);
}

SessionSnapshot BoxSession::snapshot() const
{
    SessionSnapshot s;
    s.state = state();
    s.connected = connected_;
    s.linkReady = qx_->link_state == 1;
    s.jobRunning = runningJob_ != nullptr;
    s.boxModel = boxModel_;
    s.jobName = runningJob_ ? runningJob_->name() : QString();
    s.openPort = connected_ && comPort_ ? comPort_->Port : QString();
    for (Command c : {Command::Ping, Command::Erase, Command::Backup, Command::SecondStage, Command::Flash,
                      Command::Verify, Command::FlashChanged}) {
        if (offers(c))
            s.offered |= 1u << static_cast<unsigned>(c);
    }
    return s;
}

void BoxSession::GetLoader(const QString& model)
{
    boxModel_ = model;
    options_.prepareLoader(*boxInfo_, model, settings_.boxIp, settings_.recoverBadSectors, imageDialog_.filter,
                           backupDialog_.filter, Translate(89, QStringLiteral("Enabled recovery of bad sectors")));
}

void BoxSession::ShowLoaderNotice()
{
    for (const QString& line : options_.loaders->noticeLines())
        MemoAddLine(line);
}

void BoxSession::requestAbort(const QString& cause)
{
    if (!cause.isEmpty())
        setAbortCause(cause);
    abort_.store(true, std::memory_order_release);
    if (wakeUp_ && wakeUp_->valid())
        wakeUp_->set();
    // The connection ends on the session's own thread, once the wait that
    // saw the abort has unwound (or at once, when nothing waits).
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (abortRequested() && connected_)
                Guarded([this] { Disconnect(); });
            abort_.store(false, std::memory_order_release);
        },
        Qt::QueuedConnection);
}

bool BoxSession::doPing(const QString& address, int timeoutMs)
{
    try {
        return options_.ping ? options_.ping(address, timeoutMs) : PingAddress(address, timeoutMs);
    } catch (...) {
        return false;
    }
}

bool BoxSession::pingWhileConnected(const QString& address, int timeoutMs)
{
    const std::uint32_t generation = generation_;
    bool answered = false;
    if (options_.ping) {
        // A stand-in for the system's echo cannot be cut short: the events
        // run after it.
        answered = doPing(address, timeoutMs);
        doEvents();
    } else {
        answered = PingAddress(address, timeoutMs, PauseSliceMs, [&] {
            doEvents();
            return stillConnected(generation);
        });
    }
    return answered && stillConnected(generation);
}

bool BoxSession::pause(int ms)
{
    const std::uint32_t generation = generation_;
    const std::int64_t end = NowMs() + ms;
    for (;;) {
        doEvents();
        if (!stillConnected(generation))
            return false;
        const std::int64_t left = end - NowMs();
        if (left <= 0)
            return true;
        // Not on the wake-up event: bytes a pausing step leaves unread keep
        // the port readable, and would end every slice at once.
        SleepMs(static_cast<int>(std::min<std::int64_t>(left, PauseSliceMs)));
    }
}

void BoxSession::doEvents()
{
    CountSysCall(SysCall::EventPass);
    lastPassMs_ = NowMs();
    passOwed_ = false;
    const PumpDepth depth(pumpDepth_);
    fe_.processMessages();
}

void BoxSession::doEvents(int passes)
{
    lastPassMs_ = NowMs();
    passOwed_ = false;
    const PumpDepth depth(pumpDepth_);
    for (int i = 0; i < passes; ++i) {
        CountSysCall(SysCall::EventPass);
        if (!fe_.processPendingMessages())
            break;
    }
}

void BoxSession::doEventsIfDue()
{
    if (passOwed_ || NowMs() - lastPassMs_ >= EventPassGapMs)
        doEvents();
}

void BoxSession::EnableButtons(bool enable)
{
    fe_.commandsChanged(enable);
}

void BoxSession::ReportReady(const QString& model, bool networked)
{
    readyBox_ = describeBox();
    fe_.stateChanged(state());
    fe_.boxReady(model, networked);
}

} // namespace zt
