// The main window's controller: start-up and settings, captions and
// languages, the rule of shown and usable buttons, and the handlers that
// turn clicks into calls of its box session.  It shows what the session
// reports in its controls' model (FormModel.h) and forwards it to the
// Surfaces (the widget window or a test's recorder).  It includes no widget
// header.
//
// The session lives on a thread of its own (a SessionHost): the handlers
// post their calls there, the reports come back queued, and the buttons
// follow the state the reports carry (SessionSnapshot).  Without
// TForm1Options::ownThread it lives on the window's thread instead and is
// called directly, its waits passing the window's events (the tests that
// drive the session's own handlers do so).
#pragma once
#include "FormModel.h"
#include "Surfaces.h"
#include "WindowRecords.h"
#include "jobs/SafeFile.h"
#include "session/BoxSession.h"
#include "session/RecentFiles.h"
#include "session/SessionHost.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zt {

// Start-up choices from the command line, the system services start-up
// reads (unset: the real ones), and the session's own options.
struct TForm1Options : SessionOptions {
    QStringList extraPorts;  // added to the port list; the last one is selected
    int debugLevel = 0;      // log verbosity for the whole run

    std::function<bool(QStringList&)> listPorts;   // the system's serial ports
    std::optional<QString> systemLanguage;         // English name of the default language
    std::optional<QStringList> localAddresses;     // the PC's IPv4 addresses
    // Told the name of every button or menu handler as it begins
    // ("Bt_FlashClick"): how a test sees that one click ran one handler.
    std::function<void(const char* handler)> handlerRan;
    // The folders whose entries coming and going make the port list be
    // read again while no box is connected; unset: /dev, empty: none.
    std::optional<QStringList> portWatchFolders;
    // The session on a thread of its own (the program's window); off, on
    // the window's thread.
    bool ownThread = false;
};

class TForm1 : public QObject, public SessionFrontEnd {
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
    TButton Bt_Cancel;  // stops the running job (Esc)
    TControl GroupBox3, Label4, Label5, Lb_Status, GroupBox4;  // the memo's text lives in the front end
    TProgressBar PB_Progress;
    TStatusBar StatusBar1;
    TFileDialog Dl_SaveLog;  // where File > Save log writes the memo
    TMenuItem Datei1, SaveLog1, Records1, Exit1;  // Records1: File > Records... (the window's view of the records)
    TMenuItem Language1, English1, German1, Norwegian1, Turkish1, Spanish1, Portugese1;
    TMenuItem Extras1, QX230, QXRecoverbadsectors, Verify1;
    TMenuItem BackupFirst1;  // Extras > Back up before flashing (a check mark, stored)
    TMenuItem ChangedOnly1;  // Extras > Flash only changed blocks (a check mark, stored)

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
    void BackupFirst1Click();
    void ChangedOnly1Click();
    void Bt_FlashClick();
    void Bt_Flash2ndClick();
    void Bt_BackupClick();
    void Bt_FlashEraseClick();
    void ButtonPingClick();
    // Extras > Verify against image...: the verify job (a ready box only).
    void Verify1Click();
    void Bt_FlashBMonClick() { HandlerRan("Bt_FlashBMonClick"); }
    // Cancel (or Esc) while a job runs: stops it, asking first once the
    // job has erased or written the flash.
    void Bt_CancelClick();
    // Files dropped onto the window: one image file with a ready box is
    // flashed as with the Flash button, its dialog answered by the drop;
    // anything else is refused with the reason in the log.  Whether the
    // flash was started.
    bool FormDropFiles(const QStringList& paths);
    // A file the program was started with (a file manager's "Open with"):
    // the next image dialog of Flash opens at it, with it chosen.
    void OpenWith(const QString& path);

    // Runs a handler as the window framework would: exceptions that reach
    // it are shown in the default error box (the silent abort shows
    // nothing), then the front end is told to show the model.
    void Invoke(const std::function<void()>& handler);

    // ---- the box session ----
    // The session itself.  With a thread of its own it may only be looked
    // at through host().run() while nothing runs there.
    BoxSession& session() { return host_ ? host_->session() : *session_; }
    // Its host (null: the session lives on the window's thread).
    SessionHost* host() { return host_.get(); }
    // The session's state as the window knows it now (from the reports on
    // a thread of its own, from the session itself otherwise).
    SessionSnapshot snapshot() const { return options_.ownThread ? snap_ : session_->snapshot(); }
    // The box is ready for jobs (its link is up).
    bool linkReady() const { return snapshot().linkReady; }
    // Commands (Connect, the jobs) posted to the session's thread that have
    // not returned there yet.
    int commandsInFlight() const { return commandsInFlight_; }
    // The session's settings from the controls (before Connect).
    void FillSettings();

    // ---- operations the parts share ----
    // The rule of shown and usable buttons, from the session's state.
    void EnableButtons(bool enable);
    void SetCaptions();
    void GetLoader(const QString& model);
    bool ListLocalIPs(QStringList& list);
    void doEvents() { surf_.processMessages(); }

    // ---- output ----
    // Everything the memo shows, CR LF line breaks (what Save log writes).
    const QString& MemoText() const { return memoText_; }
    // The memo keeps at least this many of the latest whole lines; when it
    // holds MemoLineSlack more, the oldest ones beyond the limit go.
    static constexpr int MemoLineLimit = 20000;
    static constexpr int MemoLineSlack = 2000;
    // The folders used last and the latest images (at most
    // RecentImageLimit, newest first), as the settings keep them.
    static constexpr int RecentImageLimit = 8;
    const RecentFiles& recentFiles() const { return recent_; }
    // Reads the port list again and shows it, keeping the chosen port when
    // it is still there; while a box is connected the list stays as it is
    // and is read once the connection has ended.
    void RefreshPorts();

    // How many lines the memo has dropped since it was last cleared.
    std::int64_t MemoDroppedLines() const { return memoDropped_; }
    // A message box of the window's own (not of a job).
    MsgResult MessageBox(MsgType type, const QString& text, MsgButtons buttons = MsgButtons::Ok)
    {
        return options_.ownThread ? surf_.messageBox(type, text, buttons) : session_->MessageBox(type, text, buttons);
    }
    void Terminate();  // ask the application to end

    Surfaces& surfaces() { return surf_; }
    // The records of the jobs (File > Records..., the Flash dialog's note).
    WindowRecords& records() { return records_; }
    // The files a saved log must not land on: the port (the open one and
    // the chosen one) and the front end's kept files.
    KeptFiles keptFiles();
    // The Connect button's state: a connection is open (or its Connect is
    // on its way to the session's thread).
    bool connected() const { return options_.ownThread ? snap_.connected || connectPending_ : session_->connected(); }

    // A job of the session runs.
    bool jobRunning() const { return options_.ownThread ? snap_.jobRunning : session_->jobRunning(); }
    // The window is being closed: whether it may close now.  While a job
    // runs the user is asked first; Yes stops the job as an abort and the
    // program ends once it has unwound.
    bool FormCloseQuery();
    bool exitRequested() const { return options_.ownThread ? endRequested_ : session_->endRequested(); }
    // A logout, a shutdown or Ctrl+C (the signal's name): the program ends
    // as Exit ends it, settings saved and the port released; a running job
    // first ends as an abort, as a press of Connect ends it.
    void EndOnSignal(const QString& signal);
    // Shows changes made to the controls' model.
    void ShowControls() { Changed(FormPart::Controls); }

    // ---- what the session reports ----
    void logAppend(const QString& text) override { MemoAppend(text); }
    void logCleared() override { MemoClear(); }
    void statusChanged(const QString& text) override;
    void progressChanged(int position, int min, int max) override;
    void figuresChanged(const QString& text) override;
    void boxTypeChanged(const QString& text) override;
    void progress(int position, int maximum, const QString& text, const QString& figures) override
    {
        surf_.progress(position, maximum, text, figures);
    }
    void repaint() override { surf_.repaint(); }
    void sessionChanged(const SessionSnapshot& snapshot) override { snap_ = snapshot; }
    void stateChanged(SessionState state) override;
    void commandsChanged(bool enable) override
    {
        sessionCommands_ = enable;
        EnableButtons(enable);
    }
    void flashCommandChanged(bool enable) override;
    void pingUnavailable() override;
    void portLost(const QString& port) override;
    void message(MsgType type, const QString& text) override { surf_.messageBox(type, text, MsgButtons::Ok); }
    MsgResult ask(MsgType type, const QString& text) override { return surf_.messageBox(type, text, MsgButtons::YesNo); }
    // The image and backup dialogs open in the folder used last, the image
    // dialog with the latest images; a dropped image answers the image
    // dialog of the flash it started.
    QString openFile(const TFileDialog& dialog) override;
    QString saveFile(const TFileDialog& dialog) override;
    void backupSaved(const QString& path, const QString& model) override;
    void processMessages() override { surf_.processMessages(); }
    bool processPendingMessages() override { return surf_.processPendingMessages(); }
    void boxReady(const QString& model, bool networked) override { surf_.boxReady(model, networked); }
    void attachFailed(const QString& reason) override { surf_.attachFailed(reason); }
    void jobStarted(const QString& name) override { surf_.jobStarted(name); }
    void flashLeftChanged(const QString& name) override { surf_.flashLeftChanged(name); }
    void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) override;
    void ended() override;

private:
    void SetLanguage(int index);
    // Which menus and menu entries are usable now (part of EnableButtons).
    void ApplyMenuRule();
    // The serial port went away: a connection without its port is over.
    void EndLostConnection();
    void LoadSettings();
    void SaveSettings();
    bool ListComPorts(QStringList& ports);
    void StartPortWatch();
    void NoteImage(const QString& path);
    // The image chosen for a flash, or "" when the user does not want a
    // backup the records name as another model's flashed onto this box.
    QString ConfirmImage(const QString& path);
    void Changed(FormPart part);
    // Runs call with the session: at once on this thread, or posted to the
    // session's thread (what it raises is shown there as an error box).
    void WithSession(std::function<void(BoxSession&)> call);
    // Changes the session's settings the same way.
    void ChangeSettings(std::function<void(SessionSettings&)> change);
    // A timed line in the log.
    void SayInLog(const QString& line);
    // The session is to end once its running job has unwound.
    void RequestEnd();
    // Runs a job command of the session; on a thread of its own, `after`
    // runs on the window's thread once the command has returned there.
    void RunJob(std::function<void(BoxSession&)> command, std::function<void()> after = {});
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

    Surfaces& surf_;
    TForm1Options options_;
    QString memoText_;
    int memoLines_ = 0;            // line breaks in memoText_
    std::int64_t memoDropped_ = 0; // whole lines dropped from its front

    std::unique_ptr<BoxSession> session_;  // on the window's thread
    std::unique_ptr<SessionHost> host_;    // or on a thread of its own
    WindowRecords records_;
    // ---- with the session on a thread of its own ----
    SessionSnapshot snap_;          // the state the last report carried
    bool connectPending_ = false;   // Connect posted, not yet returned
    bool disconnectWanted_ = false; // Disconnect pressed before the port was open
    bool endRequested_ = false;     // the program ends once the job has unwound
    bool sessionCommands_ = true;   // what the session's last commandsChanged said
    int commandsInFlight_ = 0;
    // What the session's thread kept of the job that has just ended: its
    // record (none to keep) and whether its serial port is gone.
    std::optional<records::Record> endedJobRecord_;
    bool endedJobPortGone_ = false;

    RecentFiles recent_;
    std::optional<QString> droppedImage_;  // answers the next image dialog
    QString openedWith_;                   // the next image dialog starts at it
    QFileSystemWatcher* portWatch_ = nullptr;
    QTimer* portSettle_ = nullptr;  // one read for a burst of changes
    bool portsStale_ = false;       // changed while a box was connected
    bool commandsEnabled_ = true;   // the last EnableButtons said so
    bool portLostInJob_ = false;    // the port went away while a job ran
};

} // namespace zt
