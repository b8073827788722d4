// The real window's Connect against the simulated box: a loader folder with
// a refused file keeps it from connecting, and Connect clicked while the
// HTTP model's pings choose the transport ends them.
#include "BoxSimProcess.h"
#include "MadeUpLoaders.h"
#include "NetnsPair.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "core/SerialConsole.h"
#include "common/Clock.h"
#include "loader/LoaderSet.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// Answers every message box with OK as soon as it is up, as a user would,
// from a timer that runs inside its loop; keeps their texts.
class OkUser {
public:
    OkUser()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->property("zt-answered").toBool())
                return;
            box->setProperty("zt-answered", true);
            messages.append(box->text());
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                QMetaObject::invokeMethod(ok, "click", Qt::QueuedConnection);
        });
        timer_.start(5);
    }

    QStringList messages;

private:
    QTimer timer_;
};

void FreshSettings()
{
    BuildLocales();
    QSettings(QStringLiteral("Quastel"), QStringLiteral("Zentaro")).clear();
}

QPushButton* ConnectButton(MainWindow& window)
{
    return window.findChild<QPushButton*>(QStringLiteral("Bt_StartStop"));
}

} // namespace

// A loader folder whose QX110 loader has the wrong length: a click on
// Connect shows the refusal (the file and why) in an error box and opens no
// port; the box never sees the tool.
TEST(WindowConnect, ARefusedLoaderFileShowsAnErrorAndDoesNotConnect)
{
    FreshSettings();
    QTemporaryDir dir;
    const MadeUpLoaders made = MadeUpLoaders::Write(dir.filePath(QStringLiteral("loaders")));
    made.writeFile("loader-a.bin", MadeUpLoaders::Image(CarriedImages[0]).left(43000));
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"), {QStringLiteral("--quiet")}, QString(), 100});
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();

    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    options.localAddresses = QStringList{};
    options.ping = [](const QString&, int) { return false; };
    LoaderFolder folder;
    folder.path = folder.toFill = made.dir;
    folder.named = true;
    options.loaders = LoaderSet::Read(folder);
    MainWindow window(options);
    window.form().FormCreate();

    OkUser user;
    ConnectButton(window)->click();
    PumpFor(300);
    ASSERT_EQ(user.messages.size(), 1) << window.form().MemoText().toStdString();
    const QString& shown = user.messages.first();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Loader file ") + made.dir +
                                 QStringLiteral("/loader-a.bin refused: is 43000 bytes long, expected 43040.")))
        << shown.toStdString();
    EXPECT_EQ(made.leakIn(shown), QString());
    EXPECT_FALSE(window.form().connected());
    EXPECT_EQ(ConnectButton(window)->text(), QStringLiteral("&Connect"));
    EXPECT_EQ(sim.eventCount(QStringLiteral("port-opened")), 0) << sim.events().join(u'\n').toStdString();
    window.form().FormDestroy();
}

// A QX230 whose address has no route: its second stage is up and every ping
// fails at once, so the tool goes on pinging for ten seconds before it
// counts them.  The window's events run meanwhile: a click on Connect
// (Disconnect) in the middle of the pings ends them, and the box is never
// marked ready.
TEST(WindowConnect, ConnectClickedDuringTheHttpPingsEndsThem)
{
    FreshSettings();
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << "network namespaces unavailable: " << pair.error().toStdString();
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX230"),
                                    {QStringLiteral("--quiet"), QStringLiteral("--net-if"), pair.boxDevice()},
                                    pair.boxNamespace(),
                                    100});
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();

    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    MainWindow window(options);
    TForm1& f = window.form();
    f.FormCreate();
    f.CB_UseNet.checked = true;
    f.PcIP.text = pair.options().toolIp;
    f.BoxIP.text = QStringLiteral("203.0.113.9");
    QPushButton* connect = ConnectButton(window);

    // Looks at every event pass: once the pings run (the console has seen
    // the second stage's loop, the box is not ready yet) and a second has
    // gone by, clicks Connect on the real button.
    bool clicked = false, readyFirst = false;
    std::int64_t pingsSince = -1;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (clicked || readyFirst || !f.connected() || f.session().console().state() != ssHttpReady)
            return;
        if (f.session().qx().link_state == 1) {
            readyFirst = true;
            return;
        }
        if (pingsSince < 0)
            pingsSince = NowMs();
        if (NowMs() - pingsSince < 1000)
            return;
        clicked = true;
        connect->click();
    });
    watch.start(5);
    connect->click();
    ASSERT_TRUE(WaitUntil([&] { return clicked || readyFirst; }, 60000)) << f.MemoText().toStdString();
    watch.stop();
    EXPECT_FALSE(readyFirst) << "the pings ran to their end before any event did: " << f.MemoText().toStdString();
    EXPECT_TRUE(clicked);
    PumpFor(200);
    EXPECT_FALSE(f.connected());
    EXPECT_EQ(connect->text(), QStringLiteral("&Connect"));
    EXPECT_NE(f.session().qx().link_state, 1);
    const QString memo = f.MemoText();
    EXPECT_FALSE(memo.contains(Translate(77, QStringLiteral("Unable to ping the box, using serial mode..."))))
        << "the pings ran to their end: " << memo.toStdString();
    EXPECT_TRUE(sim.waitForEvent(QStringLiteral("port-closed"), 5000));
    f.FormDestroy();
}
