// The window's comforts through its real widgets: the folders and images
// chosen lately in the real file dialogs (kept across a restart of the
// window), an image dropped onto the window, and a port list that follows
// ports coming and going in a watched folder.
#include "EveryTick.h"
#include "FormHarness.h"
#include "PtyPair.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "locale/Catalogue.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

namespace {

constexpr int kLoadedMachineMs = 20000;

bool WriteFile(const QString& path, const QByteArray& bytes = QByteArray(4096, 'x'))
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}


// Drags `paths` onto the window and drops them, as a file manager does:
// whether the window took the drag and the drop.
bool Drop(QWidget& window, const QStringList& paths)
{
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    mime.setUrls(urls);
    const QPoint at(window.width() / 2, window.height() / 2);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    return drop.isAccepted();
}

// ---------------------------------------------------------------------------
// Remembered folders and images, in the window's real file dialogs

// What the test saw of a real file dialog, answered from a timer inside
// its loop.
struct SeenDialog {
    QString directory;
    QStringList recent;  // the entries of its "RecentImages" list
    bool hadRecentList = false;
};

// Answers the next file dialog: `choose` gets it and its recent list (or
// nullptr) and picks the file.
EveryTick AnswerDialog(SeenDialog& seen, std::function<void(QFileDialog&, QComboBox*)> choose)
{
    return EveryTick([&seen, choose = std::move(choose)] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return false;
        seen.directory = dialog->directory().absolutePath();
        auto* recent = dialog->findChild<QComboBox*>(QStringLiteral("RecentImages"));
        seen.hadRecentList = recent != nullptr;
        for (int i = 0; recent && i < recent->count(); ++i)
            seen.recent.append(recent->itemText(i));
        choose(*dialog, recent);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        return true;
    });
}

class QuietWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    void terminate() override {}
};

TEST(WindowRecentFiles, FoldersAndImagesAreOfferedAgainAfterARestart)
{
    BuildLocales();
    ClearSettings();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("images")) && QDir(dir.path()).mkpath(QStringLiteral("backups")));
    const QString images = QDir(dir.filePath(QStringLiteral("images"))).canonicalPath();
    const QString backups = QDir(dir.filePath(QStringLiteral("backups"))).canonicalPath();
    const QString first = images + QStringLiteral("/first.nfi");
    const QString second = images + QStringLiteral("/second.img");
    ASSERT_TRUE(WriteFile(first) && WriteFile(second));

    {
        QuietWindow window(FixedSystem());
        TForm1& f = window.form();
        f.FormCreate();
        BoxSession& s = f.session();
        // Nothing remembered yet: no list of recent images.
        SeenDialog seen;
        {
            auto answer = AnswerDialog(seen, [&](QFileDialog& d, QComboBox*) { d.selectFile(first); });
            EXPECT_EQ(f.openFile(s.imageDialog()).toStdString(), first.toStdString());
        }
        EXPECT_FALSE(seen.hadRecentList);
        SeenDialog again;
        {
            auto answer = AnswerDialog(again, [&](QFileDialog& d, QComboBox*) { d.selectFile(second); });
            EXPECT_EQ(f.openFile(s.imageDialog()).toStdString(), second.toStdString());
        }
        EXPECT_EQ(again.directory.toStdString(), images.toStdString());
        EXPECT_EQ(again.recent, QStringList{first});
        SeenDialog backup;
        {
            auto answer = AnswerDialog(backup, [&](QFileDialog& d, QComboBox*) {
                d.selectFile(backups + QStringLiteral("/box.bin"));
            });
            EXPECT_EQ(f.saveFile(s.backupDialog()).toStdString(), (backups + QStringLiteral("/box.bin")).toStdString());
        }
        f.FormDestroy();
    }
    // The settings hold them; the user's other settings are as they were.
    const auto stored = ReadSettings();
    EXPECT_EQ(stored.at(QStringLiteral("ImageFolder")).toStdString(), images.toStdString());
    EXPECT_EQ(stored.at(QStringLiteral("BackupFolder")).toStdString(), backups.toStdString());

    // A new window object: the dialogs open where the user left them, the
    // newest image first; one that is gone meanwhile is not offered.
    ASSERT_TRUE(WriteFile(images + QStringLiteral("/gone.img")));
    QuietWindow window(FixedSystem());
    TForm1& f = window.form();
    f.FormCreate();
    SeenDialog open;
    {
        auto answer = AnswerDialog(open, [](QFileDialog&, QComboBox* recent) {
            ASSERT_TRUE(recent);
            // The user picks the older image from the list.
            recent->setCurrentIndex(1);
            emit recent->activated(1);
        });
        EXPECT_EQ(f.openFile(f.session().imageDialog()).toStdString(), first.toStdString());
    }
    EXPECT_EQ(open.directory.toStdString(), images.toStdString());
    EXPECT_EQ(open.recent, (QStringList{second, first}));
    SeenDialog save;
    {
        auto answer = AnswerDialog(save, [&](QFileDialog& d, QComboBox*) { d.selectFile(backups + QStringLiteral("/b2.bin")); });
        f.saveFile(f.session().backupDialog());
    }
    EXPECT_EQ(save.directory.toStdString(), backups.toStdString());
    // The image chosen last is the newest now.
    EXPECT_EQ(f.recentFiles().images, (QStringList{first, second}));

    // An image that disappears is left out of the list.
    ASSERT_TRUE(QFile::remove(second));
    SeenDialog later;
    {
        auto answer = AnswerDialog(later, [&](QFileDialog& d, QComboBox*) { d.selectFile(first); });
        f.openFile(f.session().imageDialog());
    }
    EXPECT_EQ(later.recent, QStringList{first});
    f.FormDestroy();
}

TEST(WindowRecentFiles, TheListKeepsTheNewestImagesOnce)
{
    BuildLocales();
    ClearSettings();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The dialog answers with each in turn.
    class Picking : public QuietWindow {
    public:
        using QuietWindow::QuietWindow;
        QString next;
        QString openFileDialog(const TFileDialog&) override { return next; }
    } window(FixedSystem());
    window.form().FormCreate();
    QStringList chosen;
    for (int i = 0; i < TForm1::RecentImageLimit + 2; ++i)
        chosen.append(dir.filePath(QStringLiteral("fw%1.img").arg(i)));
    chosen.append(chosen.at(3)); // chosen again: moves to the front
    for (const QString& path : chosen) {
        window.next = path;
        window.form().openFile(window.form().session().imageDialog());
    }
    window.next.clear(); // cancelled: nothing changes
    window.form().openFile(window.form().session().imageDialog());
    const QStringList& recent = window.form().recentFiles().images;
    ASSERT_EQ(recent.size(), TForm1::RecentImageLimit);
    EXPECT_EQ(recent.front(), chosen.at(3));
    EXPECT_EQ(recent.at(1), chosen.at(TForm1::RecentImageLimit + 1));
    EXPECT_EQ(recent.count(chosen.at(3)), 1);
    EXPECT_FALSE(recent.contains(chosen.at(0))) << "the oldest went";
}

// ---------------------------------------------------------------------------
// A dropped image

// The window with its dialogs answered: the image dialog is counted and
// cancelled, message boxes answered No or OK.
class DropWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    int imageDialogs = 0;
    QStringList started;
    MsgResult messageBox(MsgType, const QString&, MsgButtons buttons) override
    {
        return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
    }
    QString openFileDialog(const TFileDialog&) override
    {
        ++imageDialogs;
        return QString();
    }
    QString saveFileDialog(const TFileDialog&) override { return QString(); }
    void terminate() override {}
    void jobStarted(const QString& name) override
    {
        started.append(name);
        MainWindow::jobStarted(name);
    }
};

class DroppedImage : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(box.ok());
        ASSERT_TRUE(dir.isValid());
        BuildLocales();
        ClearSettings();
        TForm1Options options = FixedSystem();
        options.extraPorts = {box.slavePath()};
        options.handlerRan = [this](const char* name) { handlers.append(QString::fromLatin1(name)); };
        window = std::make_unique<DropWindow>(options);
        image = dir.filePath(QStringLiteral("fw.nfi"));
        ASSERT_TRUE(WriteFile(image));
        form().FormCreate();
        QApplication::processEvents();
    }

    TForm1& form() { return window->form(); }
    QPushButton* button(const char* name) { return window->findChild<QPushButton*>(QString::fromLatin1(name)); }

    // Connect with the real button; the box is ready as the console leaves
    // a QX230 that did not answer pings: serial HTTP mode.
    void MakeReady()
    {
        button("Bt_StartStop")->click();
        ASSERT_TRUE(form().connected());
        form().GetLoader(QStringLiteral("QX230"));
        form().session().qx().link_state = 1;
        form().session().qx().udp_on = false;
        form().EnableButtons(true);
        form().ShowControls();
        QApplication::processEvents();
        ASSERT_TRUE(button("Bt_Flash")->isEnabled());
    }

    // Drops and lets the window handle it.
    void DropAndRun(const QStringList& paths)
    {
        handlers.clear();
        ASSERT_TRUE(Drop(*window, paths)) << "the window did not take the drop";
        PumpFor(50);
    }

    QString LogTail() const { return form().MemoText().section(QStringLiteral("\r\n"), -2, -2); }
    const TForm1& form() const { return window->form(); }

    PtyPair box;
    QTemporaryDir dir;
    QString image;
    QStringList handlers;
    std::unique_ptr<DropWindow> window;
};

TEST_F(DroppedImage, RefusedWithItsReasonWhileNoBoxIsReady)
{
    // Not connected, then connected with a box that has not answered yet.
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        if (step == 1) {
            button("Bt_StartStop")->click();
            ASSERT_TRUE(form().connected());
        }
        DropAndRun({image});
        EXPECT_EQ(handlers, QStringList{QStringLiteral("FormDropFiles")});
        EXPECT_TRUE(LogTail().endsWith(QStringLiteral(
            "Dropped file not flashed: no box is ready (press Connect and switch the box on first)")))
            << LogTail().toStdString();
        EXPECT_TRUE(window->started.isEmpty());
    }
}

TEST_F(DroppedImage, WhatIsNoSingleRegularFileIsRefusedWithItsReason)
{
    MakeReady();
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString missing = dir.filePath(QStringLiteral("missing.img"));
    const QString second = dir.filePath(QStringLiteral("second.img"));
    ASSERT_TRUE(WriteFile(second));
    struct Case {
        QStringList dropped;
        QString reason;
    };
    const Case cases[] = {
        {{image, second}, QStringLiteral("2 files were dropped; drop one image at a time")},
        {{folder}, folder + QStringLiteral(" is not a regular file")},
        {{fifo}, fifo + QStringLiteral(" is not a regular file")},
        {{QStringLiteral("/dev/null")}, QStringLiteral("/dev/null is not a regular file")},
        {{missing}, missing + QStringLiteral(" is not a local file that exists")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason.toStdString());
        DropAndRun(c.dropped);
        EXPECT_EQ(handlers, QStringList{QStringLiteral("FormDropFiles")}) << "Flash must not run";
        EXPECT_TRUE(LogTail().endsWith(QStringLiteral("Dropped file not flashed: ") + c.reason)) << LogTail().toStdString();
    }
    EXPECT_TRUE(window->started.isEmpty());
    EXPECT_EQ(window->imageDialogs, 0);
    EXPECT_TRUE(button("Bt_Flash")->isEnabled());
}

// The drop runs the Flash button's handler with the image as the dialog's
// answer; a second drop during the job is refused.  The box on the pty
// never answers: the job is stopped with the Connect button.
TEST_F(DroppedImage, StartsTheFlashWithTheImageAndIsRefusedWhileItRuns)
{
    MakeReady();
    bool droppedDuringJob = false;
    bool pressed = false;
    EveryTick during([&] {
        if (!form().jobRunning())
            return false;
        if (!droppedDuringJob) {
            droppedDuringJob = Drop(*window, {image});
            return false;
        }
        if (!form().MemoText().contains(QStringLiteral("Dropped file not flashed: a job is running")))
            return false;
        button("Bt_StartStop")->click();
        pressed = true;
        return true;
    });
    handlers.clear();
    ASSERT_TRUE(Drop(*window, {image}));
    ASSERT_TRUE(WaitUntil([&] { return pressed && !form().jobRunning(); }, kLoadedMachineMs))
        << form().MemoText().toStdString();
    EXPECT_EQ(handlers.mid(0, 2), (QStringList{QStringLiteral("FormDropFiles"), QStringLiteral("Bt_FlashClick")}));
    EXPECT_EQ(handlers.count(QStringLiteral("Bt_FlashClick")), 1) << handlers.join(u' ').toStdString();
    EXPECT_EQ(window->started, QStringList{QStringLiteral("flash")});
    EXPECT_EQ(window->imageDialogs, 0) << "the drop answers the image dialog";
    EXPECT_TRUE(form().MemoText().contains(QStringLiteral("Flashing the dropped image ") + image));
    EXPECT_EQ(form().recentFiles().images, QStringList{image});

    // The drop's answer went with its job: the Flash button asks again.
    MakeReady();
    button("Bt_Flash")->click();
    EXPECT_EQ(window->imageDialogs, 1);
}

// ---------------------------------------------------------------------------
// The port list follows the watched folder

class PortWatch : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(box.ok());
        ASSERT_TRUE(dev.isValid());
        BuildLocales();
        ClearSettings();
        TForm1Options options = FixedSystem();
        const QString folder = dev.path();
        // The system's ports: what the watched folder holds.
        options.listPorts = [folder](QStringList& out) {
            out.clear();
            for (const QString& name : QDir(folder).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
                out.append(folder + u'/' + name);
            return true;
        };
        options.portWatchFolders = QStringList{folder};
        ASSERT_TRUE(Link(QStringLiteral("ttyS0")));
        window = std::make_unique<QuietWindow>(options);
        window->form().FormCreate();
        QApplication::processEvents();
        combo = window->findChild<QComboBox*>(QStringLiteral("ComComboBox1"));
        ASSERT_TRUE(combo);
    }

    // A port node in the folder: a link to the pty's slave.
    bool Link(const QString& name)
    {
        return QFile::link(box.slavePath(), dev.filePath(name));
    }
    QString Port(const QString& name) const { return dev.path() + u'/' + name; }
    QStringList Shown() const
    {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items.append(combo->itemText(i));
        return items;
    }
    bool WaitShown(const QStringList& expected)
    {
        return WaitUntil([&] { return Shown() == expected; }, kLoadedMachineMs);
    }
    // The user picks a port in the real list.
    void Choose(const QString& port)
    {
        const int index = combo->findText(port);
        ASSERT_GE(index, 0);
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

    PtyPair box;
    QTemporaryDir dev;
    std::unique_ptr<QuietWindow> window;
    QComboBox* combo = nullptr;
};

TEST_F(PortWatch, APortThatAppearsAndDisappearsIsShownAndTheChoiceKept)
{
    ASSERT_EQ(Shown(), QStringList{Port(QStringLiteral("ttyS0"))});
    Choose(Port(QStringLiteral("ttyS0")));

    ASSERT_TRUE(Link(QStringLiteral("ttyUSB0")));
    ASSERT_TRUE(WaitShown({Port(QStringLiteral("ttyS0")), Port(QStringLiteral("ttyUSB0"))})) << Shown().join(u' ').toStdString();
    EXPECT_EQ(combo->currentText(), Port(QStringLiteral("ttyS0"))) << "the chosen port stays chosen";

    Choose(Port(QStringLiteral("ttyUSB0")));
    ASSERT_TRUE(Link(QStringLiteral("ttyACM0")));
    ASSERT_TRUE(WaitShown({Port(QStringLiteral("ttyACM0")), Port(QStringLiteral("ttyS0")), Port(QStringLiteral("ttyUSB0"))}));
    EXPECT_EQ(combo->currentText(), Port(QStringLiteral("ttyUSB0")));
    EXPECT_EQ(window->form().ComComboBox1.text(), Port(QStringLiteral("ttyUSB0")));

    ASSERT_TRUE(QFile::remove(Port(QStringLiteral("ttyACM0"))));
    ASSERT_TRUE(WaitShown({Port(QStringLiteral("ttyS0")), Port(QStringLiteral("ttyUSB0"))}));
    EXPECT_EQ(combo->currentText(), Port(QStringLiteral("ttyUSB0")));

    // The chosen adapter is pulled out: nothing is chosen (Connect says so).
    ASSERT_TRUE(QFile::remove(Port(QStringLiteral("ttyUSB0"))));
    ASSERT_TRUE(WaitShown({Port(QStringLiteral("ttyS0"))}));
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_TRUE(window->form().ComComboBox1.text().isEmpty());
}

TEST_F(PortWatch, TheListStaysWhileConnectedAndFollowsAfterDisconnect)
{
    Choose(Port(QStringLiteral("ttyS0")));
    auto* connect = window->findChild<QPushButton*>(QStringLiteral("Bt_StartStop"));
    connect->click();
    ASSERT_TRUE(window->form().connected());
    ASSERT_TRUE(Link(QStringLiteral("ttyUSB1")));
    // Well past the time a change takes to show while disconnected.
    PumpFor(1500);
    EXPECT_EQ(Shown(), QStringList{Port(QStringLiteral("ttyS0"))});
    EXPECT_EQ(combo->currentText(), Port(QStringLiteral("ttyS0")));

    connect->click();
    ASSERT_FALSE(window->form().connected());
    ASSERT_TRUE(WaitShown({Port(QStringLiteral("ttyS0")), Port(QStringLiteral("ttyUSB1"))})) << Shown().join(u' ').toStdString();
    EXPECT_EQ(combo->currentText(), Port(QStringLiteral("ttyS0")));
}

} // namespace
