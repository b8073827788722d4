// The window for the keyboard and for a screen reader: the order Tab
// follows, the labels that name their fields, the shortcuts of the
// commands, a focus frame, and the names of the status fields.
#include "FocusRing.h"
#include "MainWindow.h"
#include "locale/Catalogue.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

namespace zt {

namespace {

// A caption as a name: without its mnemonic, the blanks around it and
// the colon after it (" Port:" names the field "Port").
QString NameOf(QString caption)
{
    caption.remove(u'&');
    caption = caption.trimmed();
    while (caption.endsWith(u':'))
        caption.chop(1);
    return caption.trimmed();
}

void Name(QWidget* w, const QString& name)
{
    if (w->accessibleName() != name)
        w->setAccessibleName(name);
}

void Describe(QWidget* w, const QString& text)
{
    if (w->accessibleDescription() != text)
        w->setAccessibleDescription(text);
}

void Tip(QWidget* w, const QString& tip)
{
    if (w->toolTip() != tip)
        w->setToolTip(tip);
}

// "Connect (F5)": the caption with the key that presses the button.
QString WithKey(const QString& caption, const QKeySequence& key)
{
    return NameOf(caption) + QStringLiteral(" (") + key.toString(QKeySequence::NativeText) + u')';
}

QAction* Key(QWidget* window, const char* name, const QKeySequence& key)
{
    auto* a = new QAction(window);
    a->setObjectName(QString::fromLatin1(name));
    a->setShortcut(key);
    a->setShortcutContext(Qt::WindowShortcut);
    window->addAction(a);
    return a;
}

} // namespace

void MainWindow::buildReach()
{
    // Each label names the field beside it; a screen reader says so.
    Label3->setBuddy(ComComboBox1);
    Label1->setBuddy(PcIP);
    Label2->setBuddy(BoxIP);
    Label6->setBuddy(CBox_IPs);
    Label4->setBuddy(PB_Progress);
    Label5->setBuddy(Lb_Status);

    // The log is read and copied with the keyboard too; Tab leaves it.
    Memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    Memo->setTabChangesFocus(true);
    Memo->setFocusPolicy(Qt::StrongFocus);
    Bt_FlashBMon->setFocusPolicy(Qt::NoFocus);

    // Tab goes as the eye reads: the port, the network fields, the
    // commands row by row, the log.
    QWidget* const order[] = {ComComboBox1, CB_UseNet, PcIP,     BoxIP,       CBox_IPs,         Bt_StartStop,
                              Bt_Ping,      Bt_FlashErase, Bt_Flash, Bt_Cancel, Bt_Flash2ndStage, Bt_Backup,
                              Bt_Exit,      Memo};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // The commands' keys.  A button's own shortcut is its mnemonic (its
    // caption sets it), so the keys are the window's.  F5 while a job
    // runs asks as Cancel does, rather than dropping the connection under
    // the job as a click on Disconnect would.
    ConnectKey = Key(this, "ConnectKey", QKeySequence(Qt::Key_F5));
    connect(ConnectKey, &QAction::triggered, this, [this] {
        if (form_->jobRunning() && Bt_Cancel->isEnabled())
            Bt_Cancel->click();
        else if (Bt_StartStop->isEnabled())
            Bt_StartStop->click();
    });
    FlashKey = Key(this, "FlashKey", QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(FlashKey, &QAction::triggered, this, [this] {
        if (Bt_Flash->isEnabled() && Bt_Flash->isVisibleTo(this))
            Bt_Flash->click();
    });
    CancelKey = Key(this, "CancelKey", QKeySequence(Qt::Key_Escape));
    connect(CancelKey, &QAction::triggered, this, [this] {
        if (Bt_Cancel->isEnabled() && Bt_Cancel->isVisibleTo(this))
            Bt_Cancel->click();
    });

    focusRing_ = new FocusRing(this);
}

void MainWindow::syncReach()
{
    const TForm1& f = *form_;
    // A key works while its button does.
    ConnectKey->setEnabled(Bt_StartStop->isEnabled() || (f.jobRunning() && Bt_Cancel->isEnabled()));
    FlashKey->setEnabled(Bt_Flash->isEnabled() && Bt_Flash->isVisibleTo(this));
    CancelKey->setEnabled(Bt_Cancel->isEnabled() && Bt_Cancel->isVisibleTo(this));
    const bool noPort = !f.connected() && f.ComComboBox1.text().isEmpty();
    Tip(Bt_StartStop, noPort ? Translate(137, QStringLiteral("Choose the box's serial port first."))
                             : WithKey(f.Bt_StartStop.caption, ConnectKey->shortcut()));
    Tip(Bt_Flash, WithKey(f.Bt_Flash.caption, FlashKey->shortcut()));
    Tip(Bt_Cancel, WithKey(f.Bt_Cancel.caption, CancelKey->shortcut()));

    // Fields are named by their labels, the lists and the log by what
    // they hold.
    Name(ComComboBox1, NameOf(f.Label3.caption));
    Name(PcIP, NameOf(f.Label1.caption));
    Name(BoxIP, NameOf(f.Label2.caption));
    Name(CBox_IPs, NameOf(f.Label6.caption));
    Name(GB_Network, NameOf(f.CB_UseNet.caption));
    const QString progress = NameOf(f.Label4.caption);
    Name(PB_Progress, progress.isEmpty() ? NameOf(f.GroupBox3.caption) : progress);
    Name(Lb_Status, NameOf(f.Label5.caption));
    Name(Memo, NameOf(f.GroupBox4.caption));
    syncStatusNames();
}

void MainWindow::syncStatusNames()
{
    // The status fields: a fixed name, what they show as the description.
    const TStatusBar& bar = form_->StatusBar1;
    const QString figures = Translate(136, QStringLiteral("Rate and time left"));
    Name(StatusPanels[0], Translate(135, QStringLiteral("Box type")));
    Describe(StatusPanels[0], bar.panels[0]);
    Name(StatusPanels[2], figures);
    Describe(StatusPanels[2], bar.panels[2]);
    Name(Lb_Figures, figures);
    Describe(Lb_Figures, bar.panels[2]);
    Describe(Lb_Status, form_->Lb_Status.caption);
}

} // namespace zt
