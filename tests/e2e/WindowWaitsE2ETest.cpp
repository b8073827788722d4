// The real window (offscreen) while the session waits on the box: the
// window's event loop keeps running through the waits, and a click on the
// real Connect (Disconnect) button ends the attempt within a second.  The
// waits are the echoes to a box address that has no route, the attach of
// a box that never answers NOP, and a flash upload.
#include "BoxSimProcess.h"
#include "DialogAnswerer.h"
#include "LoopGaps.h"
#include "NetnsPair.h"
#include "SimWindow.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "common/Clock.h"
#include "locale/Catalogue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <functional>
#include <thread>
#include <gtest/gtest.h>
#include <memory>

using namespace zt;
using namespace zt::test;

namespace {

struct WaitCase {
    const char* name;
    const char* model;
    QStringList simArgs;
    bool unroutedBox;   // Use Network, the box's address without a route
    bool flash;         // the wait is a flash job's upload, started on Flash
    int intoWaitMs;     // how long after its start Disconnect is clicked
    // The wait has begun.
    std::function<bool(TForm1&)> waiting;
};

void PrintTo(const WaitCase& c, std::ostream* out)
{
    *out << c.name;
}

class WindowWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WindowWaits, TheWindowRunsOnAndDisconnectEndsTheAttemptWithinASecond)
{
    const WaitCase& c = GetParam();
    BuildLocales();
    QSettings(QStringLiteral("Quastel"), QStringLiteral("Zentaro")).clear();
    std::unique_ptr<NetnsPair> pair;
    if (c.unroutedBox) {
        pair = std::make_unique<NetnsPair>();
        if (!pair->ok())
            GTEST_SKIP() << "network namespaces unavailable: " << pair->error().toStdString();
    }
    BoxSimProcess sim(BoxSimOptions{QString::fromLatin1(c.model), c.simArgs + QStringList{QStringLiteral("--quiet")},
                                    QString(), 100});
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = dir.filePath(QStringLiteral("fw.img"));
    if (c.flash) {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray bytes(0x600000, Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7 + 13) % 251);
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    options.systemLanguage = QStringLiteral("English");
    options.ownThread = true;
    if (!c.unroutedBox) {
        options.localAddresses = QStringList{};
        options.ping = [](const QString&, int) { return false; };
    }
    MainWindow window(options);
    TForm1& f = window.form();
    f.FormCreate();
    if (c.unroutedBox) {
        f.CB_UseNet.checked = true;
        f.PcIP.text = pair->options().toolIp;
        f.BoxIP.text = QStringLiteral("10.77.0.9"); // no route from the tool's namespace
    }
    auto* connect = window.findChild<QPushButton*>(QStringLiteral("Bt_StartStop"));
    auto* flash = window.findChild<QPushButton*>(QStringLiteral("Bt_Flash"));
    ASSERT_TRUE(connect && flash);

    connect->click();
    if (c.flash) {
        ASSERT_TRUE(WaitUntil([&] { return f.Lb_Status.caption == QStringLiteral("Box attached and ready"); }, 90000))
            << f.MemoText().toStdString();
        QApplication::processEvents();
        ASSERT_TRUE(flash->isEnabled());
    }

    // From here every wait runs inside the click (the flash) or inside the
    // handler of the box's bytes: the timer ticks only if they let it.
    LoopGaps gaps(10);
    std::int64_t waitingSince = 0, clickMs = 0, endedMs = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::int64_t now = NowMs();
        if (clickMs == 0) {
            if (!c.waiting(f)) {
                waitingSince = 0;
                return;
            }
            if (waitingSince == 0)
                waitingSince = now;
            // Well inside the wait, not at its first step.
            if (now - waitingSince >= c.intoWaitMs) {
                clickMs = now;
                connect->click();
            }
        } else if (endedMs == 0 && !f.connected()) {
            endedMs = now;
        }
    });
    watch.start(5);
    DialogAnswerer user(image, QMessageBox::No);
    if (c.flash)
        flash->click();
    WaitUntil([&] { return endedMs != 0; }, 40000);
    watch.stop();

    ASSERT_NE(clickMs, 0) << c.name << ": the wait never began: " << f.Lb_Status.caption.toStdString() << "\n"
                          << f.MemoText().toStdString();
    ASSERT_NE(endedMs, 0) << c.name << ": Disconnect did not end the attempt";
    EXPECT_LT(endedMs - clickMs, 1000) << c.name;
    EXPECT_LT(gaps.max(), 1000) << c.name << ": the window's events stood still";
    EXPECT_FALSE(f.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WindowWaits,
    ::testing::Values(
        WaitCase{"PingStretch", "QX230", {}, true, false, 1500,
                 [](TForm1& f) { return f.Lb_Status.caption == QStringLiteral("initiating HTTP mode"); }},
        WaitCase{"Attach", "QX110", {QStringLiteral("--no-nop")}, false, false, 1500,
                 [](TForm1& f) {
                     return f.Lb_Status.caption == QStringLiteral("attached box, waiting for 2nd acknowledge");
                 }},
        WaitCase{"FlashUpload", "QX110", {}, false, true, 100,
                 [](TForm1& f) {
                     return f.Lb_Status.caption == QStringLiteral("Uploading file to box...")
                            && f.PB_Progress.position > 0;
                 }}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The window's session lives on a thread of its own: a click on Flash
// returns while the job runs, and while the window's thread stands still
// (its events not run for a while) the upload goes on there; what it did
// meanwhile reaches the window in the next pass of its events.
TEST(WindowThread, TheFlashGoesOnWhileTheWindowsThreadStandsStill)
{
    ReadyWindow w({});
    ZT_READY(w);
    TForm1& f = w.form();
    ASSERT_NE(f.session().thread(), QThread::currentThread());
    ASSERT_NE(f.session().thread(), nullptr);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = MakeImage(dir, 0x600000);
    ASSERT_FALSE(image.isEmpty());
    User user(image);

    int before = -1, after = -1;
    bool jobEndedInClick = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (before >= 0 || f.Lb_Status.caption != QStringLiteral("Uploading file to box...") || f.PB_Progress.position <= 0)
            return;
        before = f.PB_Progress.position;
        // The window's thread stands still: no event of it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        QApplication::processEvents();
        after = f.PB_Progress.position;
    });
    watch.start(5);
    w.button("Bt_Flash")->click();
    // The click only asked for the flash.
    jobEndedInClick = !w.window->outcomes.empty();
    EXPECT_FALSE(jobEndedInClick);
    ASSERT_TRUE(WaitUntil([&] { return !w.window->outcomes.empty(); }, 60000)) << f.MemoText().toStdString();
    watch.stop();

    ASSERT_GE(before, 0) << "the upload was never seen: " << f.MemoText().toStdString();
    EXPECT_GT(after, before) << "the upload stood still with the window's thread";
    ASSERT_EQ(w.window->outcomes.size(), 1u);
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Succeeded) << f.MemoText().toStdString();
}

} // namespace
