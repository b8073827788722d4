// The real window against the simulated box, for what its boxes and status
// bar say when a job goes wrong: an upload the box stops answering says so,
// the final erase's question says what it erases, a failure of the serial
// HTTP upload comes in one error box, and the figures of a transfer do not
// outlive its job.
#include "SimWindow.h"

#include <QLabel>
#include <algorithm>
#include <QMessageBox>
#include <QTest>

using namespace zt;
using namespace zt::test;

namespace {

// Watches a label's text while the window's event loop runs.
class TextWatch {
public:
    explicit TextWatch(QLabel* label) : label_(label)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const QString text = label_->text();
            if (!text.isEmpty() && (seen.isEmpty() || seen.back() != text))
                seen << text;
        });
        timer_.start(2);
    }
    QStringList seen;

private:
    QLabel* label_;
    QTimer timer_;
};

int Count(const std::vector<QMessageBox::Icon>& icons, QMessageBox::Icon icon)
{
    return int(std::count(icons.begin(), icons.end(), icon));
}

// Clicks Flash (the user in front answers its dialogs) and expects the one
// job to have failed.
void FlashFails(ReadyWindow& w)
{
    w.button("Bt_Flash")->click();
    w.settle();
    const std::string log = w.form().MemoText().toStdString();
    ASSERT_EQ(w.window->outcomes.size(), 1u) << log;
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Failed) << log;
}

// The box detaches after the attach's NOP and two blocks: the upload ends
// with why (it no longer answers), not with an empty "ERROR , upload
// aborted!", in one error box and on the status label.
TEST(WindowWords, AnUploadTheBoxStopsAnsweringSaysWhy)
{
    ReadyWindow w({QStringLiteral("--detach-after"), QStringLiteral("3")});
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = MakeImage(dir, 60000);
    ASSERT_FALSE(image.isEmpty());
    User user(image);
    ASSERT_NO_FATAL_FAILURE(FlashFails(w));

    const std::string log = w.form().MemoText().toStdString();
    const QString failed = QStringLiteral("ERROR [the box stopped answering], upload aborted!");
    ASSERT_FALSE(user.messages.isEmpty()) << log;
    // The final erase's question came first, with its words and a second
    // line that says what it erases: the rest of the firmware area behind
    // the image (from the block after it to the area's end).
    EXPECT_EQ(user.messages.front(), QStringLiteral("Perform a flash-erase during the process?\nThis erases the rest of the "
                                                    "firmware area after the image: 7995392 bytes from 0x7F820000."))
        << user.messages.front().toStdString();
    EXPECT_EQ(user.messages.back(), failed) << user.messages.join(u'|').toStdString();
    EXPECT_EQ(Count(user.icons, QMessageBox::Critical), 1) << user.messages.join(u'|').toStdString();
    EXPECT_EQ(w.form().Lb_Status.caption, failed);
    EXPECT_FALSE(w.form().MemoText().contains(QStringLiteral("ERROR , upload aborted!"))) << log;
}

// The second stage fails its flashing phase over the serial line: its
// failure is said once, in one error box, not once more by the job's end.
TEST(WindowWords, ASerialHttpFailureShowsOneErrorBox)
{
    ReadyWindow w({QStringLiteral("--http-error-line")}, QStringLiteral("English"), QStringLiteral("QX230"));
    ZT_READY(w);
    ASSERT_FALSE(w.look([](BoxSession& s) { return s.qx().udp_on != 0; })) << "the box is to be flashed over the serial line";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = MakeImage(dir, 50000, nullptr, QStringLiteral("sylvaran-qx230-firmware.nfi"));
    ASSERT_FALSE(image.isEmpty());
    User user(image);
    ASSERT_NO_FATAL_FAILURE(FlashFails(w));

    ASSERT_EQ(user.messages.size(), 1) << user.messages.join(u'|').toStdString();
    EXPECT_TRUE(user.messages[0].startsWith(QStringLiteral("Flashing failed (!!! "))) << user.messages[0].toStdString();
    EXPECT_EQ(user.icons[0], QMessageBox::Critical);
    EXPECT_EQ(w.form().Lb_Status.caption, user.messages[0]);
}

// A backup stopped by the user while the box's data come in: the status
// bar showed how far the download was ("Bytes=..."), and once the job has
// ended nothing of it is left.
TEST(WindowWords, TheDownloadsFiguresEndWithItsJob)
{
    ReadyWindow w({QStringLiteral("--download-block-ms"), QStringLiteral("2")});
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto* figures = w.window->findChild<QLabel*>(QStringLiteral("Lb_Figures"));
    auto* cancel = w.button("Bt_Cancel");
    ASSERT_TRUE(figures && cancel);
    TextWatch watch(figures);
    User user(dir.filePath(QStringLiteral("backup.bin")));
    bool stopped = false;
    QTimer stop;
    QObject::connect(&stop, &QTimer::timeout, [&] {
        if (stopped || !w.form().jobRunning() || !figures->text().contains(QStringLiteral("Bytes=")))
            return;
        // Well into the download.
        if (w.form().PB_Progress.position < 0x100000)
            return;
        stopped = true;
        QTest::mouseClick(cancel, Qt::LeftButton);
    });
    stop.start(5);
    w.button("Bt_Backup")->click();
    w.settle();
    stop.stop();
    WaitUntil([] { return false; }, 200);

    const std::string log = w.form().MemoText().toStdString();
    ASSERT_TRUE(stopped) << watch.seen.join(u'|').toStdString() << "\n" << log;
    ASSERT_EQ(w.window->outcomes.size(), 1u) << log;
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Aborted) << log;
    EXPECT_FALSE(watch.seen.filter(QStringLiteral("Bytes=")).isEmpty()) << watch.seen.join(u'|').toStdString();
    EXPECT_TRUE(figures->text().isEmpty()) << figures->text().toStdString();
    EXPECT_TRUE(w.form().StatusBar1.panels[2].isEmpty()) << w.form().StatusBar1.panels[2].toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("backup.bin"))));
}

} // namespace
