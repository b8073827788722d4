// The real window against the simulated box: what it offers and says while
// a job waits for the user, while a job runs, after the serial port went
// away, after the box restarted under a flash and after a job failed on a
// connection that stays open.  Clicks on the window's own buttons and menu
// entries, keys on the window, dialogs answered as a user answers them.
#include "SimWindow.h"

#include "common/Clock.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QtTest/QTest>

using namespace zt;
using namespace zt::test;

namespace {

const QString SilenceNotice = QStringLiteral("The box has sent nothing for ");

// Holds every message box of the user open for `ms` before it is answered
// (file dialogs are answered at once).
void HoldBoxes(User& user, int ms)
{
    auto since = std::make_shared<std::int64_t>(0);
    auto box = std::make_shared<QWidget*>(nullptr);
    user.onDialog = [=](QWidget* modal) {
        if (!qobject_cast<QMessageBox*>(modal))
            return true;
        if (*box != modal) {
            *box = modal;
            *since = NowMs();
        }
        return NowMs() - *since >= ms;
    };
}

struct WaitCase {
    const char* name;
    const char* button;     // the job's button
    const char* heldBox;    // the box the user leaves open, a part of its text
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class WindowSilenceE2E : public testing::TestWithParam<WaitCase> {};

// A box that waits for the user's answer (a question before anything is
// done, the result at the end) is no silence of the box: however long it
// stays open, the log does not say that the box has sent nothing.
TEST_P(WindowSilenceE2E, TheClockStopsWhileABoxWaitsForTheUser)
{
    const WaitCase& c = GetParam();
    constexpr int Interval = 300;
    ReadyWindow w({}, QStringLiteral("English"), QStringLiteral("QX110"), Interval);
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = MakeImage(dir, 3000);
    User user(image);
    // Five intervals and more with the box open.
    HoldBoxes(user, 6 * Interval);
    w.button(c.button)->click();
    w.settle();
    ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
    ASSERT_FALSE(user.messages.isEmpty());
    EXPECT_TRUE(user.messages.join(u'|').contains(QString::fromLatin1(c.heldBox))) << user.messages.join(u'|').toStdString();
    EXPECT_FALSE(w.form().MemoText().contains(SilenceNotice)) << w.form().MemoText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, WindowSilenceE2E,
    testing::Values(WaitCase{"EraseQuestion", "Bt_FlashErase", "Really erase entire flash without Bmon?"},
                    WaitCase{"FlashResult", "Bt_Flash", "Box was flashed successfully"}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The serial HTTP upload takes only the Flash button, but Save log is no
// more usable during it than during any other job: neither its entry nor
// Ctrl+S opens its dialog, which would hold the upload while it is open.
TEST(WindowRulesE2E, SaveLogIsNotOfferedWhileASerialHttpFlashRuns)
{
    ReadyWindow w({QStringLiteral("--http-flash-ms"), QStringLiteral("3000")}, QStringLiteral("English"),
                  QStringLiteral("QX230"));
    ZT_READY(w);
    ASSERT_FALSE(w.look([](BoxSession& s) { return s.qx().udp_on != 0; })) << "not the serial HTTP mode";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = MakeImage(dir, 40000, nullptr, QStringLiteral("sylvaran-qx230-firmware.nfi"));
    auto* save = w.window->findChild<QAction*>(QStringLiteral("SaveLog1"));
    auto* file = w.window->findChild<QMenu*>(QStringLiteral("Datei1"));
    ASSERT_TRUE(save && file);
    EXPECT_TRUE(save->isEnabled()) << "Save log is usable with the ready box";
    w.window->show();
    QApplication::setActiveWindow(w.window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get()));

    User user(image);
    bool pressed = false, saveUsable = true, fileUsable = true;
    QTimer during;
    QObject::connect(&during, &QTimer::timeout, [&] {
        if (pressed || !w.form().jobRunning()
            || w.form().Lb_Status.caption != QStringLiteral("box is flashing from its memory..."))
            return;
        pressed = true;
        saveUsable = save->isEnabled();
        fileUsable = file->menuAction()->isEnabled();
        QTest::keySequence(w.window.get(), QKeySequence::Save);
    });
    during.start(20);
    w.button("Bt_Flash")->click();
    w.settle();
    during.stop();

    ASSERT_TRUE(pressed) << w.form().MemoText().toStdString();
    EXPECT_FALSE(saveUsable);
    EXPECT_FALSE(fileUsable);
    EXPECT_EQ(user.fileDialogs.join(u'|').toStdString(), "Select Image to flash") << "Ctrl+S opened a dialog";
    ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Succeeded) << w.form().MemoText().toStdString();
    // Back after the job.
    QApplication::processEvents();
    EXPECT_TRUE(save->isEnabled());
}

// The box's end of the serial line goes away (the adapter pulled), with the
// box idle or in the middle of a flash over the serial line: the connection
// ends (after the job's own failure), the buttons are those of no
// connection, and the log says how to go on.
TEST(WindowRulesE2E, ALostPortEndsTheConnection)
{
    for (const bool duringAJob : {false, true}) {
        SCOPED_TRACE(duringAJob ? "during a flash" : "with the box idle");
        ReadyWindow w({});
        ZT_READY(w);
        const QString reconnect = QStringLiteral("The connection has ended. Plug the serial adapter in again and press Connect.");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        if (duringAJob) {
            User user(MakeImage(dir, 300000));
            QTimer pull;
            QObject::connect(&pull, &QTimer::timeout, [&] {
                const TProgressBar& bar = w.form().PB_Progress;
                if (w.sim.running() && w.form().jobRunning()
                    && w.form().Lb_Status.caption == QStringLiteral("Uploading file to box...") && bar.position > bar.max / 10)
                    w.sim.stop();
            });
            pull.start(2);
            w.button("Bt_Flash")->click();
            w.settle();
            pull.stop();
            ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
            EXPECT_EQ(w.window->outcomes[0], JobOutcome::Failed);
        } else {
            w.sim.stop();
        }
        EXPECT_TRUE(WaitUntil([&] { return !w.form().connected(); }, 10000)) << w.form().MemoText().toStdString();
        QApplication::processEvents();
        EXPECT_EQ(w.button("Bt_StartStop")->text(), QStringLiteral("Connect"));
        for (const char* job : {"Bt_Flash", "Bt_Backup", "Bt_FlashErase", "Bt_Ping"})
            EXPECT_FALSE(w.button(job)->isEnabled()) << job;
        EXPECT_EQ(w.form().MemoText().count(reconnect), 1) << w.form().MemoText().toStdString();
        const qsizetype lost = w.form().MemoText().indexOf(QStringLiteral("ERROR: serial port "));
        EXPECT_GE(lost, 0);
        EXPECT_GT(w.form().MemoText().indexOf(reconnect), lost);
    }
}

// The box restarts while the image goes to it over the serial line: its
// boot monitor's banner ends the job at once with that reason, instead of a
// wait for a report that never comes.
TEST(WindowRulesE2E, ABoxThatRestartsUnderASerialHttpFlashEndsTheJob)
{
    ReadyWindow w({QStringLiteral("--power-cycle-after-bytes"), QStringLiteral("20000")}, QStringLiteral("English"),
                  QStringLiteral("QX230"));
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    User user(MakeImage(dir, 60000, nullptr, QStringLiteral("sylvaran-qx230-firmware.nfi")));
    // A job that waits on is aborted after a while, so that it fails the
    // case instead of hanging it.
    bool guarded = false;
    std::int64_t cycledAt = 0;
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (!cycledAt && w.sim.eventCount(QStringLiteral("powered-off")) > 0)
            cycledAt = NowMs();
        if (cycledAt && !guarded && NowMs() - cycledAt > 30000 && w.form().jobRunning()) {
            guarded = true;
            w.button("Bt_StartStop")->click();
        }
    });
    guard.start(10);
    w.button("Bt_Flash")->click();
    w.settle();
    guard.stop();
    EXPECT_GT(w.sim.eventCount(QStringLiteral("powered-off")), 0);
    EXPECT_FALSE(guarded) << "the job waited on after the box restarted\n" << w.form().MemoText().toStdString();
    ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Failed);
    const QString restarted = QStringLiteral("ERROR: the box restarted during the flash, the flash did not finish. "
                                             "Press Disconnect, then Connect, and switch the box off and on to flash it again.");
    EXPECT_TRUE(user.messages.contains(restarted)) << user.messages.join(u'|').toStdString();
    EXPECT_TRUE(w.form().MemoText().contains(QStringLiteral(" ") + restarted + QStringLiteral("\r\n")))
        << w.form().MemoText().toStdString();
    EXPECT_EQ(w.sim.eventCount(QStringLiteral("flash-written")), 0);
}

// The attach fails on a box that does not answer its NOP: the connection
// stays open without a ready box.  Its button still ends it, and the
// Language menu, which would relabel it, waits until no connection is open.
TEST(WindowRulesE2E, ALanguageChangeWaitsUntilNoConnectionIsOpen)
{
    SimWindow w({QStringLiteral("--no-nop")});
    ZT_STARTED(w);
    auto* language = w.window->findChild<QMenu*>(QStringLiteral("Language1"));
    auto* german = w.window->findChild<QAction*>(QStringLiteral("German1"));
    auto* english = w.window->findChild<QAction*>(QStringLiteral("English1"));
    auto* connect = w.button("Bt_StartStop");
    ASSERT_TRUE(language && german && english);
    EXPECT_TRUE(language->menuAction()->isEnabled());
    connect->click();
    ASSERT_TRUE(WaitUntil([&] { return w.form().Lb_Status.caption == QStringLiteral("Box doesn't answer, attach aborted!"); },
                          90000))
        << w.form().MemoText().toStdString();
    QApplication::processEvents();
    ASSERT_TRUE(w.form().connected());
    EXPECT_FALSE(language->menuAction()->isEnabled()) << "the Language menu is usable with a connection open";
    // A click on it on the menu bar opens nothing.
    w.window->show();
    QMenuBar* bar = w.window->menuBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(language->menuAction()).center());
    QApplication::processEvents();
    EXPECT_FALSE(language->isVisible()) << "the Language menu opened with a connection open";
    language->hide();
    // A change of language that comes all the same gives the button the
    // Disconnect caption of that language.
    german->trigger();
    QApplication::processEvents();
    EXPECT_EQ(connect->text(), QStringLiteral("Trennen"));
    english->trigger();
    QApplication::processEvents();
    EXPECT_EQ(connect->text(), QStringLiteral("Disconnect"));

    connect->click();
    w.disconnected();
    QApplication::processEvents();
    ASSERT_FALSE(w.form().connected());
    EXPECT_TRUE(language->menuAction()->isEnabled());
    german->trigger();
    QApplication::processEvents();
    EXPECT_EQ(connect->text(), QStringLiteral("Verbinden"));
    english->trigger();
}

} // namespace
