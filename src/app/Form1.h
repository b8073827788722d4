// The main window's logic: start-up and settings, the serial console
// dialogue with the box, the command buttons and the jobs.  It owns every
// long-lived object (allocate it on the heap: it holds the loader buffer).
// It includes no widget header: a front end shows its
// controls (FormModel.h) and provides the Surfaces.
#pragma once
#include "ComPort.h"
#include "FormModel.h"
#include "Surfaces.h"
#include "loader/BoxInfo.h"
#include "net/UdpSockUtil.h"
#include "net/WaitEvent.h"
#include "qxtest/qxtest.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

namespace zt {

// Console dialogue states (ConsoleState).
enum ConsoleStates {
    ssWaitBanner = 0,
    ssWaitOk = 1,
    ssWaitInstr = 2,
    ssLoaderRunning = 3,
    ssWait2ndStage = 4,
    ssWaitSerialLoop = 5,
    ssHttpReady = 6,
};

// Start-up choices from the command line, and the system services start-up
// reads (unset: the real ones).
struct TForm1Options {
    QStringList extraPorts;  // added to the port list; the last one is selected
    int debugLevel = 0;      // log verbosity for the whole run

    std::function<bool(QStringList&)> listPorts;   // the system's serial ports
    std::optional<QString> systemLanguage;         // English name of the default language
    std::optional<QStringList> localAddresses;     // the PC's IPv4 addresses
    std::function<bool(const QString&, int)> ping; // one ICMP echo (address, ms)
};

class TForm1 : public QObject, public QxHost {
    Q_OBJECT
public:
    explicit TForm1(Surfaces& surfaces, TForm1Options options = {});
    ~TForm1() override;

    // ---- controls (names as on the form) ----
    QString Caption;
    int Tag = 0;  // -99: start-up failed, settings are not saved
    TControl GB_Serial, Label3;
    TComboBox ComComboBox1;
    TCheckBox CB_UseNet;
    TControl GB_Network, Label1, Label2, Label6;
    TEdit PcIP, BoxIP;
    TComboBox CBox_IPs;
    TControl GroupBox2;
    TButton Bt_StartStop, Bt_Ping, Bt_FlashErase, Bt_Flash, Bt_Flash2ndStage, Bt_Backup, Bt_FlashBMon, Bt_Exit;
    TControl GroupBox3, Label4, Label5, Lb_Status, GroupBox4;  // the memo's text lives in the front end
    TProgressBar PB_Progress;
    TStatusBar StatusBar1;
    TFileDialog Dl_Open1, DL_Save1;
    TMenuItem Datei1, Exit1;
    TMenuItem Language1, English1, German1, Norwegian1, Turkish1, Spanish1, Portugese1;
    TMenuItem Extras1, QX230, QXRecoverbadsectors;

    // The application's title (the taskbar text of the original platform).
    QString ApplicationTitle;
    bool Terminated = false;  // the application has been asked to end

    // ---- long-lived objects ----
    zt::ComPort ComPort;
    std::unique_ptr<TUdpSockUtil> udpsock2;
    std::unique_ptr<AutoResetEvent> QXHANDLE01;
    std::unique_ptr<QTcpSocket> TCP1;
    TBoxInfo BoxInfo{};  // zero until a banner is recognised
    qx_context qx{};     // state of the service protocol

    // ---- process-wide values ----
    bool NetAvailable = false;
    bool RecoverBadSectors = false;

    // ---- console dialogue ----
    int ConsoleState = ssWaitBanner;
    QByteArray RxText;
    QString BoxType;

    // ---- start and end ----
    void FormCreate();
    void FormDestroy();
    bool CreateComPort();

    // ---- handlers (a front end calls them through Invoke) ----
    void Bt_StartStopClick();
    void Bt_ExitClick();
    void Cb_UseNetClick();
    void CBox_IPsSelect();
    void English1Click();
    void German1Click();
    void Norwegian1Click();
    void Turkish1Click();
    void Spanish1Click();
    void Portugese1Click();
    void QXRecoverbadsectorsClick();
    void Bt_FlashBMonClick() {}

    // Runs a handler as the window framework would: exceptions that reach
    // it are shown in the default error box (the silent abort shows
    // nothing), then the front end is told to show the model.
    void Invoke(const std::function<void()>& handler);

    // ---- operations the parts share ----
    void EnableButtons(bool enable);
    void SetCaptions();
    void GetLoader(const QString& model);
    bool ListLocalIPs(QStringList& list);
    bool doPing(const QString& address, int timeoutMs);
    void doEvents();

    // ---- output ----
    void SetStatus(const QString& text);            // status line only
    void StepLine(const QString& text);             // status line and a timed memo line
    void MemoAddLine(const QString& text);          // a line of its own in the memo
    void SetPanel(int index, const QString& text);  // status bar panel
    void SetProgress(int position);
    void SetProgressRange(int min, int max);
    void Repaint();
    MsgResult MessageBox(MsgType type, const QString& text, MsgButtons buttons = MsgButtons::Ok);
    void Terminate();  // ask the application to end

    // ---- serial console (public for tests) ----
    void ComPortRxChar(int count);
    void ComPortError(int errors);
    void udpsock2Error(int code);

    Surfaces& surfaces() { return surf_; }

    // ---- QxHost ----
    bool qxConnected() const override { return Bt_StartStop.tag != 0; }
    void qxProcessMessages() override { doEvents(); }
    bool qxSignalEvent() override;
    void qxWaitEvent(int ms) override;
    int qxSerialWrite(const std::uint8_t* data, int length) override;
    int qxUdpSend(const std::uint8_t* data, int length) override;
    int qxUdpRecv(std::uint8_t* buffer, int size, std::uint32_t& sender) override;
    std::uint32_t qxUdpRemoteAddress() const override;
    void qxUdpConfigure(const QString& remoteHost, std::uint16_t remotePort, std::uint16_t localPort) override;
    bool qxUdpOpen() override;
    void qxSetProgress(int position) override { SetProgress(position); }
    void qxSetBytesPanel(const QString& text) override { SetPanel(2, text); }
    void qxSetStatus(const QString& text) override { SetStatus(text); }
    void qxRepaint() override { Repaint(); }
    bool qxUseNet() const override { return CB_UseNet.checked; }
    QString qxBoxIPText() const override { return BoxIP.text; }
    QString qxPcIPText() const override { return PcIP.text; }
    void qxDisablePing() override;
    void qxEnableButtons(bool enable) override { EnableButtons(enable); }
    bool qxPing(const QString& address, int timeoutMs) override { return doPing(address, timeoutMs); }

private:
    void Connect();
    void Disconnect();
    void SetLanguage(int index);
    void LoadSettings();
    void SaveSettings();
    void ser_readin(int count);
    bool RecogniseBanner();
    void UploadLoader();
    void ReachabilityLoop();
    void Changed(FormPart part);

    Surfaces& surf_;
    TForm1Options options_;
    bool memoAtLineStart_ = true;
    int connectionSerial_ = 0;  // counts Connects and Disconnects
};

} // namespace zt
