// The real window against the simulated box over TCP: Connect, clicked on
// the window's own button while a flash body goes out, ends the job at once.
#include "BoxSimProcess.h"
#include "NetnsPair.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "common/Clock.h"
#include "locale/Catalogue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace zt;
using namespace zt::test;

namespace {

// The window, with the outcomes of its jobs and when the last one ended.
class TimedWindow : public MainWindow {
public:
    using MainWindow::MainWindow;

    std::vector<JobOutcome> outcomes;
    std::int64_t finishedMs = 0;

    void jobFinished(const QString&, JobOutcome outcome, const QString&) override
    {
        finishedMs = NowMs();
        outcomes.push_back(outcome);
    }
};

// Answers the file dialog with `file` and every message box with OK as soon
// as it is up, as a user would, from a timer that runs inside their loops.
class Answerer {
public:
    explicit Answerer(QString file) : file_(std::move(file))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(5);
    }

    QStringList messages;            // the texts of the message boxes
    std::int64_t firstMessageMs = 0; // when the first one was up

private:
    void answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->property("zt-answered").toBool())
            return;
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            modal->setProperty("zt-answered", true);
            dialog->selectFile(file_);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            modal->setProperty("zt-answered", true);
            if (messages.isEmpty())
                firstMessageMs = NowMs();
            messages.append(box->text());
            if (QAbstractButton* button = box->button(QMessageBox::Ok))
                QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        }
    }

    QString file_;
    QTimer timer_;
};

// Connect clicked while the box takes a TCP body as fast as it can: the job
// spends its time in large writes, yet the click, queued from another thread
// at a moment of its own as a user's click arrives, ends the job within
// 100 ms (its abort box answered at once included).
TEST(WindowE2E, ConnectAbortsATcpBodyWithin100Ms)
{
    BuildLocales();
    {
        QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
        s.clear();
    }
    NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << "network namespaces unavailable: " << pair.error().toStdString();
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX320"),
                                    {QStringLiteral("--quiet"), QStringLiteral("--http-keep"), QStringLiteral("checksum"),
                                     QStringLiteral("--net-if"), pair.boxDevice()},
                                    pair.boxNamespace(),
                                    100});
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();

    // Larger than the body that goes out before the click, on any machine.
    constexpr qint64 size = 128 * 1024 * 1024;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = dir.filePath(QStringLiteral("fw.nfi"));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray piece(1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < piece.size(); ++i)
            piece[i] = char((i * 7 + 13) % 251);
        for (qint64 done = 0; done < size; done += piece.size())
            ASSERT_EQ(f.write(piece), piece.size());
    }

    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    TimedWindow window(options);
    TForm1& f = window.form();
    f.FormCreate();
    f.CB_UseNet.checked = true;
    f.PcIP.text = pair.options().toolIp;
    f.BoxIP.text = pair.options().boxIp;
    auto* connect = window.findChild<QPushButton*>(QStringLiteral("Bt_StartStop"));
    auto* flash = window.findChild<QPushButton*>(QStringLiteral("Bt_Flash"));
    connect->click();
    ASSERT_TRUE(WaitUntil([&] { return f.Lb_Status.caption == QStringLiteral("Box is in networked HTTP mode"); }, 60000))
        << f.Lb_Status.caption.toStdString() << "\n" << f.MemoText().toStdString();
    QApplication::processEvents();
    ASSERT_TRUE(flash->isEnabled());

    // Once 8 MiB of the body are out, a thread waits a little and queues the
    // click on the real button; the job meets it in its next event pass.
    std::atomic<std::int64_t> clickMs{0};
    int positionAtClick = -1;
    std::thread clicker;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (clicker.joinable() || f.Lb_Status.caption != QStringLiteral("Uploading file to box...")
            || f.PB_Progress.position < 8 * 1024 * 1024)
            return;
        positionAtClick = f.PB_Progress.position;
        clicker = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            clickMs = NowMs();
            QMetaObject::invokeMethod(connect, "click", Qt::QueuedConnection);
        });
    });
    watch.start();
    Answerer user(image);
    flash->click();
    watch.stop();
    if (clicker.joinable())
        clicker.join();

    ASSERT_GT(clickMs.load(), 0) << "the body never reached 8 MiB: " << f.MemoText().toStdString();
    ASSERT_EQ(window.outcomes.size(), 1u) << f.MemoText().toStdString();
    EXPECT_EQ(window.outcomes[0], JobOutcome::Aborted) << f.MemoText().toStdString();
    // The user's stop, told as such: the program goes on.
    EXPECT_EQ(user.messages.join(u'|').toStdString(), "Cancelled by the user");
    EXPECT_FALSE(f.Terminated);
    // The click came in the middle of the body: the box never had all of it.
    EXPECT_GE(positionAtClick, 8 * 1024 * 1024);
    EXPECT_EQ(sim.eventCount(QStringLiteral("http-body")), 0);
    const std::int64_t tookMs = window.finishedMs - clickMs.load();
    RecordProperty("abort_ms", static_cast<int>(tookMs));
    EXPECT_LT(tookMs, 100) << "the abort box came " << (user.firstMessageMs - clickMs.load()) << " ms after the click";
    EXPECT_FALSE(f.connected());
}

} // namespace
