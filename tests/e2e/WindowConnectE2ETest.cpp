// The real window's Connect against the simulated box: a loader folder with
// a refused file keeps it from connecting, a loader the box does not start
// is named in the log with the folder it was loaded from, and Connect
// clicked while the HTTP model's pings choose the transport ends them.
#include "BoxSimProcess.h"
#include "MadeUpLoaders.h"
#include "NetnsPair.h"
#include "TestSupport.h"
#include "Version.h"
#include "window/MainWindow.h"
#include "core/SerialConsole.h"
#include "common/Clock.h"
#include "loader/LoaderSet.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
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

// The window's options for a box on the serial line alone: its pty the
// only port, no local address, no ping answered.
TForm1Options SerialOnly(const BoxSimProcess& sim)
{
    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    options.localAddresses = QStringList{};
    options.ping = [](const QString&, int) { return false; };
    return options;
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

    TForm1Options options = SerialOnly(sim);
    LoaderFolders folders = LoaderFolders::Only(made.dir);
    folders.named = true;
    options.loaders = LoaderSet::Read(folders);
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
    EXPECT_EQ(ConnectButton(window)->text(), QStringLiteral("Connect"));
    EXPECT_EQ(sim.eventCount(QStringLiteral("port-opened")), 0) << sim.events().join(u'\n').toStdString();
    window.form().FormDestroy();
}

// A box whose boot code starts only the loader made for it (the simulated
// box given a loader folder of its own): given another loader it stays
// silent, and the log says that the loader, named by the folder it was
// loaded from or as the built-in one, or the constants may not be the
// box's, and what to do.  Given its own loader it starts it, and the log
// says nothing of the kind.
TEST(WindowConnect, ALoaderTheBoxDoesNotStartIsNamedByItsFolder)
{
    QTemporaryDir dir;
    const MadeUpLoaders boxs = MadeUpLoaders::Write(dir.filePath(QStringLiteral("box")));
    const MadeUpLoaders other = MadeUpLoaders::Write(dir.filePath(QStringLiteral("other")));
    QByteArray otherA = MadeUpLoaders::Image(CarriedImages[0]);
    otherA[otherA.size() - 1] = char(otherA[otherA.size() - 1] ^ 0x5A); // of the right form, not the box's
    other.writeFile("loader-a.bin", otherA);
    const QString hint = QStringLiteral("The box has not started the loader");
    const struct {
        const char* name;
        QString folder; // the window's loader folder, "" for none
        bool started;
        QString holds;
    } cases[] = {
        {"the built-in loader", QString(), false,
         QStringLiteral("the built-in loader or the constants may not be this box's. Check that the box is a QX110")},
        {"another folder's loader", other.dir, false,
         QStringLiteral("the loader loaded from ") + other.dir +
             QStringLiteral(" or the constants may not be this box's. Check that the box is a QX110, that this folder "
                            "holds the box maker's loader files and constants for it")},
        {"the box's own loader", boxs.dir, true, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshSettings();
        BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"),
                                        {QStringLiteral("--quiet"), QStringLiteral("--loaders"), boxs.dir}, QString(),
                                        100});
        QString error;
        ASSERT_TRUE(sim.start(&error)) << error.toStdString();
        TForm1Options options = SerialOnly(sim);
        options.loaderAnswerHintMs = 1500;
        if (!c.folder.isEmpty())
            options.loaders = LoaderSet::Read(LoaderFolders::Only(c.folder));
        MainWindow window(options);
        window.form().FormCreate();
        ConnectButton(window)->click();
        const QString verdict = c.started ? QStringLiteral("loader-accepted") : QStringLiteral("loader-rejected");
        ASSERT_TRUE(WaitUntil([&] { return sim.eventCount(verdict) > 0; }, 20000))
            << sim.events().join(u'\n').toStdString();
        if (!c.started) {
            EXPECT_EQ(BoxSimProcess::field(sim.eventsNamed(verdict).first(), QStringLiteral("reason")),
                      QStringLiteral("image"));
            ASSERT_TRUE(WaitUntil([&] { return window.form().MemoText().contains(hint); }, 10000))
                << window.form().MemoText().toStdString();
            // As the user reads it: in the log widget.
            const QString shown = window.findChild<QPlainTextEdit*>(QStringLiteral("Memo"))->toPlainText();
            EXPECT_TRUE(shown.contains(c.holds)) << shown.toStdString();
            EXPECT_TRUE(shown.contains(QStringLiteral("then press Disconnect, then Connect, and switch the box off and "
                                                      "on.")))
                << shown.toStdString();
            EXPECT_EQ(shown.contains(QStringLiteral("The loader for the QX110 is a stand-in")),
                      c.folder.isEmpty() && StandInLoaders);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return sim.eventCount(QStringLiteral("attached")) > 0; }, 20000))
                << sim.events().join(u'\n').toStdString();
            PumpFor(2500);
            EXPECT_FALSE(window.form().MemoText().contains(hint)) << window.form().MemoText().toStdString();
        }
        EXPECT_TRUE(window.form().connected()) << "the wait goes on until the user disconnects";
        ConnectButton(window)->click();
        PumpFor(200);
        EXPECT_FALSE(window.form().connected());
        window.form().FormDestroy();
    }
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
    EXPECT_EQ(connect->text(), QStringLiteral("Connect"));
    EXPECT_NE(f.session().qx().link_state, 1);
    const QString memo = f.MemoText();
    EXPECT_FALSE(memo.contains(Translate(77, QStringLiteral("Unable to ping the box, using serial mode..."))))
        << "the pings ran to their end: " << memo.toStdString();
    EXPECT_TRUE(sim.waitForEvent(QStringLiteral("port-closed"), 5000));
    f.FormDestroy();
}
