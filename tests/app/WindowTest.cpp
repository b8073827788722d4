// The widget window: names, layout, captions in English and German, and a
// rendering of it as PNG (build/.../window-eng.png, window-ger.png).
#include "FormHarness.h"
#include "MadeUpLoaders.h"
#include "Version.h"
#include "loader/LoaderSet.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "locale/Catalogue.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

const char* const ControlNames[] = {
    "GB_Serial", "Label3", "ComComboBox1", "CB_UseNet", "GB_Network", "Label1", "PcIP", "Label2", "BoxIP",
    "Label6", "CBox_IPs", "GroupBox2", "Bt_StartStop", "Bt_Ping", "Bt_FlashErase", "Bt_Flash", "Bt_Flash2ndStage",
    "Bt_Backup", "Bt_FlashBMon", "Bt_Exit", "Bt_Cancel", "GroupBox3", "Label4", "Label5", "PB_Progress", "Lb_Status",
    "GroupBox4", "Memo", "StatusBar1",
};

QString Plain(QString caption)
{
    return caption.remove(u'&');
}

// The width a control's caption needs and the width it has.
std::pair<int, int> CaptionFit(QWidget* w)
{
    const QFontMetrics fm(w->font());
    if (auto* box = qobject_cast<QGroupBox*>(w))
        return {fm.horizontalAdvance(box->title()) + 16, box->width()};
    if (auto* check = qobject_cast<QCheckBox*>(w))
        return {fm.horizontalAdvance(Plain(check->text())) + 20, check->width()};
    if (auto* button = qobject_cast<QPushButton*>(w))
        return {fm.horizontalAdvance(Plain(button->text())) + 8, button->width()};
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->wordWrap()) // the height its lines need and the height it has
            return {fm.boundingRect(label->contentsRect(), Qt::TextWordWrap | int(label->alignment()), label->text()).height(),
                    label->contentsRect().height()};
        return {fm.horizontalAdvance(label->text()), label->width()};
    }
    return {0, w->width()};
}

class Window : public testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        window = std::make_unique<MainWindow>(FixedSystem());
        window->form().FormCreate();
        QApplication::processEvents();
    }

    // Every model control shown, as for a ready box with all commands.
    // (Bt_FlashBMon is never shown: Cancel has its place.)
    void ShowEverything()
    {
        TForm1& f = window->form();
        for (TButton* b : {&f.Bt_Ping, &f.Bt_FlashErase, &f.Bt_Flash2ndStage, &f.Bt_Backup})
            b->visible = true;
        f.session().SetStatus(Translate(7, "Switch the box on now..."));
        f.session().SetBoxTypeText(Translate(49, "box type:") + " QX150PVR");
        f.session().SetFigures(Format("uploading (%u KiB/s)", {11}));
        window->formChanged(FormPart::Controls);
        QApplication::processEvents();
    }

    void ExpectLayoutFits(const char* language)
    {
        QWidget* client = window->centralWidget();
        const QList<QWidget*> widgets = client->findChildren<QWidget*>();
        for (QWidget* w : widgets) {
            if (w->objectName().isEmpty() || !w->isVisibleTo(window.get()))
                continue;
            const auto [need, have] = CaptionFit(w);
            EXPECT_LE(need, have) << language << ": caption of " << w->objectName().toStdString() << " does not fit";
            // Inside its parent, and clear of its visible siblings.
            EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry())) << w->objectName().toStdString();
            for (QWidget* other : widgets) {
                if (other == w || other->parentWidget() != w->parentWidget() || other->objectName().isEmpty() ||
                    !other->isVisibleTo(window.get()))
                    continue;
                const bool frameOverlay = (w->objectName() == "CB_UseNet" && other->objectName() == "GB_Network") ||
                                          (other->objectName() == "CB_UseNet" && w->objectName() == "GB_Network");
                if (frameOverlay)
                    continue;
                EXPECT_FALSE(w->geometry().intersects(other->geometry()))
                    << language << ": " << w->objectName().toStdString() << " overlaps " << other->objectName().toStdString();
            }
        }
        // The check box sits on the group's frame, above the group's content.
        auto* useNet = window->findChild<QCheckBox*>("CB_UseNet");
        auto* network = window->findChild<QGroupBox*>("GB_Network");
        for (QWidget* inside : network->findChildren<QWidget*>()) {
            const QRect r(network->mapTo(client, inside->geometry().topLeft()), inside->size());
            EXPECT_FALSE(useNet->geometry().intersects(r)) << inside->objectName().toStdString();
        }
    }

    void Render(const QString& file)
    {
        const QString path = QDir(BuildDir()).filePath(file);
        ASSERT_TRUE(window->grab().save(path)) << path.toStdString();
    }

    std::unique_ptr<MainWindow> window;
};

TEST_F(Window, EveryControlHasItsName)
{
    for (const char* name : ControlNames)
        EXPECT_NE(window->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    for (const char* name : {"Datei1", "Exit1", "Language1", "English1", "German1", "Norwegian1", "Turkish1",
                             "Spanish1", "Portugese1", "Extras1", "QX230", "QXRecoverbadsectors", "Verify1"})
        EXPECT_NE(window->findChild<QObject*>(QString::fromLatin1(name)), nullptr) << name;
}

TEST_F(Window, DesignClientAreaAndStartState)
{
    // The design's size at first; the user may make it larger.
    EXPECT_EQ(window->centralWidget()->width(), MainWindow::ClientWidth);
    EXPECT_EQ(window->centralWidget()->height() + window->statusBar()->height(), MainWindow::ClientHeight);
    EXPECT_EQ(window->minimumSize(), window->size());
    EXPECT_GT(window->maximumSize().width(), window->size().width());
    EXPECT_GT(window->maximumSize().height(), window->size().height());
    EXPECT_EQ(window->windowTitle(), window->form().Caption);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), window->findChild<QWidget*>("Bt_StartStop"));

    EXPECT_FALSE(window->findChild<QWidget*>("Bt_Ping")->isVisibleTo(window.get()));
    EXPECT_FALSE(window->findChild<QWidget*>("Bt_Flash")->isEnabled());
    EXPECT_TRUE(window->findChild<QWidget*>("Bt_Flash")->isVisibleTo(window.get()));
    auto* menuBar = window->menuBar();
    const QList<QAction*> top = menuBar->actions();
    ASSERT_EQ(top.size(), 3);
    EXPECT_EQ(top[0]->text(), "&File");
    EXPECT_EQ(top[1]->text(), "&Language");
    EXPECT_EQ(top[2]->text(), "E&xtras");
    auto* turkish = window->findChild<QAction*>("Turkish1");
    auto* spanish = window->findChild<QAction*>("Spanish1");
    EXPECT_FALSE(turkish->isVisible());
    EXPECT_FALSE(spanish->isVisible());
    EXPECT_FALSE(spanish->isEnabled());
    EXPECT_TRUE(window->findChild<QAction*>("English1")->isChecked());
    EXPECT_EQ(window->findChild<QGroupBox*>("GroupBox4")->title(), "Log");
    auto* panels = window->findChild<QLabel*>("StatusBar1_Panel0");
    EXPECT_EQ(panels->width(), 120);
}

TEST_F(Window, UserInputReachesTheModel)
{
    TForm1& f = window->form();
    auto* useNet = window->findChild<QCheckBox*>("CB_UseNet");
    useNet->click();
    EXPECT_TRUE(f.CB_UseNet.checked);
    EXPECT_TRUE(window->findChild<QLineEdit*>("PcIP")->isEnabled());
    auto* addresses = window->findChild<QComboBox*>("CBox_IPs");
    addresses->setCurrentIndex(1);
    emit addresses->activated(1);
    EXPECT_EQ(f.PcIP.text, "10.0.0.2");
    EXPECT_EQ(window->findChild<QLineEdit*>("BoxIP")->text(), "10.0.0.12");
    window->findChild<QAction*>("German1")->trigger();
    EXPECT_EQ(LanguageIndex, LangGER);
    EXPECT_EQ(window->findChild<QPushButton*>("Bt_StartStop")->text(), "Verbinden");
    EXPECT_TRUE(window->findChild<QAction*>("German1")->isChecked());
    EXPECT_FALSE(window->findChild<QAction*>("English1")->isChecked());
}

TEST_F(Window, EnglishLayoutFitsAndRenders)
{
    Render("window-eng.png");
    ShowEverything();
    ExpectLayoutFits("ENG");
    Render("window-eng-all-buttons.png");
}

TEST_F(Window, GermanLayoutFitsAndRenders)
{
    window->form().German1Click();
    QApplication::processEvents();
    Render("window-ger.png");
    ShowEverything();
    ExpectLayoutFits("GER");
    Render("window-ger-all-buttons.png");
}

// File > Save log through the window's own file dialog: the file holds
// exactly the lines the memo shows.
TEST_F(Window, SaveLogWritesTheLinesTheMemoShows)
{
    TForm1& f = window->form();
    f.session().StepLine(QStringLiteral("uploading flash-loader..."));
    f.session().MemoAddLine(QStringLiteral("Abbruch durch Benutzer, Programm wird beendet. 另存為"));
    DebugLog(0, QStringLiteral("written "), false);
    DebugLog(0, QStringLiteral("in pieces"), true);
    DebugLog(0, QStringLiteral("last line, not ended"), false);
    QApplication::processEvents();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("support.log"));
    // Answers the dialog as soon as it is up (the timer runs inside its loop).
    QString title;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !title.isEmpty())
            return;
        title = dialog->windowTitle();
        dialog->selectFile(path);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    answer.start(0);

    QAction* save = window->findChild<QAction*>(QStringLiteral("SaveLog1"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), QStringLiteral("&Save log..."));
    ASSERT_TRUE(save->isEnabled());
    save->trigger();
    answer.stop();
    EXPECT_EQ(title, QStringLiteral("Save log"));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray bytes = file.readAll();
    ASSERT_TRUE(bytes.endsWith('\n'));
    const QStringList saved = QString::fromUtf8(bytes.chopped(1)).split(u'\n');
    const QStringList shown = window->findChild<QPlainTextEdit*>(QStringLiteral("Memo"))->toPlainText().split(u'\n');
    EXPECT_EQ(saved, shown);
    EXPECT_EQ(saved.last(), QStringLiteral("last line, not ended"));
    EXPECT_TRUE(saved.contains(QStringLiteral("written in pieces")));
}

// A window whose dialogs are answered at once (No, Cancel) and whose
// requests to end the program are only counted, so that every handler can
// run to its end in a test.
class AnsweringWindow : public MainWindow {
public:
    using MainWindow::MainWindow;

    int boxes = 0, openDialogs = 0, saveDialogs = 0, terminations = 0;
    QStringList jobs;

    MsgResult messageBox(MsgType, const QString&, MsgButtons buttons) override
    {
        ++boxes;
        return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
    }
    QString openFileDialog(const TFileDialog&) override
    {
        ++openDialogs;
        return QString();
    }
    QString saveFileDialog(const TFileDialog&) override
    {
        ++saveDialogs;
        return QString();
    }
    void terminate() override { ++terminations; }
    void jobStarted(const QString& name) override { jobs.append(name); }
};

// One click on a button, one trigger of a menu entry: its handler runs once
// and no other handler runs.  Every command is shown and usable for the
// click (the port cannot be opened, so Connect only says so).
// Extras > "Back up before flashing" on the real menu: not usable once the
// recognised model has no backup (the HTTP models), usable for one that has.
// The same for "Flash only changed blocks": usable only where the loader
// checks its flash and erases (not QX220 either).
TEST_F(Window, BackupFirstIsNotUsableForAModelWithoutBackup)
{
    TForm1& f = window->form();
    auto* mark = window->findChild<QAction*>("BackupFirst1");
    auto* changed = window->findChild<QAction*>("ChangedOnly1");
    ASSERT_NE(mark, nullptr);
    ASSERT_NE(changed, nullptr);
    EXPECT_TRUE(mark->isCheckable());
    EXPECT_TRUE(changed->isCheckable());
    EXPECT_TRUE(mark->isEnabled()) << "no model recognised yet";
    EXPECT_TRUE(changed->isEnabled()) << "no model recognised yet";
    const struct {
        const char* model;
        bool usable;
        bool changedUsable;
    } cases[] = {{"QX230", false, false}, {"QX110", true, true}, {"QX310", false, false},
                 {"QX210", true, true},   {"QX220", false, false}, {"QX14xx", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        f.GetLoader(QString::fromLatin1(c.model));
        f.Invoke([&] { f.EnableButtons(true); });
        QApplication::processEvents();
        EXPECT_EQ(mark->isEnabled(), c.usable);
        EXPECT_EQ(changed->isEnabled(), c.changedUsable);
    }
}

TEST(WindowInput, EveryClickRunsItsHandlerOnce)
{
    const struct {
        const char* widget; // a push button's or a menu action's name
        const char* handler;
        int openDialogs, saveDialogs; // what the handler opens
        const char* job;              // the job it starts ("" none)
    } cases[] = {
        {"Bt_StartStop", "Bt_StartStopClick", 0, 0, ""},
        {"Bt_Ping", "ButtonPingClick", 0, 0, "ping"},
        {"Bt_FlashErase", "Bt_FlashEraseClick", 0, 0, "erase"},
        {"Bt_Flash", "Bt_FlashClick", 1, 0, "flash"},
        {"Bt_Flash2ndStage", "Bt_Flash2ndClick", 0, 0, ""},
        {"Bt_Backup", "Bt_BackupClick", 0, 1, "backup"},
        {"Bt_FlashBMon", "Bt_FlashBMonClick", 0, 0, ""},
        {"Bt_Exit", "Bt_ExitClick", 0, 0, ""},
        {"SaveLog1", "SaveLog1Click", 0, 1, ""},
        {"Exit1", "Bt_ExitClick", 0, 0, ""},
        {"English1", "English1Click", 0, 0, ""},
        {"German1", "German1Click", 0, 0, ""},
        {"Norwegian1", "Norwegian1Click", 0, 0, ""},
        {"Turkish1", "Turkish1Click", 0, 0, ""},
        {"Spanish1", "Spanish1Click", 0, 0, ""},
        {"Portugese1", "Portugese1Click", 0, 0, ""},
        {"QXRecoverbadsectors", "QXRecoverbadsectorsClick", 0, 0, ""},
        // No box: the job refuses before it asks for an image.
        {"Verify1", "Verify1Click", 0, 0, "verify"},
        {"BackupFirst1", "BackupFirst1Click", 0, 0, ""},
        {"ChangedOnly1", "ChangedOnly1Click", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.widget);
        ClearSettings();
        QStringList ran;
        TForm1Options options = FixedSystem();
        options.listPorts = [](QStringList& out) {
            out = {QStringLiteral("/dev/zt-no-such-port")};
            return true;
        };
        options.handlerRan = [&ran](const char* handler) { ran.append(QString::fromLatin1(handler)); };
        AnsweringWindow window(options);
        TForm1& f = window.form();
        f.FormCreate();
        for (TButton* b : {&f.Bt_StartStop, &f.Bt_Ping, &f.Bt_FlashErase, &f.Bt_Flash, &f.Bt_Flash2ndStage, &f.Bt_Backup,
                           &f.Bt_FlashBMon, &f.Bt_Exit})
            b->visible = b->enabled = true;
        for (TMenuItem* m : {&f.Datei1, &f.SaveLog1, &f.Exit1, &f.Language1, &f.English1, &f.German1, &f.Norwegian1,
                             &f.Turkish1, &f.Spanish1, &f.Portugese1, &f.Extras1, &f.QX230, &f.QXRecoverbadsectors, &f.Verify1,
                             &f.BackupFirst1, &f.ChangedOnly1})
            m->visible = m->enabled = true;
        window.formChanged(FormPart::Controls);
        QApplication::processEvents();
        ran.clear();

        const QString name = QString::fromLatin1(c.widget);
        if (auto* button = window.findChild<QPushButton*>(name)) {
            ASSERT_TRUE(button->isEnabled() && button->isVisibleTo(&window));
            button->click();
        } else {
            auto* action = window.findChild<QAction*>(name);
            ASSERT_NE(action, nullptr);
            ASSERT_TRUE(action->isEnabled() && action->isVisible());
            action->trigger();
        }
        QApplication::processEvents();

        EXPECT_EQ(ran.join(u' ').toStdString(), c.handler);
        EXPECT_EQ(window.openDialogs, c.openDialogs);
        EXPECT_EQ(window.saveDialogs, c.saveDialogs);
        EXPECT_EQ(window.jobs.join(u' ').toStdString(), c.job);
    }
}

// A box that sends lines without end: the window keeps the latest lines
// (the text for Save log and the widget alike), and a saved log says that
// earlier lines were dropped.
TEST_F(Window, TheLogKeepsTheLatestLines)
{
    TForm1& f = window->form();
    const int before = int(f.MemoText().count(u'\n')); // start-up's lines
    const int total = TForm1::MemoLineLimit + TForm1::MemoLineSlack + 500;
    for (int i = 0; i < total; ++i)
        f.session().MemoAddLine(QStringLiteral("+++ line %1").arg(i));
    QApplication::processEvents();

    // Over the limit and its slack, the oldest lines went down to the limit.
    const int dropped = TForm1::MemoLineSlack + 1;
    EXPECT_EQ(f.MemoDroppedLines(), dropped);
    auto* memo = window->findChild<QPlainTextEdit*>(QStringLiteral("Memo"));
    QStringList shown = memo->toPlainText().split(u'\n');
    ASSERT_EQ(shown.size(), before + total - dropped + 1); // and the empty line being written
    EXPECT_EQ(shown.first(), QStringLiteral("+++ line %1").arg(dropped - before));
    EXPECT_EQ(shown[shown.size() - 2], QStringLiteral("+++ line %1").arg(total - 1));
    QString kept = f.MemoText();
    kept.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_TRUE(kept == memo->toPlainText()) << "Save log's text and the window differ";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("long.log"));
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            answer.stop();
            dialog->selectFile(path);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
    });
    answer.start(0);
    window->findChild<QAction*>(QStringLiteral("SaveLog1"))->trigger();
    answer.stop();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList saved = QString::fromUtf8(file.readAll()).split(u'\n');
    ASSERT_FALSE(saved.isEmpty());
    EXPECT_EQ(saved.takeFirst(), QStringLiteral("[%1 earlier lines of this log were dropped; the window keeps the latest %2]")
                                     .arg(dropped)
                                     .arg(TForm1::MemoLineLimit));
    EXPECT_TRUE(saved == shown) << "the file does not hold what the window shows";

    // A new connection clears the memo: nothing dropped any more.
    f.session().MemoAddLine(QStringLiteral("after"));
    EXPECT_EQ(f.MemoDroppedLines(), dropped);
}

TEST_F(Window, EveryLanguageFits)
{
    // Messages that the status label shows, and the longest box type.
    const int statusMessages[] = {3,  7,  8,  9,  10, 13, 14, 15, 16, 17, 18, 20, 21, 22, 23, 24, 25, 27, 28,
                                  29, 30, 32, 33, 34, 55, 58, 60, 61, 68, 69, 71, 72, 73, 76, 78, 79, 81};
    auto* status = window->findChild<QLabel*>("Lb_Status");
    auto* panel = window->findChild<QLabel*>("StatusBar1_Panel0");
    for (int row = 0; row < LocaleRows; ++row) {
        const char* code = Locales[row][0].constData();
        LanguageIndex = static_cast<std::uint8_t>(row);
        window->form().SetCaptions();
        ShowEverything();
        ExpectLayoutFits(code);
        for (int n : statusMessages) {
            const QString text = Translate(n, QString::fromUtf8(Locales[LangENG][n]));
            const QRect need = status->fontMetrics().boundingRect(status->contentsRect(), Qt::TextWordWrap | Qt::AlignCenter, text);
            EXPECT_LE(need.height(), status->contentsRect().height())
                << code << ": message " << n << " does not fit the status line";
        }
        window->form().session().SetBoxTypeText(Translate(49, "box type:") + " QX150PVR");
        QApplication::processEvents();
        EXPECT_LE(panel->fontMetrics().horizontalAdvance(panel->text()), panel->contentsRect().width()) << code;
    }
}

} // namespace

// The window given a loader folder (zentaro --loaders DIR) shows in its log
// widget which models' loaders are loaded from it, and no constant.
TEST(WindowLoaders, TheLogWidgetSaysWhichModelsLoadersAreLoadedFromTheFolder)
{
    ClearSettings();
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    made.writeFile("loader-d.elf", "not an ELF file");
    TForm1Options options = FixedSystem();
    options.loaders = LoaderSet::Read(LoaderFolders::Only(made.dir));
    MainWindow window(options);
    window.form().FormCreate();
    QApplication::processEvents();
    const QString shown = window.findChild<QPlainTextEdit*>(QStringLiteral("Memo"))->toPlainText();
    EXPECT_TRUE(shown.startsWith("Loader file " + made.dir +
                                 "/loader-d.elf refused: is 15 bytes long, expected 369880; is not an ELF file, "
                                 "expected ELF 32-bit little-endian MIPS; contains the DCA marker \"<-- hardcoded DCA "
                                 "goes here\" 0 times, expected 1; QX230 keeps the built-in loader.\n"
                                 "Loader folder: " + made.dir + "\n"))
        << shown.toStdString();
    if (StandInLoaders) {
        EXPECT_TRUE(shown.contains("The loaders of QX110, QX14xx, KALTRO 91, QX210, QX220, QX310, QX320, QX110+ and "
                                   "QX150PVR are loaded from " + made.dir +
                                   ".\nStand-in loaders, which no real box accepts: QX230.\n"))
            << shown.toStdString();
    }
    EXPECT_EQ(made.leakIn(shown), QString());
    window.form().FormDestroy();
}
