// The main window's logic: start-up and settings, Connect and Disconnect,
// the command buttons and the jobs.  It owns every long-lived object
// (allocate it on the heap: it holds the loader buffer).  It includes no
// widget header: a front end shows its controls (FormModel.h) and provides
// the Surfaces.
#pragma once
#include "FormModel.h"
#include "Surfaces.h"
#include "jobs/SafeFile.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zt {

class AutoResetEvent;
class ComPort;
class FormLink;
class JobFrame;
class FormView;
class SerialConsole;
class SleepInhibitor;
class TcpClient;
class TUdpSockUtil;
struct TBoxInfo;
struct qx_context;

// Start-up choices from the command line, and the system services start-up
// reads (unset: the real ones).
struct TForm1Options {
    QStringList extraPorts;  // added to the port list; the last one is selected
    int debugLevel = 0;      // log verbosity for the whole run
    KeptFiles keptFiles;     // files no job writes over (a front end's own log)

    std::function<bool(QStringList&)> listPorts;   // the system's serial ports
    std::optional<QString> systemLanguage;         // English name of the default language
    std::optional<QStringList> localAddresses;     // the PC's IPv4 addresses
    std::function<bool(const QString&, int)> ping; // one ICMP echo (address, ms)
    // How long the console waits for a loader it uploaded to answer before
    // it says what to check.
    int loaderAnswerHintMs = 30000;
    // Longest wait for logind's answer when a job takes the sleep lock
    // (SleepInhibitor::CallTimeoutMs; a test on a loaded machine allows more).
    int sleepLockCallTimeoutMs = 2000;
    // A job whose box has sent nothing for this long says so in the log,
    // and again after each further interval (0: never).
    int silenceNoticeMs = 60000;
    // Prepares the loader of a recognised model, as the loader library's
    // GetLoader does (unset: that one).  A harness that sees thousands of
    // banners a second may keep what it prepared.
    std::function<void(TBoxInfo& info, const QString& model, const QString& boxIpText, bool recoverBadSectors,
                       QString& openFilter, QString& saveFilter, const QString& recoveryLogText)>
        prepareLoader;
    // Told the name of every button or menu handler as it begins
    // ("Bt_FlashClick"): how a test sees that one click ran one handler.
    std::function<void(const char* handler)> handlerRan;
};

// Which job the Flash button starts for the recognised model and link.
enum class FlashRoute {
    Qxtest,     // doFlash with a file the user picks
    HttpTcp,    // doFlashHttpTcp: the box answered pings
    HttpSerial, // doFlashHttpSerial
};

class TForm1 : public QObject {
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
    TFileDialog Dl_SaveLog;  // where File > Save log writes the memo
    TMenuItem Datei1, SaveLog1, Exit1;
    TMenuItem Language1, English1, German1, Norwegian1, Turkish1, Spanish1, Portugese1;
    TMenuItem Extras1, QX230, QXRecoverbadsectors;

    // The application's title (the taskbar text of the original platform).
    QString ApplicationTitle;
    bool Terminated = false;  // the application has been asked to end

    // ---- process-wide values ----
    bool NetAvailable = false;
    bool RecoverBadSectors = false;

    // ---- start and end ----
    void FormCreate();
    void FormDestroy();
    bool CreateComPort();

    // ---- handlers (a front end calls them through Invoke) ----
    void Bt_StartStopClick();
    void Bt_ExitClick();
    // File > Save log: the memo's lines into a text file the user picks.
    void SaveLog1Click();
    void Cb_UseNetClick();
    void CBox_IPsSelect();
    void English1Click();
    void German1Click();
    void Norwegian1Click();
    void Turkish1Click();
    void Spanish1Click();
    void Portugese1Click();
    void QXRecoverbadsectorsClick();
    void Bt_FlashClick();
    void Bt_Flash2ndClick();
    void Bt_BackupClick();
    void Bt_FlashEraseClick();
    void ButtonPingClick();
    void Bt_FlashBMonClick() { HandlerRan("Bt_FlashBMonClick"); }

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
    // Lets window events run up to `passes` times, fewer when they run out.
    void doEvents(int passes);

    // ---- output ----
    void SetStatus(const QString& text);            // status line only
    void StepLine(const QString& text);             // status line and a timed memo line
    void MemoAddLine(const QString& text);          // a line of its own in the memo
    // Everything the memo shows, CR LF line breaks (what Save log writes).
    const QString& MemoText() const { return memoText_; }
    // The memo keeps at least this many of the latest whole lines; when it
    // holds MemoLineSlack more, the oldest ones beyond the limit go.
    static constexpr int MemoLineLimit = 20000;
    static constexpr int MemoLineSlack = 2000;
    // How many lines the memo has dropped since it was last cleared.
    std::int64_t MemoDroppedLines() const { return memoDropped_; }
    void SetPanel(int index, const QString& text);  // status bar panel
    void SetProgress(int position);
    void SetProgressRange(int min, int max);
    void Repaint();
    MsgResult MessageBox(MsgType type, const QString& text, MsgButtons buttons = MsgButtons::Ok);
    void Terminate();  // ask the application to end

    // ---- what the console, the protocol and the jobs work with ----
    Surfaces& surfaces() { return surf_; }
    ComPort& comPort() { return *comPort_; }
    // The files a backup or a saved log must not land on: the port (the
    // open one and the chosen one) and the front end's kept files.
    KeptFiles keptFiles() const;
    qx_context& qx() { return *qx_; }
    TBoxInfo& boxInfo() { return *boxInfo_; }
    // The model whose loader and parameters boxInfo() holds ("" when none).
    const QString& boxModel() const { return boxModel_; }
    const TBoxInfo& boxInfo() const { return *boxInfo_; }
    SerialConsole& console() { return *console_; }
    TUdpSockUtil* udp() { return udpsock2_.get(); }
    TcpClient& tcp() { return *TCP1_; }
    // Keeps the machine awake while a job runs.
    SleepInhibitor& sleepInhibitor() { return *sleepInhibitor_; }
    // Advanced by every Disconnect: work that began in an older generation
    // belongs to a connection that is gone.
    std::uint32_t connectionGeneration() const { return generation_; }
    bool connected() const { return Bt_StartStop.tag != 0; }

    // ---- jobs ----
    // Flashes an image: a file the user picks (source not 0) or the
    // built-in second-stage image (0).
    void doFlash(int source);
    // Clears the flash lock bits and locks the boot monitor's blocks again:
    // 0 done, -1 failed.
    int doClearLockbits();
    // Backs the firmware area up into a file the user picks.
    void doDownload();
    // The HTTP uploads of the NAND models, over TCP and over the serial line.
    void doFlashHttpTcp();
    void doFlashHttpSerial();
    FlashRoute flashRoute() const;

    // The box sent something (serial line, UDP or TCP): the clock time of
    // the last bytes received, which the jobs' silence notice counts from.
    void noteBoxActivity();
    std::int64_t lastBoxActivityMs() const { return lastBoxActivityMs_; }
    int silenceNoticeMs() const { return options_.silenceNoticeMs; }

    bool jobRunning() const { return runningJob_ != nullptr; }
    JobFrame* runningJob() const { return runningJob_; }
    void jobStarted(JobFrame* job) { runningJob_ = job; }
    void jobEnded(JobFrame* job)
    {
        if (runningJob_ == job)
            runningJob_ = nullptr;
    }
    // The window is being closed: whether it may close now.  While a job
    // runs the user is asked first; Yes stops the job as an abort and the
    // program ends once it has unwound.
    bool FormCloseQuery();
    bool exitRequested() const { return exitRequested_; }
    // A logout, a shutdown or Ctrl+C (the signal's name): the program ends
    // as Exit ends it, settings saved and the port released; a running job
    // first ends as an abort, as a press of Connect ends it.
    void EndOnSignal(const QString& signal);
    // Shows changes made to the controls' model.
    void ShowControls() { Changed(FormPart::Controls); }

    // ---- events of the devices (public for tests) ----
    void ComPortRxChar(int count);
    void ComPortError(int errors);
    void udpsock2Error(int code);

private:
    friend class FormLink;
    friend class FormView;

    void Connect();
    void Disconnect();
    void SetLanguage(int index);
    void LoadSettings();
    void SaveSettings();
    void Changed(FormPart part);
    void ReportProgress();
    // Every change of the memo goes through these two, so that its text
    // is at hand for Save log.
    void MemoAppend(const QString& text);
    void MemoClear();
    // Tells the options' handlerRan that a handler begins.
    void HandlerRan(const char* handler)
    {
        if (options_.handlerRan)
            options_.handlerRan(handler);
    }
    // Where Bt_FlashClick hands the NAND models to the HTTP upload jobs.
    void startHttpFlash(FlashRoute route);

    Surfaces& surf_;
    TForm1Options options_;
    bool memoAtLineStart_ = true;
    QString memoText_;
    int memoLines_ = 0;            // line breaks in memoText_
    std::int64_t memoDropped_ = 0; // whole lines dropped from its front
    std::uint32_t generation_ = 0;
    JobFrame* runningJob_ = nullptr;
    std::int64_t lastBoxActivityMs_ = 0;
    QString boxModel_;
    bool exitRequested_ = false;

    // ---- long-lived objects ----
    std::unique_ptr<ComPort> comPort_;
    std::unique_ptr<TUdpSockUtil> udpsock2_;
    std::unique_ptr<AutoResetEvent> QXHANDLE01_;
    std::unique_ptr<TcpClient> TCP1_;
    std::unique_ptr<TBoxInfo> boxInfo_;  // zero until a banner is recognised
    std::unique_ptr<qx_context> qx_;     // state of the service protocol
    std::unique_ptr<FormLink> link_;
    std::unique_ptr<FormView> view_;
    std::unique_ptr<SerialConsole> console_;
    std::unique_ptr<SleepInhibitor> sleepInhibitor_;
};

} // namespace zt
