// Jobs through the real window: the serial HTTP flash of a box on a
// pseudo-terminal, started with the Flash button and aborted with the
// Connect button, and what the buttons, menus and the port are afterwards.
#include "EveryTick.h"
#include "FormHarness.h"
#include "PtyPair.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "locale/Catalogue.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// The window with its dialogs answered: the file dialog picks the image,
// message boxes are counted and answered No or OK.
class AnsweredWindow : public MainWindow {
public:
    using MainWindow::MainWindow;

    QString image;
    int boxes = 0;

    MsgResult messageBox(MsgType, const QString&, MsgButtons buttons) override
    {
        ++boxes;
        return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
    }
    QString openFileDialog(const TFileDialog&) override { return image; }
    QString saveFileDialog(const TFileDialog&) override { return QString(); }
    void terminate() override {}
};

class SerialFlashWindow : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(box.ok());
        ASSERT_TRUE(dir.isValid());
        BuildLocales();
        ClearSettings();
        TForm1Options options = FixedSystem();
        options.extraPorts = {box.slavePath()};
        window = std::make_unique<AnsweredWindow>(options);
        window->image = dir.filePath(QStringLiteral("fw.nfi"));
        QFile image(window->image);
        ASSERT_TRUE(image.open(QIODevice::WriteOnly));
        ASSERT_EQ(image.write(QByteArray(4096, 'x')), 4096);
        image.close();
        form().FormCreate();
        QApplication::processEvents();
    }

    TForm1& form() { return window->form(); }
    QPushButton* button(const char* name) { return window->findChild<QPushButton*>(QString::fromLatin1(name)); }
    QAction* menu(const char* name) { return window->findChild<QMenu*>(QString::fromLatin1(name))->menuAction(); }

    // Connect with the real button, then the box is ready as the console
    // leaves a QX230 that did not answer pings: serial HTTP mode.
    void MakeReady()
    {
        button("Bt_StartStop")->click();
        ASSERT_TRUE(form().connected()) << form().Lb_Status.caption.toStdString();
        ASSERT_TRUE(form().session().comPort().Connected());
        form().GetLoader(QStringLiteral("QX230"));
        form().session().qx().link_state = 1;
        form().session().qx().udp_on = false;
        form().EnableButtons(true);
        form().ShowControls();
        QApplication::processEvents();
        ASSERT_EQ(form().session().flashRoute(), FlashRoute::HttpSerial);
        ASSERT_TRUE(button("Bt_Flash")->isEnabled());
    }

    PtyPair box;
    QTemporaryDir dir;
    std::unique_ptr<AnsweredWindow> window;
};

// Aborted with Connect: the window is disconnected, so no job button is
// usable (Flash included, which the serial job alone disables) and the
// model's buttons are hidden.
TEST_F(SerialFlashWindow, AfterAnAbortFlashIsNotUsable)
{
    MakeReady();
    bool pressed = false;
    EveryTick abort([&] {
        if (!form().jobRunning())
            return false;
        button("Bt_StartStop")->click();
        pressed = true;
        return true;
    });
    button("Bt_Flash")->click();
    ASSERT_TRUE(pressed);
    EXPECT_FALSE(form().jobRunning());
    EXPECT_FALSE(form().connected());
    QApplication::processEvents();
    EXPECT_FALSE(button("Bt_Flash")->isEnabled()) << "Flash usable without a box";
    for (const char* name : {"Bt_Ping", "Bt_FlashErase", "Bt_Backup", "Bt_Flash2ndStage", "Bt_FlashBMon"})
        EXPECT_FALSE(button(name)->isVisibleTo(window.get())) << name;
    EXPECT_TRUE(button("Bt_StartStop")->isEnabled());
    EXPECT_TRUE(menu("Datei1")->isEnabled() && menu("Language1")->isEnabled() && menu("Extras1")->isEnabled());
}

// Disconnect and Connect handled in one pump during the job: the job's
// clean-up leaves the new connection's port open and its controls as
// Connect set them while it waits for its box.
TEST_F(SerialFlashWindow, AnOldJobsCleanUpLeavesTheNewConnectionAlone)
{
    MakeReady();
    const int events = form().session().comPort().Events();
    bool reconnected = false;
    bool newPortClosed = false;
    EveryTick reconnect([&] {
        if (!form().jobRunning())
            return false;
        button("Bt_StartStop")->click(); // Disconnect
        button("Bt_StartStop")->click(); // Connect
        reconnected = form().connected();
        return true;
    });
    EveryTick watch([&] {
        if (reconnected && form().connected() && !form().session().comPort().Connected())
            newPortClosed = true;
        return false;
    });
    button("Bt_Flash")->click();
    ASSERT_TRUE(reconnected);
    EXPECT_FALSE(form().jobRunning());
    EXPECT_FALSE(newPortClosed) << "the old job closed the new connection's port";
    EXPECT_TRUE(form().connected());
    EXPECT_TRUE(form().session().comPort().Connected());
    EXPECT_EQ(form().session().comPort().Events(), events) << "the console hears nothing";
    QApplication::processEvents();
    EXPECT_FALSE(button("Bt_Flash")->isEnabled());
    EXPECT_FALSE(menu("Datei1")->isEnabled() || menu("Language1")->isEnabled() || menu("Extras1")->isEnabled())
        << "menus usable while the new connection waits for its box";
    EXPECT_FALSE(window->findChild<QWidget*>(QStringLiteral("ComComboBox1"))->isEnabled());
}

} // namespace
