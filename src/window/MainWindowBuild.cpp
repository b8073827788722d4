// The window's widgets and menus as the design has them, their places as
// the window grows, and the input they pass to the controller.
#include "FocusRing.h"
#include "MainWindow.h"
#include "RecordsDialog.h"
#include "StationView.h"
#include "common/EventPass.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"
#include "session/StoredSettings.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QTextOption>
#include <QTranslator>
#include <algorithm>


namespace zt {

namespace {

// A drop-down list whose open list is as wide as its longest name, however
// narrow the closed box is (device paths under /dev/serial/by-id are long).
class WholeNamesComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

    void showPopup() override
    {
        int widest = 0;
        for (int i = 0; i < count(); ++i)
            widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)));
        // Room for the frame, the margins and a scroll bar.
        view()->setMinimumWidth(widest + 40);
        QComboBox::showPopup();
    }
};

template <typename W>
W* Make(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(geometry);
    return w;
}

// The place of a command button in the design: four columns, two rows.
QRect ButtonSlot(int column, int row)
{
    constexpr int width = 114, height = 26, left = 12, gap = 6;
    return {left + column * (width + gap), 20 + row * (height + 6), width, height};
}

// The design's geometry of a control, moved by (dx, dy) and grown by
// (dw, dh).
void Place(QWidget* w, const QRect& design, int dx, int dy, int dw, int dh)
{
    const QRect r(design.x() + dx, design.y() + dy, design.width() + dw, design.height() + dh);
    if (w->geometry() != r)
        w->setGeometry(r);
}

} // namespace

void MainWindow::buildWidgets()
{
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("ClientArea"));
    setCentralWidget(central);

    GB_Serial = Make<QGroupBox>(central, "GB_Serial", {8, 4, 196, 104});
    Label3 = Make<QLabel>(GB_Serial, "Label3", {10, 24, 176, 20});
    ComComboBox1 = Make<WholeNamesComboBox>(GB_Serial, "ComComboBox1", {10, 46, 176, 26});

    GB_Network = Make<QGroupBox>(central, "GB_Network", {212, 4, 292, 104});
    // The check box sits on the group's frame, not inside it, so that it
    // stays usable while the group is disabled.
    CB_UseNet = Make<QCheckBox>(central, "CB_UseNet", {222, 0, 200, 20});
    CB_UseNet->setAutoFillBackground(true);
    Label1 = Make<QLabel>(GB_Network, "Label1", {10, 22, 118, 24});
    PcIP = Make<QLineEdit>(GB_Network, "PcIP", {132, 22, 150, 24});
    Label2 = Make<QLabel>(GB_Network, "Label2", {10, 48, 118, 24});
    BoxIP = Make<QLineEdit>(GB_Network, "BoxIP", {132, 48, 150, 24});
    Label6 = Make<QLabel>(GB_Network, "Label6", {10, 74, 118, 24});
    CBox_IPs = Make<QComboBox>(GB_Network, "CBox_IPs", {132, 74, 150, 24});

    GroupBox2 = Make<QGroupBox>(central, "GroupBox2", {8, 112, 496, 86});
    // Every button has its own place, shown or not: a model with fewer
    // commands leaves gaps rather than moving the others.
    Bt_StartStop = Make<QPushButton>(GroupBox2, "Bt_StartStop", ButtonSlot(0, 0));
    Bt_Ping = Make<QPushButton>(GroupBox2, "Bt_Ping", ButtonSlot(1, 0));
    Bt_FlashErase = Make<QPushButton>(GroupBox2, "Bt_FlashErase", ButtonSlot(2, 0));
    Bt_Flash = Make<QPushButton>(GroupBox2, "Bt_Flash", ButtonSlot(3, 0));
    Bt_Flash2ndStage = Make<QPushButton>(GroupBox2, "Bt_Flash2ndStage", ButtonSlot(1, 1));
    Bt_Backup = Make<QPushButton>(GroupBox2, "Bt_Backup", ButtonSlot(2, 1));
    Bt_FlashBMon = Make<QPushButton>(GroupBox2, "Bt_FlashBMon", ButtonSlot(0, 1));
    // Cancel takes the place of the button that is never shown, under
    // Connect; Esc presses it (buildReach).
    Bt_Cancel = Make<QPushButton>(GroupBox2, "Bt_Cancel", ButtonSlot(0, 1));
    Bt_Exit = Make<QPushButton>(GroupBox2, "Bt_Exit", ButtonSlot(3, 1));

    GroupBox3 = Make<QGroupBox>(central, "GroupBox3", {8, 202, 496, 106});
    Label4 = Make<QLabel>(GroupBox3, "Label4", {10, 22, 60, 20});
    // The bar says how far the transfer is: "42%".
    PB_Progress = Make<QProgressBar>(GroupBox3, "PB_Progress", {74, 20, 410, 22});
    PB_Progress->setFormat(QStringLiteral("%p%"));
    PB_Progress->setAlignment(Qt::AlignCenter);
    PB_Progress->setTextVisible(false);
    Label5 = Make<QLabel>(GroupBox3, "Label5", {10, 44, 60, 20});
    // Two lines, so that the longer step texts of some languages fit.
    Lb_Status = Make<QLabel>(GroupBox3, "Lb_Status", {74, 44, 410, 34});
    Lb_Status->setAlignment(Qt::AlignCenter);
    Lb_Status->setWordWrap(true);
    // The rate and the time left at the window's own size, under the step.
    Lb_Figures = Make<QLabel>(GroupBox3, "Lb_Figures", {74, 80, 410, 20});
    Lb_Figures->setAlignment(Qt::AlignCenter);

    GroupBox4 = Make<QGroupBox>(central, "GroupBox4", {8, 312, 496, 164});
    Memo = Make<QPlainTextEdit>(GroupBox4, "Memo", {8, 20, 480, 136});
    Memo->setReadOnly(true);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Long lines (a port's diagnosis, an image's path and checksum) wrap
    // at the log's width instead of hiding behind a scroll bar.
    Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);

    auto* bar = new QStatusBar(this);
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(true);
    QFont small = bar->font();
    small.setPointSizeF(small.pointSizeF() - 1.5);
    bar->setFont(small);
    setStatusBar(bar);
    for (int i = 0; i < 3; ++i) {
        StatusPanels[i] = new QLabel(bar);
        StatusPanels[i]->setObjectName(QStringLiteral("StatusBar1_Panel%1").arg(i));
        StatusPanels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // Panel 0 grows past its width when a language's box type text needs
        // it; the last panel takes the rest of the bar.
        const int width = TStatusBar::widths[static_cast<std::size_t>(i)];
        if (i == 1)
            StatusPanels[i]->setFixedWidth(width);
        else
            StatusPanels[i]->setMinimumWidth(width);
        if (width == 0)
            StatusPanels[i]->hide();
        bar->addWidget(StatusPanels[i], i == 2 ? 1 : 0);
    }
    // The design's client area is the smallest below the menu bar.
    central->setMinimumSize(ClientWidth, ClientHeight - bar->sizeHint().height());
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && Bt_Cancel->isEnabled()) {
        Bt_Cancel->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    layoutClient();
}

void MainWindow::layoutClient()
{
    QWidget* central = centralWidget();
    if (!central)
        return;
    // What the client area has beyond its design size.
    const int dw = std::max(0, central->width() - central->minimumWidth());
    const int dh = std::max(0, central->height() - central->minimumHeight());
    // The port list takes the extra width of the top row; the network
    // group moves along with its check box.
    Place(GB_Serial, {8, 4, 196, 104}, 0, 0, dw, 0);
    Place(ComComboBox1, {10, 46, 176, 26}, 0, 0, dw, 0);
    Place(GB_Network, {212, 4, 292, 104}, dw, 0, 0, 0);
    CB_UseNet->move(222 + dw, 0);
    Place(GroupBox2, {8, 112, 496, 86}, 0, 0, dw, 0);
    // The buttons keep their places towards the group's right edge.
    const std::pair<QPushButton*, QPoint> buttons[] = {
        {Bt_StartStop, {0, 0}}, {Bt_Ping, {1, 0}},   {Bt_FlashErase, {2, 0}}, {Bt_Flash, {3, 0}},
        {Bt_Cancel, {0, 1}},    {Bt_FlashBMon, {0, 1}}, {Bt_Flash2ndStage, {1, 1}}, {Bt_Backup, {2, 1}},
        {Bt_Exit, {3, 1}},
    };
    for (const auto& [button, slot] : buttons)
        Place(button, ButtonSlot(slot.x(), slot.y()), dw, 0, 0, 0);
    Place(GroupBox3, {8, 202, 496, 106}, 0, 0, dw, 0);
    Place(PB_Progress, {74, 20, 410, 22}, 0, 0, dw, 0);
    Place(Lb_Status, {74, 44, 410, 34}, 0, 0, dw, 0);
    Place(Lb_Figures, {74, 80, 410, 20}, 0, 0, dw, 0);
    // The log takes the rest.
    Place(GroupBox4, {8, 312, 496, 164}, 0, 0, dw, dh);
    Place(Memo, {8, 20, 480, 136}, 0, 0, dw, dh);
    if (focusRing_)
        focusRing_->place();
}

void MainWindow::buildMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("Menu1"));
    Datei1 = bar->addMenu(QString());
    Datei1->setObjectName(QStringLiteral("Datei1"));
    SaveLog1 = Datei1->addAction(QString());
    SaveLog1->setObjectName(QStringLiteral("SaveLog1"));
    SaveLog1->setShortcut(QKeySequence::Save);
    SaveLog1->setShortcutContext(Qt::WindowShortcut);
    // Ctrl+S also while the menu bar is not open.
    addAction(SaveLog1);
    Records1 = Datei1->addAction(QString());
    Records1->setObjectName(QStringLiteral("Records1"));
    Station1 = Datei1->addAction(QString());
    Station1->setObjectName(QStringLiteral("Station1"));
    Datei1->addSeparator();
    Exit1 = Datei1->addAction(QString());
    Exit1->setObjectName(QStringLiteral("Exit1"));

    Language1 = bar->addMenu(QString());
    Language1->setObjectName(QStringLiteral("Language1"));
    const auto language = [&](const char* name) {
        QAction* a = Language1->addAction(QString());
        a->setObjectName(QString::fromLatin1(name));
        a->setCheckable(true);
        return a;
    };
    English1 = language("English1");
    German1 = language("German1");
    Norwegian1 = language("Norwegian1");
    Turkish1 = language("Turkish1");
    Spanish1 = language("Spanish1");
    Portugese1 = language("Portugese1");

    Extras1 = bar->addMenu(QString());
    Extras1->setObjectName(QStringLiteral("Extras1"));
    QX230 = Extras1->addMenu(QString());
    QX230->setObjectName(QStringLiteral("QX230"));
    QXRecoverbadsectors = QX230->addAction(QString());
    QXRecoverbadsectors->setObjectName(QStringLiteral("QXRecoverbadsectors"));
    QXRecoverbadsectors->setCheckable(true);
    Verify1 = Extras1->addAction(QString());
    Verify1->setObjectName(QStringLiteral("Verify1"));
    BackupFirst1 = Extras1->addAction(QString());
    BackupFirst1->setObjectName(QStringLiteral("BackupFirst1"));
    BackupFirst1->setCheckable(true);
    ChangedOnly1 = Extras1->addAction(QString());
    ChangedOnly1->setObjectName(QStringLiteral("ChangedOnly1"));
    ChangedOnly1->setCheckable(true);
}

void MainWindow::connectInput()
{
    TForm1& f = *form_;
    const auto click = [this](QPushButton* b, void (TForm1::*handler)()) {
        connect(b, &QPushButton::clicked, this, [this, handler] { form_->Invoke([&] { (form_.get()->*handler)(); }); });
    };
    click(Bt_StartStop, &TForm1::Bt_StartStopClick);
    click(Bt_Ping, &TForm1::ButtonPingClick);
    click(Bt_FlashErase, &TForm1::Bt_FlashEraseClick);
    click(Bt_Flash, &TForm1::Bt_FlashClick);
    click(Bt_Flash2ndStage, &TForm1::Bt_Flash2ndClick);
    click(Bt_Backup, &TForm1::Bt_BackupClick);
    click(Bt_Exit, &TForm1::Bt_ExitClick);
    click(Bt_FlashBMon, &TForm1::Bt_FlashBMonClick);
    click(Bt_Cancel, &TForm1::Bt_CancelClick);

    const auto trigger = [this](QAction* a, void (TForm1::*handler)()) {
        connect(a, &QAction::triggered, this, [this, handler] {
            form_->Invoke([&] { (form_.get()->*handler)(); });
            syncControls(); // the model decides the check marks
        });
    };
    trigger(SaveLog1, &TForm1::SaveLog1Click);
    connect(Records1, &QAction::triggered, this, [this] {
        RecordsDialog dialog(form_->records(), this);
        dialog.exec();
    });
    connect(Station1, &QAction::triggered, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, Translate(192, QStringLiteral("Open station file")));
        if (!file.isEmpty())
            openStation(file);
    });
    trigger(Exit1, &TForm1::Bt_ExitClick);
    trigger(English1, &TForm1::English1Click);
    trigger(German1, &TForm1::German1Click);
    trigger(Norwegian1, &TForm1::Norwegian1Click);
    trigger(Turkish1, &TForm1::Turkish1Click);
    trigger(Spanish1, &TForm1::Spanish1Click);
    trigger(Portugese1, &TForm1::Portugese1Click);
    trigger(QXRecoverbadsectors, &TForm1::QXRecoverbadsectorsClick);
    trigger(Verify1, &TForm1::Verify1Click);
    trigger(BackupFirst1, &TForm1::BackupFirst1Click);
    trigger(ChangedOnly1, &TForm1::ChangedOnly1Click);

    connect(CB_UseNet, &QCheckBox::clicked, this, [&f](bool checked) {
        f.CB_UseNet.checked = checked;
        f.Invoke([&] { f.Cb_UseNetClick(); });
    });
    connect(ComComboBox1, QOverload<int>::of(&QComboBox::activated), this, [&f](int index) {
        f.ComComboBox1.itemIndex = index;
        f.Invoke([&] { f.ComComboBox1Change(); });
    });
    connect(CBox_IPs, QOverload<int>::of(&QComboBox::activated), this, [&f](int index) {
        f.CBox_IPs.itemIndex = index;
        f.Invoke([&] { f.CBox_IPsSelect(); });
    });
    connect(PcIP, &QLineEdit::textEdited, this, [&f](const QString& text) { f.PcIP.text = text; });
    connect(BoxIP, &QLineEdit::textEdited, this, [&f](const QString& text) { f.BoxIP.text = text; });
}

StationView* MainWindow::openStation(const QString& path)
{
    auto view = std::make_unique<StationView>();
    QString error;
    if (!view->load(path, &error)) {
        QMessageBox::warning(this, Translate(177, QStringLiteral("Station")), error);
        return nullptr;
    }
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->show();
    return view.release();
}

} // namespace zt
