// Connect and Disconnect, and the events of the serial port and the UDP
// component.
#include "session/BoxSession.h"

#include "SerialConsole.h"
#include "common/BoxConstants.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "loader/BoxInfo.h"
#include "loader/LoaderSet.h"
#include "locale/Catalogue.h"
#include "net/IPHelper.h"
#include "net/TcpClient.h"
#include "net/UdpSocket.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"
#include "serial/PortDiagnosis.h"
#include "session/SessionProtocol.h"

namespace zt {

void BoxSession::Connect()
{
    // A loader folder holds a file that was refused and no later folder a
    // usable one: a box would get the build's loader where the user put a
    // file of their own.
    const QString refused = options_.loaders->refusalText();
    if (!refused.isEmpty()) {
        MemoAddLine(TimedLine(refused));
        MessageBox(MsgType::Error, refused);
        return;
    }
    ComPort& port = *comPort_;
    port.Port = settings_.port;
    QString reason;
    if (!port.Open(&reason)) {
        DebugLog(1, QStringLiteral("COM: can't open '%1': %2").arg(port.Port, reason), true);
        // Why, in plain words, and what to do about it.
        const PortDiagnosis diagnosis = DiagnosePortFailure(port.Port, port.LastOpenError());
        const QStringList lines = diagnosis.kind == PortFailure::Other
                                      ? QStringList{QStringLiteral("Cannot open %1: %2").arg(port.Port, reason)}
                                      : FormatPortDiagnosis(diagnosis);
        for (const QString& line : lines)
            MemoAddLine(TimedLine(line));
        MessageBox(MsgType::Error, Translate(48, QStringLiteral("Unable to open the serial port, aborting")));
        return;
    }
    port.ClearBuffer(true, true);

    if (settings_.useNet && settings_.localAddresses.indexOf(settings_.pcIp) < 0) {
        port.Close();
        MessageBox(MsgType::Error, Translate(64, QStringLiteral("Invalid PC-IP, please select a valid one.")));
        return;
    }

    abort_.store(false, std::memory_order_release);
    connected_ = true;
    readyBox_ = BoxFacts();
    lastJob_ = JobFacts();
    fe_.stateChanged(SessionState::Connecting);
    EnableButtons(false);

    console_->start();
    LogClear();
    ShowLoaderNotice();
    SetBoxTypeText(Translate(49, QStringLiteral("box type:")) + u' ');
    SetProgress(min_);
    qxtest_zero(*qx_);
    qx_->net = QxNetSettings{settings_.useNet, settings_.boxIp, settings_.pcIp};

    SetStatus(Translate(3, QStringLiteral("probing box IP...")));
    doEvents();

    if (settings_.useNet) {
        const QString& boxIp = settings_.boxIp;
        const bool answered = pingWhileConnected(boxIp, 500);
        // Disconnect or an abort while the echo was awaited.
        if (!connected_ || abortRequested())
            return;
        if (answered && LoadIpHlpApi()) {
            const QString mac = GetMacForIp(boxIp);
            DebugLog(1, QStringLiteral("Found MAC ") + mac, true);
            if (mac.left(8) != QLatin1String(MakerMacPrefixText)) {
                MessageBox(MsgType::Warning,
                           Format(Translate(4, QStringLiteral("There is something alive with the ip %s\r\nin your "
                                                              "network which is not a Sylvaran.\r\nZentaro may not "
                                                              "work properly.")),
                                  {boxIp}));
            }
            DebugLog(1, QStringLiteral("Found MAC ") + mac + QStringLiteral(" for IP ") + boxIp, true);
        }
    }

    SetStatus(Translate(7, QStringLiteral("Switch the box on now...")));
}

void BoxSession::Disconnect()
{
    abort_.store(false, std::memory_order_release);
    // A job that runs stops now: it tells the user at which step.
    noteUserStop();
    // Everything that waits on this connection sees it end, also when a
    // new one is opened before it looks again.
    ++generation_;
    console_->stop();
    qxtest_reset(*qx_);
    qx_->link_state = -1;
    ClearBoxInfo(*boxInfo_);
    boxModel_.clear();
    if (udp_)
        udp_->Deactivate();
    link_->udpClose();
    connected_ = false;
    fe_.stateChanged(SessionState::Disconnected);

    comPort_->AbortAllAsync();
    comPort_->ClearBuffer(true, true);
    comPort_->Close();
    tcp_->Deactivate();

    qx_->link_state = 0;
    SetProgress(min_);
    EnableButtons(true);
    SetStatus(QString());
}

void BoxSession::noteUserStop()
{
    if (runningJob_ && !endRequested_ && abortCause().isEmpty() && !userStopped_) {
        userStopped_ = true;
        userStopStep_ = status_;
    }
}

void BoxSession::ComPortRxChar(int count)
{
    if (count > 0)
        noteBoxActivity();
    console_->ComPortRxChar(count);
}

void BoxSession::noteBoxActivity()
{
    lastBoxActivityMs_ = NowMs();
}

void BoxSession::ComPortError(int errors)
{
    static const struct {
        int kind;
        const char* text;
    } texts[] = {
        {ComPort::ceFrame, "COM: The hardware detected a framing error."},
        {ComPort::ceOverrun, "COM: A charachter buffer overrun has occured. The next charachter is lost."},
        {ComPort::ceRxParity, "COM: The hardware detected a parity error."},
        {ComPort::ceBreak, "COM: The hardware detected a break condition."},
        {ComPort::ceIO, "COM: An I/O error occured during communication with the device."},
        {ComPort::ceMode, "COM: The requested mode is not supported."},
        {ComPort::ceRxOver, "COM: An input buffer overflow has occured."},
        {ComPort::ceTxFull, "COM: The output buffer is full."},
    };
    for (const auto& t : texts) {
        if (errors & t.kind)
            DebugLog(1, QString::fromLatin1(t.text), true);
    }
    // The device itself went away (adapter pulled): the port has been
    // closed; say so where the user looks, once.
    if ((errors & ComPort::ceIO) && !comPort_->Connected() && connected_) {
        MemoAddLine(TimedLine(QStringLiteral("ERROR: serial port %1 lost").arg(comPort_->Port)));
        fe_.portLost(comPort_->Port);
    }
}

void BoxSession::udpError(int code)
{
    DebugLog(1, QStringLiteral("UDP Socket Error ") + QString::number(code), true);
}

} // namespace zt
