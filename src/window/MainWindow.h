// The main window with widgets: shows the core's form model and feeds the
// user's input back to it.
#pragma once
#include "DesktopNotifier.h"
#include "Form1.h"
#include "Surfaces.h"

#include <QMainWindow>
#include <memory>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTranslator;

namespace zt {

class MainWindow : public QMainWindow, public Surfaces {
    Q_OBJECT
public:
    // Opens the Station view for a station file (File > Station...,
    // zentaro --station FILE); a file that cannot be used is told in a
    // message box.  Null when it could not be opened.
    class StationView* openStation(const QString& path);
    // Width and height of the client area (below the menu bar, status bar
    // included) as designed: the smallest the window can be made.  Extra
    // room goes to the log; extra width also to the port list and the
    // progress group.
    static constexpr int ClientWidth = 512;
    static constexpr int ClientHeight = 501;
    // The setting that keeps the window's size from one run to the next.
    static constexpr char WindowSizeKey[] = "WindowSize";

    explicit MainWindow(TForm1Options options = {});
    ~MainWindow() override;

    TForm1& form() { return *form_; }

    // Surfaces
    void memoAppend(const QString& text) override;
    void memoClear() override;
    void memoDropLines(int lines) override;
    void formChanged(FormPart part) override;
    void repaint() override;
    void processMessages() override;
    bool processPendingMessages() override;
    MsgResult messageBox(MsgType type, const QString& text, MsgButtons buttons) override;
    QString openFileDialog(const TFileDialog& dialog) override;
    QString saveFileDialog(const TFileDialog& dialog) override;
    void showWindow(bool visible) override;
    void terminate() override;
    void jobStarted(const QString& name) override;
    void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) override;

    // Loads Qt's own translations (file dialogs, Yes and No) for a row of
    // the catalogue; false when the system has none for it (English needs
    // none).  The Language menu calls it through the captions.
    bool loadQtTranslation(int languageRow);
    // The file of Qt's base translations for a row, "" when there is none.
    static QString QtTranslationFile(int languageRow);

protected:
    void closeEvent(QCloseEvent* event) override;
    // An image file dropped onto the window is flashed (TForm1::FormDropFiles).
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Esc that no control took stops the running job, as Cancel does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildWidgets();
    void buildMenus();
    void connectInput();
    // Tab order, the labels' fields, the commands' keys, the focus frame.
    void buildReach();
    void syncControls();
    // The keys' and the controls' names, tips and descriptions.
    void syncReach();
    void syncStatusNames();
    void syncStatusBar();
    void syncProgress();
    // The controls placed for the client area's size.
    void layoutClient();
    void restoreWindowSize();
    void saveWindowSize();
    // A transfer runs (a job, or the loader upload of a connection that
    // has no ready box yet): the bar shows its progress; otherwise empty.
    bool transferRuns() const;

    // A message box of a job (its result, or a question), or the end of a
    // job that showed none, while the window is not in front: a desktop
    // notification, one until the user answers a box.
    void noticeAway(const QString& summary, const QString& body, bool urgent);

    std::unique_ptr<TForm1> form_;
    DesktopNotifier notifier_;
    QString jobName_;            // the running job's, "" between jobs
    bool noticeSent_ = false;     // notified since the job began or a box was answered
    bool answeredInJob_ = false;  // the user answered a message box of the running job

    QGroupBox* GB_Serial = nullptr;
    QLabel* Label3 = nullptr;
    QComboBox* ComComboBox1 = nullptr;
    QCheckBox* CB_UseNet = nullptr;
    QGroupBox* GB_Network = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* PcIP = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* BoxIP = nullptr;
    QLabel* Label6 = nullptr;
    QComboBox* CBox_IPs = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QPushButton* Bt_StartStop = nullptr;
    QPushButton* Bt_Ping = nullptr;
    QPushButton* Bt_FlashErase = nullptr;
    QPushButton* Bt_Flash = nullptr;
    QPushButton* Bt_Flash2ndStage = nullptr;
    QPushButton* Bt_Backup = nullptr;
    QPushButton* Bt_FlashBMon = nullptr;
    QPushButton* Bt_Exit = nullptr;
    QPushButton* Bt_Cancel = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QProgressBar* PB_Progress = nullptr;
    QLabel* Lb_Status = nullptr;
    QLabel* Lb_Figures = nullptr; // rate and time left, as status bar panel 2
    QGroupBox* GroupBox4 = nullptr;
    QPlainTextEdit* Memo = nullptr;
    QLabel* StatusPanels[3] = {};

    QMenu* Datei1 = nullptr;
    QAction* SaveLog1 = nullptr;
    QAction* Station1 = nullptr;
    QAction* Records1 = nullptr;
    QAction* Exit1 = nullptr;
    QMenu* Language1 = nullptr;
    QAction* English1 = nullptr;
    QAction* German1 = nullptr;
    QAction* Norwegian1 = nullptr;
    QAction* Turkish1 = nullptr;
    QAction* Spanish1 = nullptr;
    QAction* Portugese1 = nullptr;
    QMenu* Extras1 = nullptr;
    QMenu* QX230 = nullptr;
    QAction* QXRecoverbadsectors = nullptr;
    QAction* Verify1 = nullptr;
    QAction* BackupFirst1 = nullptr;
    QAction* ChangedOnly1 = nullptr;

    // F5 Connect, Ctrl+O Flash, Esc Cancel (Ctrl+S is Save log's own).
    QAction* ConnectKey = nullptr;
    QAction* FlashKey = nullptr;
    QAction* CancelKey = nullptr;
    class FocusRing* focusRing_ = nullptr;

    std::unique_ptr<QTranslator> qtTranslator_;
    int qtLanguage_ = -1; // the row whose Qt translation is loaded
};

} // namespace zt
