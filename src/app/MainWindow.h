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

namespace zt {

class MainWindow : public QMainWindow, public Surfaces {
    Q_OBJECT
public:
    // Width and height of the client area (below the menu bar, status bar included).
    static constexpr int ClientWidth = 512;
    static constexpr int ClientHeight = 479;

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

protected:
    void closeEvent(QCloseEvent* event) override;
    // An image file dropped onto the window is flashed (TForm1::FormDropFiles).
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildWidgets();
    void buildMenus();
    void connectInput();
    void syncControls();
    void syncStatusBar();
    void syncProgress();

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
    QGroupBox* GroupBox3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QProgressBar* PB_Progress = nullptr;
    QLabel* Lb_Status = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    QPlainTextEdit* Memo = nullptr;
    QLabel* StatusPanels[3] = {};

    QMenu* Datei1 = nullptr;
    QAction* SaveLog1 = nullptr;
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
};

} // namespace zt
