// The serial console dialogue: Connect and Disconnect, box recognition from
// its boot banner, the loader upload and the hand-over to the loader.
#include "Form1.h"

#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "locale/mylocales.h"
#include "net/IPHelper.h"

#include <QTcpSocket>

namespace zt {

namespace {

struct Banner {
    QByteArray text;
    const char* model;
};

constexpr int BannerCount = 13;

// Searched in this order: the first that occurs gives the model.
const Banner& BannerAt(int i)
{
    static const Banner banners[BannerCount] = {
        {QByteArray("Sylvaran Q\0X110+\r", 17), "QX110+"},
        {QByteArray("Sylvaran Q\0X110\r", 16), "QX110"},
        {QByteArray("Sylvaran Q\0X110PVR\r", 19), "QX110PVR"},
        {QByteArray("Sylvaran Q\0X150PVR\r", 19), "QX150PVR"},
        {QByteArray("Sylvaran Q\0X1400\r", 17), "QX14xx"},
        {QByteArray("Sylvaran Q\0X1420\r", 17), "QX14xx"},
        {QByteArray("KALTRO\0 91", 10), "KALTRO 91"},
        {QByteArray("Sylvaran Q\0X160\r", 16), "QX160"},
        {QByteArray("Sylvaran Q\0X210\r", 16), "QX210"},
        {QByteArray("Sylvaran Q\0X220\r", 16), "QX220"},
        {QByteArray("Sylvaran Q\0X230\r", 16), "QX230"},
        {QByteArray("Sylvaran Q\0X320\r", 16), "QX320"},
        {QByteArray("Sylvaran Q\0X310\r", 16), "QX310"},
    };
    return banners[i];
}

const char* const Keyword = "plinx";
constexpr int LoaderChunk = 1024;

} // namespace

void TForm1::Bt_StartStopClick()
{
    if (Bt_StartStop.tag == 0)
        Connect();
    else
        Disconnect();
}

void TForm1::Connect()
{
    ComPort.Port = ComComboBox1.text();
    QString reason;
    if (!ComPort.Open(&reason)) {
        DebugLog(1, QStringLiteral("COM: can't open '%1': %2").arg(ComPort.Port, reason), true);
        MessageBox(MsgType::Error, Translate(48, QStringLiteral("Unable to open COM-Port, Aborting")));
        return;
    }
    ComPort.ClearBuffer(true, true);

    if (CB_UseNet.checked && CBox_IPs.indexOf(PcIP.text) < 0) {
        ComPort.Close();
        MessageBox(MsgType::Error, Translate(64, QStringLiteral("Invalid PC-IP, please select a valid one.")));
        return;
    }

    ++connectionSerial_;
    Bt_StartStop.caption = Translate(2, QStringLiteral("断开连接"));
    Bt_StartStop.tag = 1;
    CB_UseNet.enabled = false;
    Bt_Exit.enabled = false;
    Cb_UseNetClick();
    EnableButtons(false);

    ConsoleState = ssWaitBanner;
    surf_.memoClear();
    memoAtLineStart_ = true;
    RxText.clear();
    SetPanel(0, Translate(49, QStringLiteral("box type:")) + u' ');
    BoxType.clear();
    SetProgress(PB_Progress.min);
    qxtest_zero(qx);

    SetStatus(Translate(3, QStringLiteral("probing box IP...")));
    doEvents();

    if (CB_UseNet.checked) {
        if (doPing(BoxIP.text, 500) && LoadIpHlpApi()) {
            const QString mac = GetMacForIp(BoxIP.text);
            DebugLog(1, QStringLiteral("Found MAC ") + mac, true);
            if (mac.left(8) != QLatin1String("02-5A-7E")) {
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
    ++connectionSerial_;
    qxtest_reset(qx);
    qx.link_state = -1;
    ClearBoxInfo(BoxInfo);
    if (udpsock2)
        udpsock2->Deactivate();
    Bt_StartStop.caption = Translate(1, QStringLiteral("Connect"));
    Bt_StartStop.tag = 0;

    ComPort.AbortAllAsync();
    ComPort.ClearBuffer(true, true);
    ComPort.Close();
    TCP1->abort();

    qx.link_state = 0;
    SetProgress(PB_Progress.min);
    Bt_Exit.enabled = true;
    EnableButtons(true);
    SetStatus(QString());
}

void TForm1::ser_readin(int count)
{
    std::uint8_t buffer[zt::ComPort::QueueSize];
    const int n = ComPort.Read(buffer, std::min(count, zt::ComPort::QueueSize));
    if (n > 0)
        qxtest_serial_put(qx, buffer, n);
}

void TForm1::ComPortRxChar(int count)
{
    if (ConsoleState == ssLoaderRunning) {
        ser_readin(count);
        std::uint8_t byte = 0;
        while (qxtest_serial_take(qx, byte)) {
            if (qx.udp_on)
                DebugLog(1, QString(QChar(byte)), false);
            if (qxtest_parse_byte(qx, byte) == -1)
                break;
        }
        return;
    }

    std::uint8_t buffer[zt::ComPort::QueueSize];
    const int n = ComPort.Read(buffer, std::min(count, zt::ComPort::QueueSize));
    if (n <= 0)
        return;
    RxText.append(reinterpret_cast<const char*>(buffer), n);
    if (DebugLevel >= 3) {
        for (int i = 0; i < n; ++i) {
            const std::uint8_t b = buffer[i];
            if (b >= 0x20)
                DebugLog(3, QString(QChar(b)), false);
            else if (b == 0)
                DebugLog(3, QStringLiteral("~"), false);
            else if (b == '\r')
                DebugLog(3, QStringLiteral("\\n"), true);
        }
        DebugLog(3, QStringLiteral("#"), false);
    }

    if (ConsoleState < ssLoaderRunning && RecogniseBanner())
        return;

    switch (ConsoleState) {
    case ssWaitOk:
        if (RxText.contains("ok\n") || RxText.contains("ok\r")) {
            SetProgress(0);
            SleepMs(300);
            SetStatus(Translate(8, QStringLiteral("initiating flash-loader upload...")));
            Repaint();
            const int uploadSize = BoxInfo.QX_LOADERSIZE + 4;
            SetProgressRange(PB_Progress.min, uploadSize);
            DebugLog(1, QString(), true);
            const std::uint32_t size = static_cast<std::uint32_t>(uploadSize);
            const std::uint8_t command[8] = {0x47, 0x34, 0x00, 0x00, 0x00,
                                             qxtest_byte(size, 3), qxtest_byte(size, 2), qxtest_byte(size, 1)};
            ComPort.Write(command, 8);
            RxText.clear();
            ConsoleState = ssWaitInstr;
        }
        break;
    case ssWaitInstr:
        if (RxText.contains("loading instr. file"))
            UploadLoader();
        break;
    case ssWait2ndStage:
        if (RxText.contains("2ND STAGE")) {
            SetStatus(Translate(76, QStringLiteral("initiating HTTP mode")));
            ComPort.WriteStr(QByteArrayLiteral("T"));
            RxText.clear();
            ConsoleState = ssWaitSerialLoop;
        }
        break;
    case ssWaitSerialLoop:
        if (RxText.contains("NO CA FOUND")) {
            RxText.clear();
            const QString text =
                Translate(90, QStringLiteral("No CA found by 2nd stage loader, please contact support at Quastel!"));
            DebugLog(0, text, true);
            MessageBox(MsgType::Error, text);
            Bt_StartStopClick();
            return;
        }
        if (RxText.contains("entering serial loop...")) {
            qx.udp_on = false;
            RxText.clear();
            ConsoleState = ssHttpReady;
            if (CB_UseNet.checked)
                ReachabilityLoop();
            if (qx.udp_on && CB_UseNet.checked)
                SetStatus(Translate(78, QStringLiteral("Box is in networked HTTP mode")));
            else
                SetStatus(Translate(79, QStringLiteral("Box is in serial HTTP mode")));
            qx.link_state = 1;
            EnableButtons(true);
        }
        break;
    default:
        break;
    }
}

bool TForm1::RecogniseBanner()
{
    for (int i = 0; i < BannerCount; ++i) {
        const Banner& banner = BannerAt(i);
        if (!RxText.contains(banner.text))
            continue;
        if (BoxType.isEmpty()) {
            BoxType = QString::fromLatin1(banner.model);
            MemoAddLine(TimedLine(Translate(49, QStringLiteral("Boxtype:")) + u' ' + BoxType));
            SetPanel(0, Translate(49, QStringLiteral("box type:")) + u' ' + BoxType);
            Repaint();
            DebugLog(1, QString(), true);
        }
        RxText.clear();
        ComPort.WriteStr(QByteArray(Keyword));
        GetLoader(BoxType);
        ConsoleState = ssWaitOk;
        return true;
    }
    return false;
}

void TForm1::UploadLoader()
{
    if (BoxType == QLatin1String("QX210"))
        SleepMs(1500);
    SleepMs(1500);
    SetStatus(Translate(9, QStringLiteral("uploading flash-loader...")));
    Repaint();
    RxText.clear();

    const int uploadSize = BoxInfo.QX_LOADERSIZE + 4;
    const int session = connectionSerial_;
    for (int position = 0; position < uploadSize;) {
        const int chunk = std::min(LoaderChunk, uploadSize - position);
        const int written = ComPort.Write(BoxInfo.QX_LOADER + position, chunk);
        if (written < 0) {
            MessageBox(MsgType::Error, Translate(62, QStringLiteral("Aborted by User, Exiting")));
            Terminate();
            return;
        }
        if (written != chunk)
            DebugLog(1, QStringLiteral("ERROR IN Write"), true);
        SetProgress(PB_Progress.position + chunk);
        position += chunk;
        SleepMs(10);
        doEvents();
        // Disconnect ran inside the pump: the next write would go to a
        // closed port, or to a port opened again for another connection.
        if (connectionSerial_ != session) {
            MessageBox(MsgType::Error, Translate(62, QStringLiteral("Aborted by User, Exiting")));
            Terminate();
            return;
        }
    }

    SetProgress(PB_Progress.max);
    SetStatus(Translate(10, QStringLiteral("upload completed, waiting for acknowledge...")));
    Repaint();
    if (BoxInfo.QX_HTTPFLASH != 0) {
        ConsoleState = ssWait2ndStage;
    } else {
        ConsoleState = ssLoaderRunning;
        qxtest_reset(qx);
        SleepMs(100);
    }
}

void TForm1::ReachabilityLoop()
{
    const std::int64_t start = NowMs();
    int attempts = 0;
    bool answered = false;
    while (!answered && attempts < 15) {
        const std::int64_t attemptStart = NowMs();
        answered = doPing(BoxIP.text, 500);
        if (answered)
            break;
        // Quick failures (no route yet) only count after ten seconds.
        if (NowMs() - attemptStart >= 500 || (attemptStart - start) / 1000 > 10)
            ++attempts;
    }
    qx.udp_on = answered;
    if (!answered)
        DebugLog(0, Translate(77, QStringLiteral("Unable to ping the box, using serial mode...")), true);
}

void TForm1::ComPortError(int errors)
{
    static const struct {
        int kind;
        const char* text;
    } texts[] = {
        {zt::ComPort::ceFrame, "COM: The hardware detected a framing error."},
        {zt::ComPort::ceOverrun, "COM: A charachter buffer overrun has occured. The next charachter is lost."},
        {zt::ComPort::ceRxParity, "COM: The hardware detected a parity error."},
        {zt::ComPort::ceBreak, "COM: The hardware detected a break condition."},
        {zt::ComPort::ceIO, "COM: An I/O error occured during communication with the device."},
        {zt::ComPort::ceMode, "COM: The requested mode is not supported."},
        {zt::ComPort::ceRxOver, "COM: An input buffer overflow has occured."},
        {zt::ComPort::ceTxFull, "COM: The output buffer is full."},
    };
    for (const auto& t : texts) {
        if (errors & t.kind)
            DebugLog(1, QString::fromLatin1(t.text), true);
    }
    // The device itself went away (adapter pulled): the port has been
    // closed; say so where the user looks, once.
    if ((errors & zt::ComPort::ceIO) && !ComPort.Connected() && Bt_StartStop.tag != 0)
        MemoAddLine(TimedLine(QStringLiteral("ERROR: serial port %1 lost, please disconnect").arg(ComPort.Port)));
}

void TForm1::udpsock2Error(int code)
{
    DebugLog(1, QStringLiteral("UDP Socket Error ") + QString::number(code), true);
}

void TForm1::GetLoader(const QString& model)
{
    zt::GetLoader(BoxInfo, model, BoxIP.text, RecoverBadSectors, Dl_Open1.filter, DL_Save1.filter);
}

} // namespace zt
