// Connect and Disconnect, and the events of the serial port and the UDP
// component.
#include "Form1.h"

#include "SerialConsole.h"
#include "Version.h"
#include "common/BoxConstants.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "loader/BoxInfo.h"
#include "locale/mylocales.h"
#include "net/IPHelper.h"
#include "net/TcpClient.h"
#include "net/UdpSockUtil.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"
#include "serial/PortDiagnosis.h"

namespace zt {

void TForm1::Bt_StartStopClick()
{
    HandlerRan("Bt_StartStopClick");
    if (Bt_StartStop.tag == 0)
        Connect();
    else
        Disconnect();
}

void TForm1::Connect()
{
    ComPort& port = *comPort_;
    port.Port = ComComboBox1.text();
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
        MessageBox(MsgType::Error, Translate(48, QStringLiteral("Unable to open COM-Port, Aborting")));
        return;
    }
    port.ClearBuffer(true, true);

    if (CB_UseNet.checked && CBox_IPs.indexOf(PcIP.text) < 0) {
        port.Close();
        MessageBox(MsgType::Error, Translate(64, QStringLiteral("Invalid PC-IP, please select a valid one.")));
        return;
    }

    Bt_StartStop.caption = Translate(2, QStringLiteral("断开连接"));
    Bt_StartStop.tag = 1;
    CB_UseNet.enabled = false;
    Bt_Exit.enabled = false;
    Cb_UseNetClick();
    EnableButtons(false);

    console_->start();
    MemoClear();
    memoAtLineStart_ = true;
    if (StandInLoaders)
        MemoAddLine(QString::fromLatin1(StandInLoadersNotice));
    SetPanel(0, Translate(49, QStringLiteral("box type:")) + u' ');
    SetProgress(PB_Progress.min);
    qxtest_zero(*qx_);
    qx_->net = QxNetSettings{CB_UseNet.checked, BoxIP.text, PcIP.text};

    SetStatus(Translate(3, QStringLiteral("probing box IP...")));
    doEvents();

    if (CB_UseNet.checked) {
        if (doPing(BoxIP.text, 500) && LoadIpHlpApi()) {
            const QString mac = GetMacForIp(BoxIP.text);
            DebugLog(1, QStringLiteral("Found MAC ") + mac, true);
            if (mac.left(8) != QLatin1String(MakerMacPrefixText)) {
                MessageBox(MsgType::Warning,
                           Format(Translate(4, QStringLiteral("There is something alive with the ip %s\r\nin your "
                                                              "network which is not a Sylvaran.\r\nZentaro may not "
                                                              "work properly.")),
                                  {BoxIP.text}));
            }
            DebugLog(1, QStringLiteral("Found MAC ") + mac + QStringLiteral(" for IP ") + BoxIP.text, true);
        }
    }

    SetStatus(Translate(7, QStringLiteral("等待连接! 请立即开启QX电源姜关!!!")));
}

void TForm1::Disconnect()
{
    // Everything that waits on this connection sees it end, also when a
    // new one is opened before it looks again.
    ++generation_;
    console_->stop();
    qxtest_reset(*qx_);
    qx_->link_state = -1;
    ClearBoxInfo(*boxInfo_);
    boxModel_.clear();
    if (udpsock2_)
        udpsock2_->Deactivate();
    Bt_StartStop.caption = Translate(1, QStringLiteral("Connect"));
    Bt_StartStop.tag = 0;

    comPort_->AbortAllAsync();
    comPort_->ClearBuffer(true, true);
    comPort_->Close();
    TCP1_->Deactivate();

    qx_->link_state = 0;
    SetProgress(PB_Progress.min);
    Bt_Exit.enabled = true;
    EnableButtons(true);
    SetStatus(QString());
}

void TForm1::ComPortRxChar(int count)
{
    if (count > 0)
        noteBoxActivity();
    console_->ComPortRxChar(count);
}

void TForm1::noteBoxActivity()
{
    lastBoxActivityMs_ = NowMs();
}

void TForm1::ComPortError(int errors)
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
    if ((errors & ComPort::ceIO) && !comPort_->Connected() && Bt_StartStop.tag != 0)
        MemoAddLine(TimedLine(QStringLiteral("ERROR: serial port %1 lost, please disconnect").arg(comPort_->Port)));
}

void TForm1::udpsock2Error(int code)
{
    DebugLog(1, QStringLiteral("UDP Socket Error ") + QString::number(code), true);
}

void TForm1::GetLoader(const QString& model)
{
    boxModel_ = model;
    options_.prepareLoader(*boxInfo_, model, BoxIP.text, RecoverBadSectors, Dl_Open1.filter, DL_Save1.filter,
                           Translate(89, QStringLiteral("Enabled recovery of bad sectors")));
}

} // namespace zt
