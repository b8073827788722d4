// The real window against the simulated box, as a technician meets it:
// Cancel (the button and Esc) before and after the flash is touched, the
// progress of every phase, and the checks of the image before anything is
// sent.
#include "SimWindow.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTest>

using namespace zt;
using namespace zt::test;

namespace {

const QString StopQuestion = QStringLiteral("Stop the flash? The box will need a new flash.");
const QString Cancelled = QStringLiteral("Cancelled by the user");

// The window shown and in front, so that its shortcuts (Esc) work as they
// do for the user.
void ShowInFront(QWidget& window)
{
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    (void)QTest::qWaitForWindowActive(&window, 2000);
}

struct CancelCase {
    const char* name;
    QStringList simArgs;
    int imageSize;
    const char* stopAt;  // the step (status text) in which the user stops
    bool byEsc;          // Esc on the keyboard, else a click on Cancel
    bool answerYes;      // to the question, when there is one
    bool asked;          // the question comes
    JobOutcome outcome;
};

class WindowCancel : public testing::TestWithParam<CancelCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowCancel,
    testing::Values(
        // While the image goes into the box's memory nothing of its flash
        // has changed: Cancel stops at once, without a question.
        CancelCase{"BeforeTheEraseByClick", {QStringLiteral("--pace")}, 60000, "Uploading file to box...", false, false,
                   false, JobOutcome::Aborted},
        CancelCase{"BeforeTheEraseByEsc", {QStringLiteral("--pace")}, 60000, "Uploading file to box...", true, false,
                   false, JobOutcome::Aborted},
        // Once the erase has begun the user is asked; Yes stops the job.
        CancelCase{"DuringTheEraseAnsweredYes", {QStringLiteral("--erase-block-ms"), QStringLiteral("400")}, 300000,
                   "erasing flash...", true, true, true, JobOutcome::Aborted},
        // No goes on: the flash ends as it would have.
        CancelCase{"DuringTheEraseAnsweredNo", {QStringLiteral("--erase-block-ms"), QStringLiteral("400")}, 300000,
                   "erasing flash...", false, false, true, JobOutcome::Succeeded}),
    [](const testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

TEST_P(WindowCancel, AsksOnlyOnceTheFlashIsTouchedAndEndsAsCancelled)
{
    const CancelCase& c = GetParam();
    ReadyWindow w(c.simArgs);
    ZT_READY(w);
    ShowInFront(*w.window);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray bytes;
    const QString image = MakeImage(dir, c.imageSize, &bytes);
    ASSERT_FALSE(image.isEmpty());
    TForm1& f = w.form();
    RecordingWindow& window = *w.window;
    auto* cancel = w.button("Bt_Cancel");
    auto* connect = w.button("Bt_StartStop");
    auto* figures = window.findChild<QLabel*>(QStringLiteral("Lb_Figures"));
    ASSERT_TRUE(cancel && connect && figures);
    EXPECT_FALSE(cancel->isEnabled()) << "Cancel is usable without a job";

    User user(image);
    if (c.answerYes)
        user.yesTo << StopQuestion;
    const QString stopAt = QString::fromLatin1(c.stopAt);
    bool stopped = false, usableInJob = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!f.jobRunning() || stopped)
            return;
        usableInJob = usableInJob || cancel->isEnabled();
        if (f.Lb_Status.caption != stopAt || f.PB_Progress.position <= f.PB_Progress.min)
            return;
        stopped = true;
        // Esc reaches the control that has the focus first, as a key
        // the user presses does.
        if (c.byEsc)
            QTest::keyClick(window.focusWidget() ? window.focusWidget() : &window, Qt::Key_Escape);
        else
            QTest::mouseClick(cancel, Qt::LeftButton);
    });
    watch.start(5);
    w.button("Bt_Flash")->click();
    watch.stop();
    WaitUntil([] { return false; }, 200);

    const std::string log = f.MemoText().toStdString();
    ASSERT_TRUE(stopped) << "never saw the step " << c.stopAt << "\n" << log;
    EXPECT_TRUE(usableInJob) << "Cancel was not usable while the job ran";
    ASSERT_EQ(window.outcomes.size(), 1u) << log;
    EXPECT_EQ(window.outcomes[0], c.outcome) << log;
    EXPECT_EQ(user.messages.contains(StopQuestion), c.asked) << user.messages.join(u'|').toStdString();
    if (c.outcome == JobOutcome::Aborted) {
        // One box, which says what happened without an error's icon.
        ASSERT_FALSE(user.messages.isEmpty());
        EXPECT_TRUE(user.messages.back().startsWith(Cancelled)) << user.messages.join(u'|').toStdString();
        // Past the erase the box also says what the box needs now.
        EXPECT_EQ(user.messages.back().contains(QStringLiteral("until it is flashed again")), c.asked)
            << user.messages.back().toStdString();
        EXPECT_EQ(user.icons.back(), QMessageBox::Information);
        EXPECT_TRUE(f.MemoText().contains(QStringLiteral("Cancelled by the user during: ") + stopAt)) << log;
        EXPECT_FALSE(f.MemoText().contains(QStringLiteral("upload aborted"))) << log;
        EXPECT_FALSE(user.messages.join(u'|').contains(QStringLiteral("Aborted by User"))) << log;
        // The connection ended (the box's loader is gone with it); the
        // window stays.
        EXPECT_FALSE(f.connected());
        EXPECT_EQ(connect->text(), QStringLiteral("Connect"));
        EXPECT_FALSE(f.Terminated);
        EXPECT_TRUE(window.isVisible());
        // Nothing was erased before the question's Yes came in the
        // first cases; the erase's own step had begun in the others.
        if (!c.asked)
            EXPECT_EQ(w.sim.eventCount(QStringLiteral("flash-erased")), 0);
    } else {
        EXPECT_EQ(user.messages.count(QStringLiteral("Box was flashed successfully")), 1)
            << user.messages.join(u'|').toStdString();
        QFile flashFile(w.sim.flashFile());
        ASSERT_TRUE(flashFile.open(QIODevice::ReadOnly));
        EXPECT_TRUE(flashFile.read(bytes.size()) == bytes) << "the box does not hold the image";
    }
    // The rate and the time left belong to the job that has ended.
    EXPECT_TRUE(figures->text().isEmpty()) << figures->text().toStdString();
    EXPECT_FALSE(cancel->isEnabled());
}

} // namespace
