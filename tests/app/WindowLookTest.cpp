// The window as a user meets it, through the real widgets: the percentage
// on the progress bar and the figures under it, the English captions while
// connected, Qt's own dialogs in the window's language, a size that is kept
// from one run to the next, a log that wraps, whole port names, and Save
// log (menu and Ctrl+S) with a ready box.
#include "FormHarness.h"
#include "PtyPair.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "common/Format.h"
#include "jobs/TransferRate.h"
#include "locale/Catalogue.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// Whether a text holds a character of a script the tool does not speak
// (the Chinese texts the English window once showed).
bool HasCjk(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const ushort u = c.unicode();
        return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF);
    });
}

// Runs `look` on the first modal dialog that comes up inside the next
// event loop, then closes it with Escape (the file dialog: Cancel).
class ModalWatch {
public:
    explicit ModalWatch(std::function<void(QWidget*)> look) : look_(std::move(look))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || seen)
                return;
            seen = true;
            look_(modal);
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        });
        timer_.start(5);
    }
    bool seen = false;

private:
    std::function<void(QWidget*)> look_;
    QTimer timer_;
};

// The window on a pseudo-terminal nobody answers yet: Connect opens it and
// waits for the box, as with a box not yet switched on.  The save dialog
// answers `savePath`.
class SavingWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    QString savePath;
    int saveDialogs = 0;
    QString saveFileDialog(const TFileDialog&) override
    {
        ++saveDialogs;
        return savePath;
    }
    MsgResult messageBox(MsgType, const QString&, MsgButtons buttons) override
    {
        return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
    }
};

class WindowComfort : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(box.ok());
        ASSERT_TRUE(dir.isValid());
        BuildLocales();
        ClearSettings();
        options = FixedSystem();
        options.extraPorts = {box.slavePath()};
    }

    void Open()
    {
        window = std::make_unique<SavingWindow>(options);
        window->form().FormCreate();
        QApplication::processEvents();
    }

    TForm1& form() { return window->form(); }
    template <typename W = QWidget>
    W* child(const char* name)
    {
        return window->findChild<W*>(QString::fromLatin1(name));
    }

    void Connect()
    {
        child<QPushButton>("Bt_StartStop")->click();
        ASSERT_TRUE(form().connected()) << form().Lb_Status.caption.toStdString();
        QApplication::processEvents();
    }

    // The box is ready as the console leaves a QX110 after its attach.
    void MakeReady()
    {
        Connect();
        form().GetLoader(QStringLiteral("QX110"));
        form().session().qx().link_state = 1;
        form().EnableButtons(true);
        form().ShowControls();
        QApplication::processEvents();
        ASSERT_TRUE(child<QPushButton>("Bt_Flash")->isEnabled());
    }

    PtyPair box;
    QTemporaryDir dir;
    TForm1Options options;
    std::unique_ptr<SavingWindow> window;
};

TEST_F(WindowComfort, TheBarShowsItsPercentageAndTheFiguresStandUnderIt)
{
    Open();
    Connect(); // the loader upload's time: a transfer runs
    auto* bar = child<QProgressBar>("PB_Progress");
    auto* figures = child<QLabel>("Lb_Figures");
    form().session().SetProgressRange(0, 4000);
    struct Case {
        int position;
        const char* text;
    };
    for (const Case& c : {Case{0, "0%"}, Case{2000, "50%"}, Case{4000, "100%"}}) {
        form().session().SetProgress(c.position);
        QApplication::processEvents();
        EXPECT_TRUE(bar->isTextVisible());
        EXPECT_EQ(bar->text().toStdString(), c.text);
    }
    const QString rate = TransferFigures(2048 * 10, 4096 * 10, 10000,
                                         {Translate(56, QStringLiteral("uploading (%u KiB/s)")),
                                          Translate(57, QStringLiteral("approx. %2.2u minutes and %2.2u seconds left"))});
    ASSERT_FALSE(rate.isEmpty());
    form().session().SetStatus(Translate(9, QStringLiteral("uploading flash-loader...")));
    form().session().SetFigures(rate);
    QApplication::processEvents();
    // Under the step, at the window's own size (the status bar's is smaller).
    EXPECT_EQ(figures->text(), rate);
    EXPECT_TRUE(figures->isVisibleTo(window.get()));
    EXPECT_GE(figures->font().pointSizeF(), window->font().pointSizeF());
    EXPECT_LT(window->statusBar()->font().pointSizeF(), figures->font().pointSizeF());
    auto* status = child<QLabel>("Lb_Status");
    EXPECT_GT(figures->geometry().top(), status->geometry().top());
    EXPECT_EQ(figures->parentWidget(), bar->parentWidget());
    EXPECT_GE(figures->width(), figures->fontMetrics().horizontalAdvance(rate));

    // The box is ready: no transfer runs, the bar is empty and says nothing,
    // whatever the loader upload left in it.
    form().session().qx().link_state = 1;
    form().EnableButtons(true);
    form().ShowControls();
    QApplication::processEvents();
    EXPECT_EQ(form().PB_Progress.position, 4000) << "the model keeps the last value";
    EXPECT_EQ(bar->value(), bar->minimum());
    EXPECT_FALSE(bar->isTextVisible());

    // Disconnected: empty as well.
    child<QPushButton>("Bt_StartStop")->click();
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->minimum());
    EXPECT_FALSE(bar->isTextVisible());
}

TEST_F(WindowComfort, TheEnglishWindowShowsNoChineseWhileConnected)
{
    Open();
    Connect();
    EXPECT_EQ(child<QPushButton>("Bt_StartStop")->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(child<QLabel>("Lb_Status")->text(),
              QStringLiteral("Switch the box on now..."));
    EXPECT_EQ(child<QGroupBox>("GroupBox4")->title(), QStringLiteral("Log"));
    EXPECT_EQ(form().session().backupDialog().title, QStringLiteral("Save as"));
    // Every text the window shows, menus included.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        QString text;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            text = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            text = g->title();
        EXPECT_FALSE(HasCjk(text)) << w->objectName().toStdString() << ": " << text.toStdString();
    }
    for (QAction* a : window->findChildren<QAction*>())
        EXPECT_FALSE(HasCjk(a->text())) << a->objectName().toStdString();
    EXPECT_FALSE(HasCjk(window->windowTitle()));
}

// Qt's base translations follow the Language menu: the file dialog's
// Cancel and the message boxes' Yes and No in German, English again after
// a switch back.
TEST_F(WindowComfort, QtsOwnDialogsSpeakTheWindowsLanguage)
{
    if (MainWindow::QtTranslationFile(LangGER).isEmpty())
        GTEST_SKIP() << "Qt's German translation (qtbase_de.qm, Debian package qt6-translations-l10n) is not installed";
    auto plain = std::make_unique<MainWindow>(options);
    plain->form().FormCreate();
    QApplication::processEvents();
    QAction* save = plain->findChild<QAction*>(QStringLiteral("SaveLog1"));

    const auto cancelText = [&] {
        QString text;
        ModalWatch watch([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            ASSERT_NE(buttons, nullptr);
            text = buttons->button(QDialogButtonBox::Cancel)->text();
        });
        save->trigger();
        EXPECT_TRUE(watch.seen);
        return text;
    };
    EXPECT_EQ(cancelText().toStdString(), "Cancel");

    plain->findChild<QAction*>(QStringLiteral("German1"))->trigger();
    ASSERT_EQ(LanguageIndex, LangGER);
    EXPECT_EQ(cancelText().toStdString(), "Abbrechen");

    // The question of "recover bad sectors" has Qt's Yes and No.
    QStringList answers;
    {
        ModalWatch watch([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            answers << box->button(QMessageBox::Yes)->text().remove(u'&') << box->button(QMessageBox::No)->text().remove(u'&');
        });
        plain->findChild<QAction*>(QStringLiteral("QXRecoverbadsectors"))->trigger();
        EXPECT_TRUE(watch.seen);
    }
    EXPECT_EQ(answers.join(u'/').toStdString(), "Ja/Nein");

    plain->findChild<QAction*>(QStringLiteral("English1"))->trigger();
    EXPECT_EQ(cancelText().toStdString(), "Cancel");
}

TEST_F(WindowComfort, TheWindowGrowsItsLogAndKeepsItsSize)
{
    Open();
    const QSize design = window->size();
    EXPECT_EQ(window->minimumSizeHint(), design);
    auto* memo = child<QPlainTextEdit>("Memo");
    auto* log = child<QGroupBox>("GroupBox4");
    auto* ports = child<QComboBox>("ComComboBox1");
    EXPECT_TRUE(window->centralWidget()->rect().contains(log->geometry())) << "the design's log fits";
    const int memoHeight = memo->height();
    const int memoWidth = memo->width();
    const int portsWidth = ports->width();

    window->resize(design + QSize(300, 240));
    QApplication::processEvents();
    EXPECT_EQ(memo->height(), memoHeight + 240) << "the log takes the extra height";
    EXPECT_EQ(memo->width(), memoWidth + 300);
    EXPECT_EQ(ports->width(), portsWidth + 300) << "the port list takes the extra width";
    EXPECT_TRUE(log->rect().contains(memo->geometry()));
    EXPECT_TRUE(window->centralWidget()->rect().contains(log->geometry()));
    for (const char* name : {"GB_Network", "GroupBox2", "GroupBox3"})
        EXPECT_FALSE(child(name)->geometry().intersects(log->geometry())) << name;
    EXPECT_FALSE(child("GB_Serial")->geometry().intersects(child("GB_Network")->geometry()));

    // Smaller than the design is not possible.
    window->resize(design - QSize(100, 100));
    QApplication::processEvents();
    EXPECT_EQ(window->size(), design);

    window->resize(design + QSize(300, 240));
    QApplication::processEvents();
    window.reset();
    Open();
    EXPECT_EQ(window->size(), design + QSize(300, 240)) << "the size of the last run";
    EXPECT_EQ(child<QPlainTextEdit>("Memo")->height(), memoHeight + 240);
}

TEST_F(WindowComfort, LongLinesWrapAndPortNamesShowWhole)
{
    options.extraPorts = {box.slavePath(), QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XYZ123-if00-port0")};
    Open();
    auto* memo = child<QPlainTextEdit>("Memo");
    const QString line = QStringLiteral("Job flash: image /home/user/Downloads/firmware/sylvaran-qx110-2026-12-01-final.img, "
                                        "6553600 bytes, CRC-32 0x1234abcd; port /dev/ttyUSB0 is held by process 4242 (minicom)");
    form().session().MemoAddLine(line);
    QApplication::processEvents();
    QTextBlock block = memo->document()->begin();
    while (block.isValid() && block.text() != line)
        block = block.next();
    ASSERT_TRUE(block.isValid());
    EXPECT_GT(block.layout()->lineCount(), 1) << "the long line wraps at the log's width";
    EXPECT_EQ(memo->horizontalScrollBar()->maximum(), 0) << "no horizontal scrolling";

    auto* ports = child<QComboBox>("ComComboBox1");
    const QString longest = options.extraPorts.last();
    ASSERT_EQ(ports->currentText(), longest);
    EXPECT_EQ(ports->toolTip(), longest) << "the chosen name in full";
    EXPECT_LT(ports->width(), ports->fontMetrics().horizontalAdvance(longest)) << "the closed box cuts it";
    ports->showPopup();
    QApplication::processEvents();
    EXPECT_TRUE(ports->view()->isVisible());
    EXPECT_GE(ports->view()->viewport()->width(), ports->fontMetrics().horizontalAdvance(longest))
        << "the open list shows whole names";
    ports->hidePopup();
}

// Save log with a ready box, from the File menu and with Ctrl+S; the rest
// of the File menu stays as the ready box leaves the menus.
TEST_F(WindowComfort, SaveLogWorksWithAReadyBox)
{
    Open();
    MakeReady();
    QAction* save = child<QAction>("SaveLog1");
    QMenu* file = child<QMenu>("Datei1");
    EXPECT_TRUE(file->menuAction()->isEnabled());
    EXPECT_TRUE(save->isEnabled());
    EXPECT_FALSE(child<QAction>("Exit1")->isEnabled());
    EXPECT_FALSE(child<QMenu>("Language1")->menuAction()->isEnabled());
    EXPECT_FALSE(child<QMenu>("QX230")->menuAction()->isEnabled()); // the loader options
    EXPECT_EQ(save->shortcut(), QKeySequence(QKeySequence::Save));

    form().session().MemoAddLine(QStringLiteral("ERROR, flash-copy failed (RC=1280), box will be unusable now!!"));
    window->savePath = dir.filePath(QStringLiteral("menu.txt"));
    save->trigger();
    QFile menuFile(window->savePath);
    ASSERT_TRUE(menuFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(menuFile.readAll().contains("flash-copy failed (RC=1280)"));

    window->savePath = dir.filePath(QStringLiteral("keys.txt"));
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keySequence(window.get(), QKeySequence::Save);
    QApplication::processEvents();
    EXPECT_EQ(window->saveDialogs, 2);
    QFile keysFile(window->savePath);
    ASSERT_TRUE(keysFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(keysFile.readAll().contains("flash-copy failed (RC=1280)"));
    EXPECT_TRUE(form().connected()) << "saving the log leaves the connection alone";
}

// While a job runs its dialog would hold the job's loop: Save log waits.
TEST_F(WindowComfort, SaveLogWaitsWhileAJobRuns)
{
    Open();
    MakeReady();
    form().EnableButtons(false); // as a job's start leaves them
    form().ShowControls();
    QApplication::processEvents();
    EXPECT_FALSE(child<QAction>("SaveLog1")->isEnabled());
    EXPECT_FALSE(child<QMenu>("Datei1")->menuAction()->isEnabled());
}

} // namespace
