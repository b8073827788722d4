// The window without a mouse, and for a screen reader, through the real
// widgets: the order Tab follows and the name of every control (from the
// window's accessibility tree), the mnemonics of every button and menu in
// every language, the Language menu, the commands' keys, a focus frame that
// stands out, Connect waiting for a port, buttons that keep their places,
// and the adapters' names in the port list.
#include "FormHarness.h"
#include "PtyPair.h"
#include "TestSupport.h"
#include "window/FocusRing.h"
#include "window/MainWindow.h"
#include "locale/Catalogue.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>

using namespace zt;
using namespace zt::test;

namespace {

// A window whose dialogs answer at once: the image dialog with nothing
// (the job ends before anything is sent), questions with No.  `inDialog`
// runs while the image dialog would be open.
class QuietWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    std::function<void()> inDialog;
    QString openFileDialog(const TFileDialog&) override
    {
        if (inDialog)
            inDialog();
        return QString();
    }
    QString saveFileDialog(const TFileDialog&) override { return QString(); }
    MsgResult messageBox(MsgType, const QString&, MsgButtons buttons) override
    {
        return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
    }
};

// A caption as the user reads it.
QString Plain(QString caption)
{
    return caption.remove(u'&');
}

class WindowReach : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(box.ok());
        ClearSettings();
        BuildLocales();
        LanguageIndex = LangENG;
        options = FixedSystem();
        options.portWatchFolders = QStringList();
        options.handlerRan = [this](const char* handler) { handlers << QString::fromLatin1(handler); };
    }
    void TearDown() override
    {
        window.reset();
        LanguageIndex = LangENG;
    }

    void Open(bool withPort = true)
    {
        if (withPort)
            options.extraPorts = {box.slavePath()};
        window = std::make_unique<QuietWindow>(options);
        window->form().FormCreate();
        QApplication::processEvents();
    }

    // Shown and in front, so that its keys work as they do for the user.
    void ShowInFront()
    {
        window->show();
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    TForm1& form() { return window->form(); }
    template <typename W = QWidget>
    W* child(const char* name)
    {
        return window->findChild<W*>(QString::fromLatin1(name));
    }

    // The box ready as the console leaves a box of `model` after its attach.
    void MakeReady(const QString& model)
    {
        if (!form().connected())
            child<QPushButton>("Bt_StartStop")->click();
        ASSERT_TRUE(form().connected()) << form().Lb_Status.caption.toStdString();
        form().GetLoader(model);
        form().session().qx().link_state = 1;
        form().EnableButtons(true);
        form().ShowControls();
        QApplication::processEvents();
        ASSERT_TRUE(child<QPushButton>("Bt_Flash")->isEnabled());
    }

    // Presses a key as the user does: to the control that has the focus.
    void Press(const QKeySequence& key)
    {
        QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QTest::keySequence(to, key);
        QApplication::processEvents();
    }

    PtyPair box;
    TForm1Options options;
    std::unique_ptr<QuietWindow> window;
    QStringList handlers;
};

// Every accessible object under the window, by the widget it stands for.
void Walk(QAccessibleInterface* node, std::map<QObject*, QAccessibleInterface*>& found, int depth = 0)
{
    if (!node || depth > 40)
        return;
    if (node->object())
        found.emplace(node->object(), node);
    for (int i = 0; i < node->childCount(); ++i)
        Walk(node->child(i), found, depth + 1);
}

// The label whose buddy a control is, as a screen reader finds it.
QLabel* LabelOf(QWidget* control)
{
    for (QLabel* label : control->window()->findChildren<QLabel*>())
        if (label->buddy() == control)
            return label;
    return nullptr;
}

QString StrippedLabel(const QLabel* label)
{
    QString text = Plain(label->text()).trimmed();
    while (text.endsWith(u':'))
        text.chop(1);
    return text.trimmed();
}

// Tab goes through every control in reading order and back to the first;
// each control the walk reaches, and every field, list, progress bar and
// status field, has a name in the window's accessibility tree; a field's
// name is its label's, and the label is its buddy.
TEST_F(WindowReach, TabReachesEveryControlInOrderAndEachHasAName)
{
    Open();
    // Every control usable at once, as no single state of a box has them.
    TForm1& f = form();
    for (TButton* b : {&f.Bt_StartStop, &f.Bt_Ping, &f.Bt_FlashErase, &f.Bt_Flash, &f.Bt_Flash2ndStage, &f.Bt_Backup,
                       &f.Bt_Cancel, &f.Bt_Exit})
        b->visible = b->enabled = true;
    f.CB_UseNet.checked = true;
    f.Cb_UseNetClick();
    f.session().SetBoxTypeText(Translate(49, QStringLiteral("box type:")) + QStringLiteral(" QX110"));
    f.ShowControls();
    ShowInFront();

    const char* const order[] = {"ComComboBox1", "CB_UseNet",        "PcIP",      "BoxIP",   "CBox_IPs",
                                 "Bt_StartStop", "Bt_Ping",          "Bt_FlashErase", "Bt_Flash", "Bt_Cancel",
                                 "Bt_Flash2ndStage", "Bt_Backup",    "Bt_Exit",   "Memo"};
    child("ComComboBox1")->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    auto* ring = child<FocusRing>("FocusRing");
    ASSERT_NE(ring, nullptr);
    QStringList walked;
    for (std::size_t i = 0; i <= std::size(order); ++i) {
        QWidget* now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        walked << now->objectName();
        // The focus frame goes along, around the control.
        EXPECT_EQ(ring->target(), now) << now->objectName().toStdString();
        EXPECT_TRUE(ring->isVisible());
        EXPECT_TRUE(ring->geometry().contains(QRect(now->mapTo(window.get(), QPoint(0, 0)), now->size())))
            << now->objectName().toStdString();
        Press(QKeySequence(Qt::Key_Tab));
    }
    QStringList expected;
    for (const char* name : order)
        expected << QString::fromLatin1(name);
    expected << expected.front();
    EXPECT_EQ(walked, expected);
    // The walk ended one past the first control; Shift+Tab goes back.
    Press(QKeySequence(Qt::SHIFT | Qt::Key_Backtab));
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("ComComboBox1"));
    Press(QKeySequence(Qt::SHIFT | Qt::Key_Backtab));
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("Memo")) << "Shift+Tab goes back";

    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window.get());
    ASSERT_NE(root, nullptr);
    std::map<QObject*, QAccessibleInterface*> tree;
    Walk(root, tree);
    const auto nameOf = [&](QWidget* w) -> QString {
        const auto it = tree.find(w);
        return it == tree.end() ? QStringLiteral("<not in the tree>") : it->second->text(QAccessible::Name);
    };
    for (const char* name : order) {
        QWidget* w = child(name);
        EXPECT_FALSE(nameOf(w).isEmpty()) << name;
        EXPECT_NE(nameOf(w), QStringLiteral("<not in the tree>")) << name;
    }
    // Fields named by their labels, which a screen reader finds as such.
    // (A drop-down list is named by what it shows, as Qt does on this
    // platform, and by its label while it shows nothing.)
    for (const char* name : {"ComComboBox1", "PcIP", "BoxIP", "CBox_IPs", "PB_Progress", "Lb_Status"}) {
        QWidget* w = child(name);
        QLabel* label = LabelOf(w);
        ASSERT_NE(label, nullptr) << name << " has no label";
        auto* list = qobject_cast<QComboBox*>(w);
        EXPECT_EQ(nameOf(w), list && !list->currentText().isEmpty() ? list->currentText() : StrippedLabel(label)) << name;
        const auto labelled = tree.at(w)->relations(QAccessible::Label);
        EXPECT_TRUE(std::any_of(labelled.begin(), labelled.end(),
                                [&](const auto& r) { return r.first->object() == label; }))
            << name << " is not labelled by " << label->objectName().toStdString();
    }
    EXPECT_EQ(StrippedLabel(LabelOf(child("ComComboBox1"))), QStringLiteral("Port"));
    EXPECT_EQ(nameOf(child("PcIP")), QStringLiteral("Local IP (PC)"));
    EXPECT_EQ(nameOf(child("Memo")), QStringLiteral("Log"));
    EXPECT_EQ(nameOf(child("GB_Network")), QStringLiteral("Use Network"));
    EXPECT_EQ(nameOf(child("Bt_StartStop")), QStringLiteral("Connect"));
    // The status fields: what they are, and what they show.
    EXPECT_EQ(nameOf(child("StatusBar1_Panel0")), QStringLiteral("Box type"));
    EXPECT_EQ(tree.at(child("StatusBar1_Panel0"))->text(QAccessible::Description), QStringLiteral("box type: QX110"));
    EXPECT_EQ(nameOf(child("StatusBar1_Panel2")), QStringLiteral("Rate and time left"));
    EXPECT_EQ(nameOf(child("Lb_Figures")), QStringLiteral("Rate and time left"));

    // No control of the window is left without a name.
    const std::set<int> controls = {QAccessible::PushButton,  QAccessible::CheckBox,  QAccessible::ComboBox,
                                              QAccessible::EditableText, QAccessible::ProgressBar, QAccessible::StaticText,
                                              QAccessible::Grouping,    QAccessible::List,      QAccessible::MenuItem};
    int named = 0;
    for (const auto& [object, node] : tree) {
        auto* w = qobject_cast<QWidget*>(object);
        if (!w || !w->isVisible() || !controls.count(node->role()))
            continue;
        EXPECT_FALSE(node->text(QAccessible::Name).isEmpty())
            << object->metaObject()->className() << " " << object->objectName().toStdString();
        ++named;
    }
    EXPECT_GT(named, 25);
}

// In every language each button, the check box and each main menu has one
// mnemonic that no other of the window shares (Alt+letter), and so does
// every entry within its menu; Alt and the Connect button's letter
// presses it.
TEST_F(WindowReach, EveryButtonAndMenuHasItsOwnMnemonicInEveryLanguage)
{
    Open();
    ShowInFront();
    const char* const languages[] = {"English1", "German1", "Norwegian1", "Turkish1", "Spanish1", "Portugese1"};
    const auto mnemonicOf = [](const QString& text) -> QChar {
        const int at = text.indexOf(u'&');
        if (at < 0 || at + 1 >= text.size() || text.count(u'&') != 1 || !text.at(at + 1).isLetterOrNumber())
            return QChar();
        return text.at(at + 1).toLower();
    };
    for (int row = 0; row < LocaleRows; ++row) {
        child<QAction>(languages[row])->trigger();
        QApplication::processEvents();
        ASSERT_EQ(LanguageIndex, row);
        SCOPED_TRACE(QString::fromUtf8(Locales[row][0]).toStdString());

        // The window's own Alt letters: the main menus, the buttons (shown
        // or not: a model may show them) and the check box.
        std::map<QChar, QString> taken;
        const auto take = [&](const QString& text) {
            const QChar key = mnemonicOf(text);
            EXPECT_FALSE(key.isNull()) << "no mnemonic in " << text.toStdString();
            if (key.isNull())
                return;
            const auto [it, fresh] = taken.emplace(key, text);
            EXPECT_TRUE(fresh) << text.toStdString() << " and " << it->second.toStdString() << " share Alt+"
                               << QString(key).toStdString();
        };
        for (QAction* menu : window->menuBar()->actions())
            take(menu->text());
        for (QPushButton* b : child("GroupBox2")->findChildren<QPushButton*>())
            if (b->objectName() != QLatin1String("Bt_FlashBMon")) // never shown
                take(b->text());
        // The Connect button reads Disconnect while connected.
        take(Translate(2, QStringLiteral("&Disconnect")));
        take(child<QCheckBox>("CB_UseNet")->text());

        // Within each menu.
        for (QMenu* menu : window->menuBar()->findChildren<QMenu*>()) {
            std::map<QChar, QString> inMenu;
            for (QAction* a : menu->actions()) {
                if (a->isSeparator())
                    continue;
                const QChar key = mnemonicOf(a->text());
                EXPECT_FALSE(key.isNull()) << "no mnemonic in " << a->text().toStdString();
                const auto [it, fresh] = inMenu.emplace(key, a->text());
                EXPECT_TRUE(key.isNull() || fresh)
                    << a->text().toStdString() << " and " << it->second.toStdString() << " in one menu";
            }
        }

        // Alt and Connect's letter press it (the button shows the press
        // for a moment first): the connection opens, and Alt and
        // Disconnect's letter end it again.
        handlers.clear();
        Press(QKeySequence::mnemonic(child<QPushButton>("Bt_StartStop")->text()));
        EXPECT_TRUE(WaitUntil([&] { return form().connected(); }, 2000));
        Press(QKeySequence::mnemonic(child<QPushButton>("Bt_StartStop")->text()));
        EXPECT_TRUE(WaitUntil([&] { return !form().connected(); }, 2000));
        EXPECT_EQ(handlers, QStringList({"Bt_StartStopClick", "Bt_StartStopClick"}));
    }
}

// The Language menu offers all six languages, each under its own name in
// every language, and each relabels the window.
TEST_F(WindowReach, LanguageMenuOffersSixLanguagesUnderTheirOwnNames)
{
    Open();
    auto* menu = child<QMenu>("Language1");
    ASSERT_NE(menu, nullptr);
    const QStringList own = {"English", "Deutsch", "Norsk", "Türkçe", "Español", "Português"};
    QStringList connectCaptions;
    for (int row = 0; row < LocaleRows; ++row) {
        const QList<QAction*> items = menu->actions();
        ASSERT_EQ(items.size(), 6);
        QStringList names;
        for (QAction* a : items) {
            names << Plain(a->text());
            EXPECT_TRUE(a->isVisible()) << a->text().toStdString();
            EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
        }
        EXPECT_EQ(names, own) << "in row " << row;
        items[row]->trigger();
        QApplication::processEvents();
        EXPECT_EQ(LanguageIndex, row);
        for (int i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i]->isChecked(), i == row) << own[i].toStdString();
        // The window speaks the language chosen.
        const QString connect = child<QPushButton>("Bt_StartStop")->text();
        EXPECT_EQ(connect, Translate(1, QStringLiteral("&Connect")));
        EXPECT_EQ(child<QGroupBox>("GroupBox4")->title(), Translate(102, QStringLiteral("Log")));
        EXPECT_EQ(window->menuBar()->actions().at(1)->text(), Translate(52, QStringLiteral("&Language")));
        connectCaptions << connect;
    }
    EXPECT_EQ(QSet<QString>(connectCaptions.begin(), connectCaptions.end()).size(), 6)
        << connectCaptions.join(u'|').toStdString();
}

// F5, Ctrl+O, Esc and Ctrl+S press their commands while those are usable,
// and nothing while they are not.  F5 during a job stops it as Cancel does.
TEST_F(WindowReach, KeysPressTheirCommands)
{
    Open();
    ShowInFront();
    struct Case {
        const char* state;
        QKeySequence key;
        QStringList handlers;
    };
    // No box: Ctrl+O and Esc have nothing to press.
    for (const Case& c : {Case{"idle", QKeySequence(Qt::CTRL | Qt::Key_O), {}},
                          Case{"idle", QKeySequence(Qt::Key_Escape), {}},
                          Case{"idle", QKeySequence(Qt::CTRL | Qt::Key_S), {"SaveLog1Click"}}}) {
        handlers.clear();
        Press(c.key);
        EXPECT_EQ(handlers, c.handlers) << c.state << " " << c.key.toString().toStdString();
    }
    handlers.clear();
    Press(QKeySequence(Qt::Key_F5));
    EXPECT_EQ(handlers, QStringList({"Bt_StartStopClick"}));
    EXPECT_TRUE(form().connected());
    MakeReady(QStringLiteral("QX110"));

    // Ctrl+O opens the Flash dialog; in it, while the job runs, F5 and Esc
    // press Cancel (and the job ends: Cancel ends the connection).
    QStringList inJob;
    bool cancelUsable = false;
    window->inDialog = [&] {
        cancelUsable = child<QPushButton>("Bt_Cancel")->isEnabled();
        const int before = handlers.size();
        Press(QKeySequence(Qt::Key_F5));
        inJob = handlers.mid(before);
    };
    handlers.clear();
    Press(QKeySequence(Qt::CTRL | Qt::Key_O));
    EXPECT_EQ(handlers.value(0), QStringLiteral("Bt_FlashClick"));
    EXPECT_TRUE(cancelUsable);
    EXPECT_EQ(inJob, QStringList({"Bt_CancelClick"})) << "F5 in a job is Cancel, not a bare Disconnect";

    // Esc in a job.
    if (!form().connected())
        MakeReady(QStringLiteral("QX110"));
    window->inDialog = [&] {
        const int before = handlers.size();
        Press(QKeySequence(Qt::Key_Escape));
        inJob = handlers.mid(before);
    };
    inJob.clear();
    handlers.clear();
    Press(QKeySequence(Qt::CTRL | Qt::Key_O));
    EXPECT_EQ(handlers.value(0), QStringLiteral("Bt_FlashClick"));
    EXPECT_EQ(inJob, QStringList({"Bt_CancelClick"}));

    // F5 with a connection and no job: Disconnect.
    window->inDialog = nullptr;
    if (!form().connected())
        MakeReady(QStringLiteral("QX110"));
    handlers.clear();
    Press(QKeySequence(Qt::Key_F5));
    EXPECT_EQ(handlers, QStringList({"Bt_StartStopClick"}));
    EXPECT_FALSE(form().connected());

    // The buttons say their keys.
    EXPECT_EQ(child<QPushButton>("Bt_Flash")->toolTip(), QStringLiteral("Flash (Ctrl+O)"));
    EXPECT_EQ(child<QPushButton>("Bt_StartStop")->toolTip(), QStringLiteral("Connect (F5)"));
    EXPECT_EQ(child<QPushButton>("Bt_Cancel")->toolTip(), QStringLiteral("Cancel (Esc)"));
}

// Connect is usable only with a port chosen (Disconnect always); choosing
// one with the keyboard makes it usable, and a port that goes away takes it.
TEST_F(WindowReach, ConnectWaitsForAPort)
{
    QStringList ports = {QStringLiteral("/dev/ttyS0"), box.slavePath()};
    options.listPorts = [&ports](QStringList& out) {
        out = ports;
        return true;
    };
    Open(false);
    ShowInFront();
    auto* connect = child<QPushButton>("Bt_StartStop");
    auto* list = child<QComboBox>("ComComboBox1");
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_FALSE(connect->isEnabled());
    EXPECT_EQ(connect->toolTip(), QStringLiteral("Choose the box's serial port first."));
    handlers.clear();
    Press(QKeySequence(Qt::Key_F5));
    EXPECT_TRUE(handlers.isEmpty()) << "F5 pressed a disabled Connect";

    list->setFocus(Qt::TabFocusReason);
    const int slave = list->findText(box.slavePath(), Qt::MatchStartsWith);
    ASSERT_GE(slave, 0);
    for (int presses = 0; list->currentIndex() != slave && presses < list->count(); ++presses)
        Press(QKeySequence(Qt::Key_Down));
    EXPECT_EQ(form().ComComboBox1.text(), box.slavePath());
    EXPECT_TRUE(connect->isEnabled());
    connect->click();
    ASSERT_TRUE(form().connected());
    EXPECT_TRUE(connect->isEnabled()) << "Disconnect is usable";
    connect->click();
    EXPECT_FALSE(form().connected());
    EXPECT_TRUE(connect->isEnabled());

    // The chosen adapter is unplugged.
    ports.removeLast();
    form().RefreshPorts();
    QApplication::processEvents();
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_FALSE(connect->isEnabled());
    window.reset(); // before the list of ports it reads
}

// The command buttons stand where they stand whatever a model shows, and
// keep their places towards the right edge when the window grows.
TEST_F(WindowReach, ButtonsKeepTheirPlacesAndStayAtTheRightEdge)
{
    Open();
    window->show();
    QApplication::processEvents();
    auto* group = child("GroupBox2");
    const auto places = [&] {
        std::map<QString, QRect> at;
        for (QPushButton* b : group->findChildren<QPushButton*>())
            if (b->isVisible())
                at[b->objectName()] = b->geometry();
        return at;
    };
    MakeReady(QStringLiteral("QX110"));
    const auto many = places();
    MakeReady(QStringLiteral("QX320"));
    const auto few = places();
    ASSERT_NE(many.size(), few.size()) << "the two models show the same buttons";
    for (const auto& [name, place] : few)
        if (many.count(name))
            EXPECT_EQ(place, many.at(name)) << name.toStdString();

    // At the smallest size the last column ends where it ends at any size:
    // the same distance from the group's right edge.
    const int gap = group->width() - many.at(QStringLiteral("Bt_Exit")).right();
    const int narrow = group->width();
    window->resize(window->width() + 700, window->height() + 300);
    QApplication::processEvents();
    const int grown = group->width() - narrow;
    ASSERT_GE(grown, 600);
    const auto wide = places();
    ASSERT_EQ(wide.size(), few.size());
    for (const auto& [name, place] : wide) {
        EXPECT_EQ(place, few.at(name).translated(grown, 0)) << name.toStdString();
        EXPECT_LE(place.right(), group->width() - gap) << name.toStdString();
    }
    EXPECT_EQ(group->width() - wide.at(QStringLiteral("Bt_Exit")).right(), gap);
}

// The port list shows each adapter's name from its link under
// /dev/serial/by-id (a fixture folder here) beside the device; the port
// used and stored is the device.
TEST_F(WindowReach, PortListShowsTheAdaptersNames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir root(dir.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("dev/serial/by-id")));
    const QString dev = root.filePath(QStringLiteral("dev"));
    const QString byId = root.filePath(QStringLiteral("dev/serial/by-id"));
    for (const char* node : {"ttyACM0", "ttyUSB0", "ttyUSB1"}) {
        QFile file(dev + u'/' + QLatin1String(node));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const auto link = [&](const char* name, const char* node) {
        ASSERT_TRUE(QFile::link(QStringLiteral("../../") + QLatin1String(node), byId + u'/' + QLatin1String(name)));
    };
    link("usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "ttyUSB0");
    link("usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0", "ttyUSB1");
    link("usb-Gone_Adapter_0001-if00-port0", "ttyUSB7"); // its adapter is unplugged
    QStringList ports = {dev + "/ttyACM0", dev + "/ttyUSB0", dev + "/ttyUSB1"};
    options.listPorts = [&ports](QStringList& out) {
        out = ports;
        return true;
    };
    options.serialByIdFolder = byId;
    Open(false);
    auto* list = child<QComboBox>("ComComboBox1");
    QStringList shown;
    for (int i = 0; i < list->count(); ++i)
        shown << list->itemText(i);
    EXPECT_EQ(shown, QStringList({dev + "/ttyACM0", dev + "/ttyUSB0 (FTDI FT232R USB UART A10K1234)",
                                  dev + "/ttyUSB1 (Prolific Technology Inc. USB-Serial Controller)"}));
    EXPECT_EQ(form().ComComboBox1.items, ports) << "the ports themselves are the devices";

    // The user picks the FTDI adapter: the port is the device.
    list->setCurrentIndex(1);
    emit list->activated(1);
    EXPECT_EQ(form().ComComboBox1.text(), dev + "/ttyUSB0");
    EXPECT_EQ(list->toolTip(), dev + "/ttyUSB0 (FTDI FT232R USB UART A10K1234)");

    // A name that comes later (the link follows the device node) shows
    // when the list is read again.
    link("usb-Sylvaran_Service_Cable_77-if00", "ttyACM0");
    form().RefreshPorts();
    QApplication::processEvents();
    EXPECT_EQ(list->itemText(0), dev + "/ttyACM0 (Sylvaran Service Cable 77)");
    EXPECT_EQ(form().ComComboBox1.text(), dev + "/ttyUSB0") << "the choice stays";
    form().FormDestroy();
    EXPECT_EQ(ReadSettings()[QStringLiteral("ComPort")], dev + "/ttyUSB0");
    window.reset(); // before the list of ports it reads
}

// The focus frame stands out from the window in a light and in a dark
// palette: on the picture of the window, its pixels beside the control
// that has the focus differ from the background by at least 3:1.
TEST_F(WindowReach, FocusFrameStandsOutInLightAndDarkPalettes)
{
    Open();
    ShowInFront();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    struct Case {
        const char* name;
        QPalette palette;
    };
    for (const Case& c : {Case{"light", window->palette()}, Case{"dark", dark}}) {
        SCOPED_TRACE(c.name);
        window->setPalette(c.palette);
        for (const char* control : {"Bt_Exit", "ComComboBox1", "Memo"}) {
            child(control)->setFocus(Qt::TabFocusReason);
            QApplication::processEvents();
            auto* ring = child<FocusRing>("FocusRing");
            ASSERT_NE(ring, nullptr);
            ASSERT_EQ(ring->target(), child(control));
            const QImage picture = window->grab().toImage();
            const QRect frame = ring->geometry();
            const QColor background = c.palette.color(QPalette::Window);
            // Middle of the left and of the top edge of the frame.
            for (const QPoint at : {QPoint(frame.left() + 1, frame.center().y()), QPoint(frame.center().x(), frame.top() + 1)}) {
                const QColor seen = picture.pixelColor(at * picture.devicePixelRatio());
                EXPECT_GE(FocusRing::Contrast(seen, background), 3.0)
                    << control << " at " << at.x() << "," << at.y() << ": " << seen.name().toStdString() << " on "
                    << background.name().toStdString();
            }
        }
    }
}

} // namespace
