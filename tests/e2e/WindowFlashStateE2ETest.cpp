// The real window against the simulated box: Connect, clicked on the
// window's own button during a flash, ends the job; once the box's flash
// had begun to change, the window's log says the box needs a new flash.
#include "SimWindow.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

struct WindowAbortCase {
    const char* name;
    const char* phase; // the status label when Connect is clicked
    bool flashChanged;
};

void PrintTo(const WindowAbortCase& c, std::ostream* os) { *os << c.name; }

class WindowAbortE2E : public testing::TestWithParam<WindowAbortCase> {};

TEST_P(WindowAbortE2E, TheLogSaysWhetherTheBoxNeedsANewFlash)
{
    const WindowAbortCase& c = GetParam();
    // The copy of one erase block takes 3 s; the upload of the image about
    // a second.
    ReadyWindow w({QStringLiteral("--program-block-ms"), QStringLiteral("3000")});
    ZT_STARTED(w);
    ASSERT_TRUE(w.ready) << w.form().MemoText().toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = MakeImage(dir, 100 * 1024);
    ASSERT_FALSE(image.isEmpty());
    auto* status = w.window->findChild<QLabel*>(QStringLiteral("Lb_Status"));
    auto* memo = w.window->findChild<QPlainTextEdit*>(QStringLiteral("Memo"));
    ASSERT_TRUE(status && memo);

    User user(image);
    bool clicked = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!clicked && status->text() == QString::fromLatin1(c.phase)) {
            clicked = true;
            w.button("Bt_StartStop")->click();
        }
    });
    watch.start(1);
    w.button("Bt_Flash")->click();
    w.settle();
    watch.stop();

    ASSERT_TRUE(clicked) << "the phase never showed: " << w.form().MemoText().toStdString();
    ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
    EXPECT_NE(w.window->outcomes[0], JobOutcome::Succeeded);
    const QString shown = memo->toPlainText();
    const QString line = QStringLiteral("The job ended after the box's flash was changed: flash the box again before "
                                        "you use it.");
    EXPECT_EQ(shown.count(line), c.flashChanged ? 1 : 0) << shown.toStdString();
    EXPECT_EQ(shown.contains(QStringLiteral("; the box's flash was changed and needs a new flash")), c.flashChanged)
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Job flash cancelled by the user during \"") + QString::fromLatin1(c.phase)))
        << shown.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, WindowAbortE2E,
    testing::Values(WindowAbortCase{"DuringTheUpload", "Uploading file to box...", false},
                    WindowAbortCase{"DuringTheCopy", "box is flashing from its memory...", true}),
    [](const testing::TestParamInfo<WindowAbortCase>& info) { return std::string(info.param.name); });

} // namespace
