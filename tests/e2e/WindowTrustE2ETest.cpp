// The real window against the simulated box, as a technician meets it:
// Cancel (the button and Esc) before and after the flash is touched, the
// progress of every phase, and the checks of the image before anything is
// sent.
#include "SimWindow.h"

#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QMap>
#include <QProgressBar>
#include <QRegularExpression>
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
    w.settle();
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
        EXPECT_EQ(WithoutSummary(user.messages).count(QStringLiteral("Box was flashed successfully")), 1)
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

namespace {

// What the bar showed in each step of a job: the smallest percentage seen
// while the status label showed the step, and the largest one seen after
// the bar was empty in it (what the step before left does not count).
class PhaseWatch {
public:
    PhaseWatch(QProgressBar* bar, QLabel* status) : bar_(bar), status_(status)
    {
        QObject::connect(bar, &QProgressBar::valueChanged, [this] { look(); });
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start(2);
    }
    int least(const QString& step) const { return seen_.value(step).least; }
    int most(const QString& step) const { return seen_.value(step).most; }
    QString all() const
    {
        QStringList parts;
        for (auto it = seen_.begin(); it != seen_.end(); ++it)
            parts << QStringLiteral("%1: least %2%, most %3%").arg(it.key()).arg(it.value().least).arg(it.value().most);
        return parts.join(u'\n');
    }

private:
    struct Seen {
        int least = -1;
        int most = -1; // after the bar was empty in the step
    };
    void look()
    {
        if (!bar_->isTextVisible())
            return;
        static const QRegularExpression percent(QStringLiteral("^(\\d+)%$"));
        const auto m = percent.match(bar_->text());
        if (!m.hasMatch())
            return;
        const int p = m.captured(1).toInt();
        Seen& s = seen_[status_->text()];
        s.least = s.least < 0 ? p : std::min(s.least, p);
        if (s.least == 0)
            s.most = std::max(s.most, p);
    }

    QProgressBar* bar_;
    QLabel* status_;
    QTimer timer_;
    QMap<QString, Seen> seen_;
};

struct ProgressCase {
    const char* name;
    const char* model;
    bool backup;
    // Each shows its own progress: the bar is empty in it (not only what
    // the step before left) and shows more than 0% after that.
    std::vector<const char*> steps;
};

class WindowProgress : public testing::TestWithParam<ProgressCase> {};

INSTANTIATE_TEST_SUITE_P(
    Jobs, WindowProgress,
    testing::Values(ProgressCase{"Flash", "QX110",
                                 false,
                                 {"Uploading file to box...", "erasing flash...", "box is flashing from its memory...",
                                  "calculating CRC32 on STB's flash..."}},
                    ProgressCase{"Backup", "QX110", true, {"downloading image from box...", "calculating CRC32 on STB's flash..."}},
                    // A newer model over the serial line: the body and the
                    // box's own progress lines.
                    ProgressCase{"HttpFlash", "QX230", false, {"Uploading file to box...", "box is flashing from its memory..."}}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

TEST_P(WindowProgress, EveryPhaseShowsAPercentage)
{
    const ProgressCase& c = GetParam();
    // A box slow enough that each phase is seen on its way.
    const bool http = QLatin1String(c.model) == QLatin1String("QX230");
    ReadyWindow w({QStringLiteral("--erase-block-ms"), QStringLiteral("120"), QStringLiteral("--program-block-ms"),
                   QStringLiteral("60"), QStringLiteral("--download-block-ms"), QStringLiteral("0"),
                   QStringLiteral("--http-flash-ms"), QStringLiteral("1500")},
                  QStringLiteral("English"), QString::fromLatin1(c.model));
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = MakeImage(dir, http ? 3000000 : 300000, nullptr,
                                    http ? QStringLiteral("sylvaran-qx230-firmware.nfi") : QStringLiteral("sylvaran-qx110-firmware.img"));
    ASSERT_FALSE(image.isEmpty());
    auto* bar = w.window->findChild<QProgressBar*>(QStringLiteral("PB_Progress"));
    auto* status = w.window->findChild<QLabel*>(QStringLiteral("Lb_Status"));
    ASSERT_TRUE(bar && status);
    PhaseWatch watch(bar, status);
    User user(c.backup ? dir.filePath(QStringLiteral("backup.bin")) : image);
    w.button(c.backup ? "Bt_Backup" : "Bt_Flash")->click();
    w.settle();
    ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Succeeded) << w.form().MemoText().toStdString();
    // The result box keeps its first line and closes with the summary:
    // what was done, the file's CRC-32 (as the log's first line of the job
    // named it), checked, and how long it took; the log has it too.
    ASSERT_FALSE(user.messages.isEmpty());
    const QString box = user.messages.back();
    const QRegularExpression summary(
        http ? QStringLiteral("^Box was flashed successfully\n\nFlashed sylvaran-qx230-firmware\\.nfi: 3000000 bytes, "
                              "CRC-32 0x([0-9a-f]{8}), in \\d+ s\\.$")
        : c.backup ? QStringLiteral("^Backup saved:\n.*backup\\.bin\n\nBacked up 8126464 bytes into backup\\.bin: "
                                  "CRC-32 0x([0-9a-f]{8}), checked, in \\d+ s\\.$")
                 : QStringLiteral("^Box was flashed successfully\n\nFlashed sylvaran-qx110-firmware\\.img: 300000 bytes, "
                                  "CRC-32 0x([0-9a-f]{8}), checked, in \\d+ s\\.$"));
    const auto m = summary.match(box);
    ASSERT_TRUE(m.hasMatch()) << box.toStdString();
    EXPECT_TRUE(w.form().MemoText().contains(box.section(QStringLiteral("\n\n"), 1))) << w.form().MemoText().toStdString();
    if (!c.backup && !http)
        EXPECT_TRUE(w.form().MemoText().contains(QStringLiteral("300000 bytes, CRC-32 0x") + m.captured(1)))
            << w.form().MemoText().toStdString();
    for (const char* step : c.steps) {
        EXPECT_EQ(watch.least(QString::fromLatin1(step)), 0) << step << "\n" << watch.all().toStdString();
        EXPECT_GT(watch.most(QString::fromLatin1(step)), 0) << step << "\n" << watch.all().toStdString();
    }
}

} // namespace

namespace {

enum class Fill { Pattern, AllFF, All00 };

struct ImageCheckCase {
    const char* name;
    const char* file;   // its name
    int size;
    Fill fill;
    bool yes;           // the answer to the question, when there is one
    const char* reason; // what the question or the error says ("" none)
    bool asked;         // a question (else an error box, or nothing)
    JobOutcome outcome;
};

class WindowImageCheck : public testing::TestWithParam<ImageCheckCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowImageCheck,
    testing::Values(
        ImageCheckCase{"RightImage", "fw.img", 3000, Fill::Pattern, false, "", false, JobOutcome::Succeeded},
        ImageCheckCase{"OtherModelsExtension", "fw.nfi", 3000, Fill::Pattern, false,
                       "The name fw.nfi does not end in .bin, .img, as images for the QX110 do.", true, JobOutcome::Cancelled},
        ImageCheckCase{"AllFF", "fw.bin", 70000, Fill::AllFF, false,
                       "The image holds nothing but 0xFF bytes: it is an erased flash, not firmware.", true,
                       JobOutcome::Cancelled},
        ImageCheckCase{"All00AnsweredYes", "fw.bin", 3000, Fill::All00, true,
                       "The image holds nothing but 0x00 bytes: it is no firmware.", true, JobOutcome::Succeeded},
        ImageCheckCase{"WholeFlashDump", "dump.bin", 0x800000, Fill::Pattern, false,
                       "The image is 8388608 bytes, the size of the box's whole flash: it looks like a dump of the whole "
                       "flash (boot monitor included), not a firmware image of at most 8126464 bytes.",
                       false, JobOutcome::Failed}),
    [](const testing::TestParamInfo<ImageCheckCase>& info) { return std::string(info.param.name); });

TEST_P(WindowImageCheck, RefusesOrAsksBeforeAnythingIsSent)
{
    const ImageCheckCase& c = GetParam();
    ReadyWindow w({});
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = dir.filePath(QString::fromLatin1(c.file));
    {
        QByteArray bytes(c.size, c.fill == Fill::AllFF ? char(0xFF) : char(0));
        if (c.fill == Fill::Pattern)
            for (int i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 7 + 13) % 251);
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    const QString reason = QString::fromLatin1(c.reason);
    const QString question = QStringLiteral("This image looks wrong for the QX110:\n") + reason + QStringLiteral("\n\nFlash it anyway?");
    User user(image);
    if (c.yes)
        user.yesTo << question;
    bool defaultNo = true;
    user.onDialog = [&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->text() == question)
            defaultNo = box->defaultButton() == box->button(QMessageBox::No);
        return true;
    };
    w.button("Bt_Flash")->click();
    w.settle();
    WaitUntil([] { return false; }, 200);

    const std::string log = w.form().MemoText().toStdString();
    ASSERT_EQ(w.window->outcomes.size(), 1u) << log;
    EXPECT_EQ(w.window->outcomes[0], c.outcome) << log << user.messages.join(u'|').toStdString();
    EXPECT_EQ(user.messages.contains(question), c.asked) << user.messages.join(u'|').toStdString();
    EXPECT_TRUE(defaultNo) << "the question's default is Yes";
    if (!reason.isEmpty())
        EXPECT_TRUE(w.form().MemoText().contains(reason)) << log;
    // Refused: the box got none of it.
    int uploads = 0;
    for (const QString& line : w.sim.eventsNamed(QStringLiteral("request")))
        uploads += BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("UPLOAD");
    EXPECT_EQ(uploads > 0, c.outcome == JobOutcome::Succeeded) << uploads;
    if (c.outcome == JobOutcome::Failed) {
        ASSERT_FALSE(user.messages.isEmpty());
        EXPECT_EQ(user.icons.back(), QMessageBox::Critical);
        EXPECT_EQ(user.messages.back(), reason);
    }
}

} // namespace

namespace {

// Pictures of the window with a ready box, at its smallest and maximized,
// for the README (build/test/window-<size>-<language>.png).
class WindowPictures : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Languages, WindowPictures, testing::Values("English", "German"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(WindowPictures, AtTheSmallestSizeAndMaximized)
{
    const QString language = QString::fromLatin1(GetParam());
    ReadyWindow w({}, language);
    ZT_READY(w);
    const QString code = language == QLatin1String("German") ? QStringLiteral("ger") : QStringLiteral("eng");
    QWidget& window = *w.window;
    window.show();
    window.resize(window.minimumSizeHint().expandedTo(window.minimumSize()));
    QApplication::processEvents();
    const QSize smallest = window.size();
    const QImage small = window.grab().toImage();
    ASSERT_FALSE(small.isNull());
    EXPECT_TRUE(small.save(QDir(BuildDir()).filePath(QStringLiteral("window-min-%1.png").arg(code))));
    window.showMaximized();
    WaitUntil([&] { return window.size() != smallest; }, 2000);
    QApplication::processEvents();
    const QImage large = window.grab().toImage();
    EXPECT_GT(large.width() * large.height(), small.width() * small.height()) << "the window did not grow";
    EXPECT_TRUE(large.save(QDir(BuildDir()).filePath(QStringLiteral("window-max-%1.png").arg(code))));
    // The buttons stay inside the window, whatever its size.
    for (auto* b : window.findChildren<QPushButton*>())
        if (b->isVisible())
            EXPECT_TRUE(window.rect().contains(QRect(b->mapTo(&window, QPoint(0, 0)), b->size())))
                << b->objectName().toStdString();
}

} // namespace

namespace {

// An image the program was started with (the desktop entry's %f): the
// log says what to do, and the Flash dialog opens at it, with it chosen.
TEST(WindowOpenWith, TheFlashDialogOpensAtTheImage)
{
    ReadyWindow w({});
    ZT_READY(w);
    QTemporaryDir dir, other;
    ASSERT_TRUE(dir.isValid() && other.isValid());
    const QString image = MakeImage(dir, 3000);
    ASSERT_FALSE(image.isEmpty());
    w.form().OpenWith(image);
    // The line reaches the log through the session's thread.
    WaitUntil([&] { return w.form().MemoText().contains(QStringLiteral("Image to flash: ") + image); }, 10000);
    EXPECT_TRUE(w.form().MemoText().contains(QStringLiteral("Image to flash: ") + image)) << w.form().MemoText().toStdString();
    QStringList chosenAtStart;
    QString folderAtStart;
    User user(image);
    user.onDialog = [&](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && chosenAtStart.isEmpty()) {
            chosenAtStart = dialog->selectedFiles();
            folderAtStart = dialog->directory().absolutePath();
        }
        return true;
    };
    w.button("Bt_Flash")->click();
    w.settle();
    ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
    EXPECT_EQ(chosenAtStart, QStringList{image});
    EXPECT_EQ(folderAtStart, dir.path());
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Succeeded) << w.form().MemoText().toStdString();
}

} // namespace
