// The real window against the simulated box: an image dropped onto the
// window flashes the ready box, and a job that ends while the window is not
// in front shows a desktop notification (the stand-in notification service
// on a bus of the test's own).
#include "BoxSimProcess.h"
#include "PrivateBus.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "common/DebugLog.h"
#include "locale/Catalogue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

constexpr int kLoadedMachineMs = 60000;

class RecordingWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    std::vector<JobOutcome> outcomes;
    void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) override
    {
        outcomes.push_back(outcome);
        MainWindow::jobFinished(name, outcome, detail);
    }
    void terminate() override {}
};

// Answers the real message boxes with No, or OK where there is no No, and
// counts the file dialogs (none is answered: a drop needs none).  While no
// box is up, the window the user looks at (`front`) is kept in front, as a
// person at a desktop has it: the toolkit hands the activation to the main
// window when a box closes, and the user takes it back at once, before the
// job that asked goes on to its next box.
class User : public QObject {
public:
    User()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(5);
        qApp->installEventFilter(this);
    }
    ~User() override { qApp->removeEventFilter(this); }
    QPointer<QWidget> front;
    int fileDialogs = 0;
    QStringList messages;
    QString dialogFolder;        // where the last file dialog opened
    QStringList dialogRecent;    // the images its recent list offered
    // No box is up, and the window looked at is in front.
    bool settled() const { return !QApplication::activeModalWidget() && (!front || front->isActiveWindow()); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowActivate && front && watched != front && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow() && !QApplication::activeModalWidget())
            front->activateWindow();
        return false;
    }

private:
    void answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) {
            if (front && !front->isActiveWindow())
                front->activateWindow();
            return;
        }
        if (modal->property("zt-answered").toBool())
            return;
        modal->setProperty("zt-answered", true);
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            ++fileDialogs;
            dialogFolder = dialog->directory().absolutePath();
            dialogRecent.clear();
            if (auto* recent = dialog->findChild<QComboBox*>(QStringLiteral("RecentImages")))
                for (int i = 0; i < recent->count(); ++i)
                    dialogRecent.append(recent->itemText(i));
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            messages.append(box->text());
            QAbstractButton* button = box->button(QMessageBox::No);
            if (!button)
                button = box->button(QMessageBox::Ok);
            if (button)
                QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        }
    }
    QTimer timer_;
};

bool Drop(QWidget& window, const QString& path)
{
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    const QPoint at(window.width() / 2, window.height() / 2);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    return enter.isAccepted() && drop.isAccepted();
}

// The user looks at the window, or at another window of the desktop.
bool LookAt(User& user, QWidget& window)
{
    user.front = &window;
    return WaitUntil([&] { return user.settled(); }, kLoadedMachineMs);
}

class WindowComfortE2E : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        ASSERT_TRUE(sim.start(&error)) << error.toStdString();
        savedBus_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        BuildLocales();
        QSettings(QStringLiteral("Quastel"), QStringLiteral("Zentaro")).clear();
        ASSERT_TRUE(dir.isValid());
        image = dir.filePath(QStringLiteral("fw.img"));
        bytes.resize(2500);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7 + 13) % 251);
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
        f.close();

        StartWindow(sim.ptyPath());
        other.setWindowTitle(QStringLiteral("another program"));
        other.resize(200, 100);
        other.show();
    }
    void TearDown() override
    {
        if (window && window->form().connected())
            button("Bt_StartStop")->click();
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus_);
    }

    void StartWindow(const QString& port)
    {
        TForm1Options options;
        options.extraPorts = {port};
        options.localAddresses = QStringList{};
        options.ping = [](const QString&, int) { return false; };
        options.portWatchFolders = QStringList{};
        window = std::make_unique<RecordingWindow>(options);
        window->form().FormCreate();
    }

    TForm1& form() { return window->form(); }
    QPushButton* button(const char* name) { return window->findChild<QPushButton*>(QString::fromLatin1(name)); }

    void ConnectBox()
    {
        button("Bt_StartStop")->click();
        ASSERT_TRUE(WaitUntil([&] { return form().Lb_Status.caption == QStringLiteral("Box attached and ready"); },
                              kLoadedMachineMs))
            << form().Lb_Status.caption.toStdString() << "\n" << form().MemoText().toStdString();
        QApplication::processEvents();
        ASSERT_TRUE(button("Bt_Flash")->isEnabled());
    }

    // Drops the image and waits for the job it starts to end.
    void DropAndFlash(std::size_t jobsBefore, const User& user)
    {
        ASSERT_TRUE(Drop(*window, image));
        ASSERT_TRUE(WaitUntil([&] { return window->outcomes.size() > jobsBefore && !form().jobRunning() && user.settled(); },
                              kLoadedMachineMs))
            << form().MemoText().toStdString();
        EXPECT_EQ(window->outcomes.back(), JobOutcome::Succeeded) << form().MemoText().toStdString();
    }

    bool BoxHoldsTheImage()
    {
        QFile flash(sim.flashFile());
        return flash.open(QIODevice::ReadOnly) && flash.read(bytes.size()) == bytes;
    }

    PrivateBus bus;
    QByteArray savedBus_;
    BoxSimProcess sim{BoxSimOptions{QStringLiteral("QX110"), {QStringLiteral("--quiet")}, QString(), 100}};
    QString error;
    QTemporaryDir dir;
    QString image;
    QByteArray bytes;
    QWidget other;
    std::unique_ptr<RecordingWindow> window;
};

TEST_F(WindowComfortE2E, ADroppedImageFlashesTheReadyBoxAndOnlyTheAwayUserIsNotified)
{
    FakeNotifications service(bus.address());
    ASSERT_TRUE(service.started()) << service.error().toStdString();
    User user;

    // No box yet: refused, nothing asked.
    ASSERT_TRUE(LookAt(user, *window));
    ASSERT_TRUE(Drop(*window, image));
    PumpFor(100);
    EXPECT_TRUE(form().MemoText().contains(QStringLiteral("Dropped file not flashed: no box is ready")));
    EXPECT_TRUE(window->outcomes.empty());

    ConnectBox();
    // In front: the flash of the dropped image asks no file, and shows no
    // notification.
    ASSERT_TRUE(LookAt(user, *window));
    DropAndFlash(0, user);
    EXPECT_EQ(user.fileDialogs, 0);
    EXPECT_EQ(WithoutSummary(user.messages).count(QStringLiteral("Box was flashed successfully")), 1) << user.messages.join(u'|').toStdString();
    EXPECT_TRUE(BoxHoldsTheImage()) << "the box does not hold the image";

    // Away (another window in front): each box of the job comes as a
    // notification with its text, the result last; the end adds none.
    const int shownBefore = user.messages.size();
    ASSERT_TRUE(LookAt(user, other));
    ASSERT_FALSE(window->isActiveWindow());
    DropAndFlash(1, user);
    const QStringList boxes = user.messages.mid(shownBefore);
    ASSERT_FALSE(boxes.isEmpty());
    EXPECT_EQ(WithoutSummary(boxes.last()).toStdString(), "Box was flashed successfully");
    // Each notification has a connection of its own: the order they come in
    // is the bus's.
    QStringList expected, got;
    for (const QString& box : boxes) {
        // The service's record writes a line break as \n.
        expected << QStringLiteral("app=Zentaro summary=Zentaro: flash body=%1 entry=zentaro urgency=1 timeout=-1")
                        .arg(QString(box).replace(u'\n', QStringLiteral("\\n")));
        got << service.take(QStringLiteral("NOTIFY"), kLoadedMachineMs).section(u' ', 2);
    }
    expected.sort();
    got.sort();
    EXPECT_EQ(got.join(u'|').toStdString(), expected.join(u'|').toStdString())
        << "the notifications are the second job's: the job in front sent none";
    PumpFor(300);
    EXPECT_EQ(service.lines().filter(QStringLiteral("NOTIFY")).size(), boxes.size())
        << service.lines().join(u'|').toStdString();
    EXPECT_EQ(user.fileDialogs, 0);
}

// Without a notification service the away user's job ends as always: no
// error, no box of its own; the log says why at level 1.
TEST_F(WindowComfortE2E, WithoutANotificationServiceTheJobEndsAsAlways)
{
    User user;
    ConnectBox();
    DesktopNotifier::ForgetLoggedFailure();
    QStringList logged;
    DebugLevelHold level(1);
    SetDebugLogSink([&](const QString& text) { logged << text; });
    ASSERT_TRUE(LookAt(user, other));
    DropAndFlash(0, user);
    const bool told = WaitUntil([&] { return !logged.filter(QStringLiteral("No desktop notification")).isEmpty(); },
                                kLoadedMachineMs);
    SetDebugLogSink({});
    EXPECT_TRUE(told);
    EXPECT_EQ(logged.filter(QStringLiteral("No desktop notification")).join(u'|').trimmed().toStdString(),
              "No desktop notification: no notification service runs (org.freedesktop.DBus.Error.ServiceUnknown)");
    EXPECT_EQ(WithoutSummary(user.messages.last()).toStdString(), "Box was flashed successfully");
    EXPECT_FALSE(user.messages.join(u'|').contains(QStringLiteral("notification")));
    EXPECT_TRUE(BoxHoldsTheImage());
}

// The dropped image is remembered as a chosen one: after a restart of the
// window the Flash button's dialog opens in its folder and offers it.
TEST_F(WindowComfortE2E, TheFlashDialogOffersTheDroppedImageAfterARestart)
{
    User user;
    ConnectBox();
    ASSERT_TRUE(LookAt(user, *window));
    DropAndFlash(0, user);
    button("Bt_StartStop")->click();
    ASSERT_FALSE(form().connected());
    form().FormDestroy();
    window.reset();

    // The next day, another box.
    BoxSimProcess next(BoxSimOptions{QStringLiteral("QX110"), {QStringLiteral("--quiet")}, QString(), 100});
    ASSERT_TRUE(next.start(&error)) << error.toStdString();
    StartWindow(next.ptyPath());
    ConnectBox();
    ASSERT_TRUE(LookAt(user, *window));
    button("Bt_Flash")->click();
    ASSERT_TRUE(WaitUntil([&] { return !form().jobRunning() && user.settled(); }, kLoadedMachineMs));
    EXPECT_EQ(user.fileDialogs, 1);
    EXPECT_EQ(user.dialogFolder.toStdString(), QDir(dir.path()).canonicalPath().toStdString());
    EXPECT_EQ(user.dialogRecent, QStringList{QFileInfo(image).absoluteFilePath()});
    ASSERT_EQ(window->outcomes.size(), 1u);
    EXPECT_EQ(window->outcomes.back(), JobOutcome::Cancelled) << "the user cancelled the dialog";
    button("Bt_StartStop")->click(); // before this box goes
}

} // namespace
