// The real window against the simulated box: Connect and Flash are clicked
// on the window's own buttons, and the window's own file dialog and message
// boxes are answered as a user would answer them, from a timer that runs
// inside their event loops.
#include "SimWindow.h"
#include "BoxSimProcess.h"
#include "QxE2E.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <algorithm>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

TEST(WindowE2E, OneClickOnFlashShowsOneFileDialogAndMakesOneJob)
{
    ReadyWindow w({});
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray bytes;
    const QString image = MakeImage(dir, 2500, &bytes);
    ASSERT_FALSE(image.isEmpty());
    TForm1& f = w.form();
    RecordingWindow& window = *w.window;
    const BoxSimProcess& sim = w.sim;
    auto* connect = w.button("Bt_StartStop");
    auto* flash = w.button("Bt_Flash");
    EXPECT_EQ(f.Lb_Status.caption, QStringLiteral("Box attached and ready"));
    ASSERT_TRUE(flash->isEnabled());

    User user(image);
    flash->click();
    w.settle();
    // Whatever a second run would do happens in the click; the events
    // behind it run too.
    WaitUntil([] { return false; }, 500);

    EXPECT_EQ(user.fileDialogs.join(u'|').toStdString(), "Select Image to flash");
    EXPECT_EQ(window.started.join(u'|').toStdString(), "flash");
    ASSERT_EQ(window.outcomes.size(), 1u) << f.MemoText().toStdString();
    EXPECT_EQ(window.outcomes[0], JobOutcome::Succeeded) << f.MemoText().toStdString();
    EXPECT_EQ(WithoutSummary(user.messages).count(QStringLiteral("Box was flashed successfully")), 1) << user.messages.join('|').toStdString();
    // The box got the image once: three packets (1024, 1024, 452 bytes).
    int uploads = 0;
    for (const QString& line : sim.eventsNamed(QStringLiteral("request")))
        if (BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("UPLOAD")
            && BoxSimProcess::field(line, QStringLiteral("repeat")).isEmpty())
            ++uploads;
    EXPECT_EQ(uploads, 3);
    QFile flashFile(sim.flashFile());
    ASSERT_TRUE(flashFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(flashFile.read(bytes.size()) == bytes) << "the box does not hold the image";
    EXPECT_TRUE(flash->isEnabled()) << "the ready box's Flash is usable again";

    connect->click();
    w.disconnected();
    EXPECT_FALSE(f.connected());
}

// Extras > Verify against image... on the real menu: usable only while a
// box that can verify is ready; it asks for the image, finds the block and,
// answered Yes, the byte in which the box's flash differs, and writes
// nothing to the box.
TEST(WindowE2E, VerifyFromTheExtrasMenuFindsTheDifferingByte)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    constexpr int Size = 0x60000 + 100, ChangedAt = 0x41234;
    QByteArray image(Size, Qt::Uninitialized);
    for (int i = 0; i < Size; ++i)
        image[i] = char((i * 7 + 13 + (i >> 10)) % 251);
    const QString imagePath = dir.filePath(QStringLiteral("fw.img"));
    QByteArray flash(0x800000, char(0xFF));
    flash.replace(0, Size, image);
    flash[ChangedAt] = char(image[ChangedAt] ^ 0x0F);
    const QString flashPath = dir.filePath(QStringLiteral("flash.bin"));
    for (const auto& [path, bytes] : {std::pair{imagePath, image}, std::pair{flashPath, flash}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    SimWindow w({QStringLiteral("--flash-file"), flashPath});
    ZT_STARTED(w);
    TForm1& f = w.form();
    RecordingWindow& window = *w.window;
    const BoxSimProcess& sim = w.sim;
    QApplication::processEvents();
    auto* connect = w.button("Bt_StartStop");
    auto* extras = window.findChild<QMenu*>(QStringLiteral("Extras1"));
    auto* loaderOptions = window.findChild<QMenu*>(QStringLiteral("QX230"));
    auto* verify = window.findChild<QAction*>(QStringLiteral("Verify1"));
    ASSERT_TRUE(connect && extras && loaderOptions && verify);
    EXPECT_EQ(verify->text(), QStringLiteral("Verify against image..."));
    // No box: the loader options are usable, Verify is not.
    EXPECT_TRUE(extras->menuAction()->isEnabled() && loaderOptions->menuAction()->isEnabled());
    EXPECT_FALSE(verify->isEnabled());

    ASSERT_TRUE(w.connect()) << f.Lb_Status.caption.toStdString() << "\n" << f.MemoText().toStdString();
    EXPECT_EQ(f.Lb_Status.caption, QStringLiteral("Box attached and ready"));
    // A ready QX110: Verify is, the loader options are not.
    EXPECT_TRUE(extras->menuAction()->isEnabled() && verify->isEnabled());
    EXPECT_FALSE(loaderOptions->menuAction()->isEnabled());

    User user(imagePath);
    const QString question = QStringLiteral("Read this block back to find the first differing byte?");
    user.yesTo << question;
    // While the job runs the menu item is not usable.
    bool sawJob = false, usableDuringJob = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!f.jobRunning())
            return;
        sawJob = true;
        usableDuringJob = usableDuringJob || verify->isEnabled();
    });
    watch.start(1);
    verify->trigger();
    w.settle();
    watch.stop();
    WaitUntil([] { return false; }, 300);

    EXPECT_EQ(user.fileDialogs.join(u'|').toStdString(), "Verify against image");
    EXPECT_EQ(window.started.join(u'|').toStdString(), "verify");
    ASSERT_EQ(window.outcomes.size(), 1u) << f.MemoText().toStdString();
    EXPECT_EQ(window.outcomes[0], JobOutcome::Failed) << f.MemoText().toStdString();
    EXPECT_TRUE(sawJob);
    EXPECT_FALSE(usableDuringJob) << "Verify stayed usable while the job ran";
    const auto hex2 = [](char byte) { return QStringLiteral("0x") + QStringLiteral("%1").arg(quint8(byte), 2, 16, QLatin1Char('0')).toUpper(); };
    const QString block = QStringLiteral("The box's flash differs from the image in the block at 0x7F840000 (offset 0x40000 in the image)");
    const QString byte = QStringLiteral("First differing byte at offset 0x41234 in the image: box %1, image %2")
                             .arg(hex2(flash[ChangedAt]), hex2(image[ChangedAt]));
    ASSERT_EQ(user.messages.size(), 2) << user.messages.join(u'|').toStdString();
    EXPECT_EQ(user.messages[0], question);
    // The difference is the job's result: its figures in an information
    // box, not an error; the log keeps the block's line.
    EXPECT_EQ(user.messages[1], QStringLiteral("The box differs from the image: first in the block at 0x7F840000 (offset "
                                               "0x40000 in the image).\n")
                                    + byte)
        << user.messages[1].toStdString();
    EXPECT_EQ(user.icons[1], QMessageBox::Information);
    EXPECT_TRUE(f.MemoText().contains(block)) << f.MemoText().toStdString();
    EXPECT_EQ(sim.eventsNamed(QStringLiteral("download-start")).size(), 1);
    for (const char* changing : {"flash-erased", "flash-written", "flash-lock"})
        EXPECT_EQ(sim.eventCount(QString::fromLatin1(changing)), 0) << changing;
    QFile flashFile(flashPath);
    ASSERT_TRUE(flashFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(flashFile.readAll() == flash) << "the box's flash changed";
    // The ready box can be verified again.
    EXPECT_TRUE(verify->isEnabled());

    connect->click();
    w.disconnected();
    EXPECT_FALSE(f.connected());
    QApplication::processEvents();
    EXPECT_FALSE(verify->isEnabled());
}

// Extras > "Back up before flashing": a check mark on the real menu
// action, kept in the settings; with it, one click on Flash asks for the
// image and then for the backup file, backs the box up and then flashes.
TEST(WindowE2E, BackupFirstIsKeptAndFlashBacksTheBoxUpFirst)
{
    SimWindow w({});
    ZT_STARTED(w);
    const auto flashBytes = [&](qint64 n) {
        QFile f(w.sim.flashFile());
        return f.open(QIODevice::ReadOnly) ? f.read(n) : QByteArray();
    };
    constexpr qint64 FirmwareArea = 0x7C0000;
    const QByteArray before = flashBytes(FirmwareArea);
    ASSERT_EQ(before.size(), FirmwareArea);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray bytes;
    const QString image = MakeImage(dir, 70000, &bytes);
    ASSERT_FALSE(image.isEmpty());
    const QString backup = dir.filePath(QStringLiteral("before.bin"));

    {
        RecordingWindow& window = *w.window;
        TForm1& f = window.form();
        auto* mark = window.findChild<QAction*>(QStringLiteral("BackupFirst1"));
        auto* extras = window.findChild<QMenu*>(QStringLiteral("Extras1"));
        ASSERT_NE(mark, nullptr);
        ASSERT_NE(extras, nullptr);
        EXPECT_EQ(mark->text(), QStringLiteral("Back up before flashing"));
        EXPECT_TRUE(extras->actions().contains(mark));
        ASSERT_TRUE(mark->isCheckable() && mark->isEnabled() && extras->menuAction()->isEnabled());
        EXPECT_FALSE(mark->isChecked());
        mark->trigger();
        EXPECT_TRUE(mark->isChecked());

        auto* connect = w.button("Bt_StartStop");
        auto* flash = w.button("Bt_Flash");
        ASSERT_TRUE(w.connect()) << f.Lb_Status.caption.toStdString() << "\n" << f.MemoText().toStdString();
        EXPECT_EQ(f.Lb_Status.caption, QStringLiteral("Box attached and ready"));
        // While a box is ready, Extras offers Verify and the mark, which
        // stays as it was.
        EXPECT_TRUE(extras->menuAction()->isEnabled());
        EXPECT_TRUE(mark->isEnabled());
        EXPECT_TRUE(mark->isChecked());

        User user(QStringList{image, backup});
        flash->click();
        w.settle();
        WaitUntil([] { return false; }, 500);

        EXPECT_EQ(user.fileDialogs.join(u'|'),
                  QStringLiteral("Select Image to flash|") + w.look([](BoxSession& s) { return s.backupDialog().title; }));
        EXPECT_EQ(window.started.join(u'|').toStdString(), "backup-and-flash");
        ASSERT_EQ(window.outcomes.size(), 1u) << f.MemoText().toStdString();
        EXPECT_EQ(window.outcomes[0], JobOutcome::Succeeded) << f.MemoText().toStdString();
        EXPECT_EQ(WithoutSummary(user.messages).count(QStringLiteral("Box was flashed successfully")), 1) << user.messages.join('|').toStdString();
        EXPECT_FALSE(user.messages.contains(QStringLiteral("Backup saved"))) << user.messages.join('|').toStdString();
        QFile saved(backup);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_TRUE(saved.readAll() == before) << "the backup is not the firmware area as it was";
        EXPECT_TRUE(flashBytes(bytes.size()) == bytes) << "the box does not hold the image";
        EXPECT_TRUE(flash->isEnabled());

        connect->click();
        w.disconnected();
        EXPECT_FALSE(f.connected());
        QApplication::processEvents();
        EXPECT_TRUE(extras->menuAction()->isEnabled());
        f.FormDestroy();
    }
    w.window.reset();
    {
        QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
        EXPECT_EQ(s.value(QStringLiteral("BackupFirst")).toString(), QStringLiteral("True"));
    }
    // The next start shows the mark as it was left; unticking it is kept too.
    RecordingWindow again(w.options);
    again.form().FormCreate();
    auto* mark = again.findChild<QAction*>(QStringLiteral("BackupFirst1"));
    ASSERT_NE(mark, nullptr);
    EXPECT_TRUE(mark->isChecked());
    EXPECT_TRUE(LookAtSession(again.form(), [](BoxSession& s) { return s.settings().backupFirst; }));
    mark->trigger();
    EXPECT_FALSE(mark->isChecked());
    again.form().FormDestroy();
    QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
    EXPECT_EQ(s.value(QStringLiteral("BackupFirst")).toString(), QStringLiteral("False"));
}

// A picture of the window with a dialog over its middle, as the user sees
// them (the offscreen platform draws each window on its own).
QImage WindowWith(QWidget* window, QWidget* dialog)
{
    QImage picture = window->grab().toImage();
    if (dialog) {
        const QImage over = dialog->grab().toImage();
        QPainter painter(&picture);
        const QPoint at((picture.width() - over.width()) / 2, std::max(0, (picture.height() - over.height()) / 2));
        painter.fillRect(QRect(at + QPoint(4, 4), over.size()), QColor(0, 0, 0, 60)); // a shadow
        painter.drawImage(at, over);
        painter.setPen(QColor(90, 90, 90));
        painter.drawRect(QRect(at, over.size()).adjusted(0, 0, -1, -1));
    }
    return picture;
}

void SavePicture(const QImage& picture, const QString& name)
{
    const QString path = QDir(BuildDir()).filePath(name);
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

struct FlashLanguage {
    const char* system;   // the system's language
    const char* rate;     // the rate's text, %u as \d+
    const char* picture;  // the picture of the running flash
};

class WindowFlashE2E : public testing::TestWithParam<FlashLanguage> {};

// A flash at the serial line's real speed: the bar itself says how far the
// upload is, and the rate and time left stand in the window (not only in
// the small status bar), in the window's language.  The German run also
// shows Qt's file dialog in German.
TEST_P(WindowFlashE2E, ShowsThePercentageAndTheRateInTheWindow)
{
    const FlashLanguage& language = GetParam();
    ReadyWindow w({QStringLiteral("--pace")}, QString::fromLatin1(language.system));
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = MakeImage(dir, 48 * 1024); // about four seconds at 115200 baud
    ASSERT_FALSE(image.isEmpty());

    auto* bar = w.window->findChild<QProgressBar*>(QStringLiteral("PB_Progress"));
    auto* figures = w.window->findChild<QLabel*>(QStringLiteral("Lb_Figures"));
    const QRegularExpression rate(QString::fromUtf8(language.rate));
    const QRegularExpression percent(QStringLiteral("^([1-9][0-9]?)%$"));
    QStringList shown; // what bar and figures showed together during the upload
    bool pictured = false;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (!w.form().jobRunning() || !bar->isTextVisible())
            return;
        const auto p = percent.match(bar->text());
        if (!p.hasMatch() || !rate.match(figures->text()).hasMatch())
            return;
        shown << bar->text() + QStringLiteral(" | ") + figures->text();
        if (!pictured && p.captured(1).toInt() >= 40) {
            pictured = true;
            SavePicture(WindowWith(w.window.get(), nullptr), QString::fromLatin1(language.picture));
        }
    });
    sample.start(50);

    User user(image);
    QElapsedTimer dialogUp;
    QString cancel;
    int barWhilePicking = -1;
    user.onDialog = [&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog)
            return true;
        // A size that fits over the window, the image's folder; the picture
        // once the folder is listed.
        if (!dialogUp.isValid()) {
            dialogUp.start();
            dialog->resize(520, 320);
            dialog->setDirectory(dir.path());
            return false;
        }
        if (dialogUp.elapsed() < 500)
            return false;
        if (auto* buttons = dialog->findChild<QDialogButtonBox*>())
            cancel = buttons->button(QDialogButtonBox::Cancel)->text();
        // Nothing is transferred while the user picks the image: the loader
        // upload's full bar is not this job's.
        barWhilePicking = bar->value() - bar->minimum();
        if (QString::fromLatin1(language.system) == QLatin1String("German"))
            SavePicture(WindowWith(w.window.get(), dialog), QStringLiteral("window-ger-dialog.png"));
        return true;
    };
    w.button("Bt_Flash")->click();
    w.settle();
    sample.stop();

    ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Succeeded) << w.form().MemoText().toStdString();
    ASSERT_FALSE(shown.isEmpty()) << "the window never showed a percentage with the rate";
    EXPECT_TRUE(pictured) << shown.join(u'\n').toStdString();
    EXPECT_EQ(barWhilePicking, 0);
    if (QString::fromLatin1(language.system) == QLatin1String("German") && !MainWindow::QtTranslationFile(LangGER).isEmpty())
        EXPECT_EQ(cancel.toStdString(), "Abbrechen");
    // After the job the bar is empty again.
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->minimum());
    EXPECT_FALSE(bar->isTextVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Languages, WindowFlashE2E,
    testing::Values(FlashLanguage{"English", R"(^uploading \(\d+ KiB/s\)   approx\. \d\d minutes and \d\d seconds left$)",
                                  "window-flash-eng.png"},
                    FlashLanguage{"German", R"(^Upload läuft \(\d+ KiB/s\)   Restzeit ca\. \d\d Minuten und \d\d Sekunden$)",
                                  "window-flash-ger.png"}),
    [](const testing::TestParamInfo<FlashLanguage>& info) { return std::string(info.param.system); });

// The box's copy into its flash fails half-way: the boot monitor's blocks
// were locked again before, so the error box and the log say that the box
// will not start its firmware until it is flashed again, that its boot
// monitor is intact, and what to do (the buttons as they read: Disconnect,
// then Connect); the box is not called unusable, and its figure is said in
// words (the figure itself in the log).
TEST(WindowE2E, AFailedCopyTellsWhatToDoNext)
{
    ReadyWindow w({QStringLiteral("--fail-copy")});
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = MakeImage(dir, 6000);
    ASSERT_FALSE(image.isEmpty());
    const QString next = QStringLiteral("The box will not start its firmware until it is flashed again; its boot "
                                        "monitor is intact (its blocks were locked again before the flash). Press "
                                        "Disconnect, then Connect, switch the box off and on, and flash again.");
    const auto bootMonitor = [&] {
        QFile flash(w.sim.flashFile());
        return flash.open(QIODevice::ReadOnly) ? flash.readAll().mid(NorFirmwareArea) : QByteArray();
    };
    const QByteArray bootBefore = bootMonitor();
    ASSERT_EQ(bootBefore.size(), int(NorFlashSize - NorFirmwareArea));
    User user(image);
    user.onDialog = [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box && box->text().contains(next))
            SavePicture(WindowWith(w.window.get(), box), QStringLiteral("window-failure-eng.png"));
        return true;
    };
    w.button("Bt_Flash")->click();
    w.settle();

    ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Failed);
    ASSERT_FALSE(user.messages.isEmpty());
    static const QRegularExpression failed(QStringLiteral("^ERROR, flash-copy failed \\(the box wrote (\\d+) of 6000 bytes\\)\n\n"));
    const auto m = failed.match(user.messages.last());
    ASSERT_TRUE(m.hasMatch()) << user.messages.last().toStdString();
    EXPECT_FALSE(user.messages.join(u'|').contains(QStringLiteral("unusable"))) << user.messages.join(u'|').toStdString();
    EXPECT_FALSE(user.messages.last().contains(QStringLiteral("RC="))) << user.messages.last().toStdString();
    EXPECT_EQ(user.icons.back(), QMessageBox::Critical);
    EXPECT_TRUE(user.messages.last().endsWith(QStringLiteral("\n\n") + next)) << user.messages.last().toStdString();
    // At level 0 in the log, behind the failed step.
    const QString memo = w.form().MemoText();
    const qsizetype at = memo.indexOf(QStringLiteral("ERROR, flash-copy failed"));
    ASSERT_GE(at, 0) << memo.toStdString();
    EXPECT_GT(memo.indexOf(next, at), at) << memo.toStdString();
    EXPECT_TRUE(memo.contains(QStringLiteral("RC=") + m.captured(1))) << memo.toStdString();
    // What the text promises holds: the boot monitor's blocks hold what
    // they held, and the box is still ready.
    EXPECT_TRUE(bootMonitor() == bootBefore) << "the boot monitor's blocks changed";
    EXPECT_TRUE(w.button("Bt_Flash")->isEnabled()) << "the box is still ready";
}

// The backup's line and box say where the file went.
TEST(WindowE2E, TheBackupNamesItsFile)
{
    ReadyWindow w({});
    ZT_READY(w);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("qx110-backup.bin"));
    User user(path);
    w.button("Bt_Backup")->click();
    w.settle();
    ASSERT_EQ(w.window->outcomes.size(), 1u) << w.form().MemoText().toStdString();
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Succeeded) << w.form().MemoText().toStdString();
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(user.fileDialogs.join(u'|').toStdString(), "Save as");
    EXPECT_TRUE(WithoutSummary(user.messages).contains(QStringLiteral("Backup saved:\n") + path)) << user.messages.join(u'|').toStdString();
    EXPECT_TRUE(w.form().MemoText().contains(QStringLiteral(" Backup finished: ") + path + QStringLiteral("\r\n")))
        << w.form().MemoText().toStdString();
}

} // namespace
