// The window's Station view through its real widgets (offscreen) against
// four simulated boxes on their serial lines: the station file as
// zentaro-cli reads it, Start all, a row that fails beside three that
// succeed, Continuous on one slot, the lock of the settings and a slot's
// log; and File > Station... of the one-box window.
#include "SimWindow.h"
#include "StationFile.h"
#include "window/StationView.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QDialog>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace zt::test {
namespace {

QByteArray StationImage(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + 29 + (i >> 10)) % 251);
    return data;
}

int Written(BoxSimProcess& sim)
{
    int n = 0;
    for (const QString& line : sim.eventsNamed(QStringLiteral("flash-written")))
        if (BoxSimProcess::field(line, QStringLiteral("outcome")) == QLatin1String("ok"))
            ++n;
    return n;
}

QByteArray FlashOf(BoxSimProcess& sim)
{
    QFile f(sim.flashFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Four QX110 on their serial lines; the fourth loses its power once, well
// into the upload of its first image.  The station file names them as
// slots A1..A4 and holds the image with its CRC-32.
struct FourBoxStation {
    FourBoxStation()
    {
        BuildLocales();
        QSettings(QStringLiteral("Quastel"), QStringLiteral("Zentaro")).clear();
        for (int i = 0; i < 4; ++i) {
            QStringList args{QStringLiteral("--quiet")};
            if (i == 3)
                args << QStringLiteral("--power-cycle-after-requests") << QStringLiteral("40");
            sims.push_back(std::make_unique<BoxSimProcess>(BoxSimOptions{QStringLiteral("QX110"), args, QString(), 100}));
            QString error;
            EXPECT_TRUE(sims.back()->start(&error)) << error.toStdString();
        }
        image = StationImage(300000);
        QFile img(dir.filePath(QStringLiteral("qx110.img")));
        EXPECT_TRUE(img.open(QIODevice::WriteOnly) && img.write(image) == image.size());
        img.close();
        quint32 crc = 0;
        qint64 size = 0;
        QString why;
        EXPECT_TRUE(cli::FileCrc32(img.fileName(), &crc, &size, &why));
        QString text = QStringLiteral("command = flash\nimage = qx110.img\ncrc32 = 0x%1\nnet = no\nyes = yes\n"
                                      "final-erase = no\ntimeout = 60\n")
                           .arg(crc, 8, 16, QLatin1Char('0'));
        for (int i = 0; i < 4; ++i)
            text += QStringLiteral("[slot A%1]\nport = %2\n").arg(i + 1).arg(sims[size_t(i)]->ptyPath());
        path = dir.filePath(QStringLiteral("line.station"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) > 0);
    }

    QTemporaryDir dir;
    std::vector<std::unique_ptr<BoxSimProcess>> sims;
    QByteArray image;
    QString path;
};

QString Cell(const StationView& view, int row, int column)
{
    const QTableWidgetItem* item = view.table()->item(row, column);
    return item ? item->text() : QString();
}

// Runs the event loop until done() or the time is up.
bool PumpUntil(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

TEST(StationView, StartAllFlashesEveryBoxAndOneRowFailsAlone)
{
    FourBoxStation station;
    StationView view;
    QString error;
    ASSERT_TRUE(view.load(station.path, &error)) << error.toStdString();
    view.show();
    ASSERT_EQ(view.slotCount(), 4);
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(Cell(view, row, StationView::ColSlot), QStringLiteral("A%1").arg(row + 1));
        EXPECT_EQ(Cell(view, row, StationView::ColPort), station.sims[size_t(row)]->ptyPath());
        EXPECT_EQ(view.slotButton(row)->text(), QStringLiteral("Start"));
    }
    EXPECT_FALSE(view.settingsLocked());
    EXPECT_TRUE(view.continuousBox()->isEnabled());

    std::vector<QString> outcomes(4);
    QObject::connect(&view, &StationView::boxFinished, [&](int row, const QString& o) { outcomes[size_t(row)] = o; });
    view.startAllButton()->click();
    // Running: every row offers Stop, the settings are locked.
    ASSERT_TRUE(view.running());
    EXPECT_TRUE(view.settingsLocked());
    EXPECT_FALSE(view.continuousBox()->isEnabled());
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(view.slotButton(row)->text(), QStringLiteral("Stop"));
    // Unlocking asks first: No keeps the lock.
    {
        User user{QString()};
        view.unlockButton()->click();
        EXPECT_EQ(user.messages.size(), 1);
        EXPECT_TRUE(view.settingsLocked());
        EXPECT_FALSE(view.continuousBox()->isEnabled());
    }
    // Yes unlocks them while the slots go on.
    {
        User user{QString()};
        user.yesTo = {QStringLiteral("The station is running. Unlock its settings anyway?")};
        view.unlockButton()->click();
        EXPECT_EQ(user.messages, user.yesTo);
        EXPECT_FALSE(view.settingsLocked());
        EXPECT_TRUE(view.continuousBox()->isEnabled());
        EXPECT_TRUE(view.running());
    }

    ASSERT_TRUE(PumpUntil([&] { return !view.running(); }, 180000)) << "the station did not end";
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(outcomes[size_t(row)], QStringLiteral("succeeded"));
        EXPECT_EQ(Cell(view, row, StationView::ColResult), QStringLiteral("succeeded"));
        EXPECT_EQ(Cell(view, row, StationView::ColModel), QStringLiteral("QX110"));
        EXPECT_EQ(Cell(view, row, StationView::ColPassed), QStringLiteral("1"));
        EXPECT_EQ(Cell(view, row, StationView::ColFailed), QStringLiteral("0"));
        EXPECT_EQ(Written(*station.sims[size_t(row)]), 1);
        EXPECT_TRUE(FlashOf(*station.sims[size_t(row)]).left(station.image.size()) == station.image);
        EXPECT_EQ(view.slotButton(row)->text(), QStringLiteral("Start"));
        const auto* bar = qobject_cast<QProgressBar*>(view.table()->cellWidget(row, StationView::ColProgress));
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->text(), QStringLiteral("100%"));
    }
    // The failed box's bar shows how far its last step got, not all.
    const auto* failedBar = qobject_cast<QProgressBar*>(view.table()->cellWidget(3, StationView::ColProgress));
    EXPECT_LT(failedBar->value(), 100);
    EXPECT_FALSE(Cell(view, 0, StationView::ColMac).isEmpty());
    EXPECT_EQ(outcomes[3], QStringLiteral("failed"));
    EXPECT_EQ(Cell(view, 3, StationView::ColResult), QStringLiteral("failed"));
    EXPECT_EQ(Cell(view, 3, StationView::ColPassed), QStringLiteral("0"));
    EXPECT_EQ(Cell(view, 3, StationView::ColFailed), QStringLiteral("1"));
    EXPECT_EQ(Written(*station.sims[3]), 0);
    EXPECT_FALSE(view.settingsLocked());
    EXPECT_TRUE(view.continuousBox()->isEnabled());

    // The picture of the view for the manual.
    const QString picture = QDir(BuildDir()).filePath(QStringLiteral("station-eng.png"));
    EXPECT_TRUE(view.grab().save(picture)) << picture.toStdString();

    // A double click on the failed row opens that slot's log.
    const QRect cell = view.table()->visualItemRect(view.table()->item(3, StationView::ColSlot));
    QTest::mouseClick(view.table()->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(view.table()->viewport(), Qt::LeftButton, {}, cell.center());
    QApplication::processEvents();
    QDialog* log = view.findChild<QDialog*>(QStringLiteral("SlotLog"));
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->windowTitle().contains(QStringLiteral("A4")));
    const QString text = log->findChild<QPlainTextEdit*>()->toPlainText();
    EXPECT_FALSE(text.isEmpty());
    EXPECT_EQ(text, view.slotLog(3));
    EXPECT_NE(text, view.slotLog(0));
}

TEST(StationView, ContinuousRunsTheNextBoxOnOneSlot)
{
    FourBoxStation station;
    StationView view;
    QString error;
    ASSERT_TRUE(view.load(station.path, &error)) << error.toStdString();
    view.show();
    ASSERT_FALSE(view.continuousBox()->isChecked());
    view.continuousBox()->click();
    ASSERT_TRUE(view.continuousBox()->isChecked());

    std::vector<QString> outcomes;
    QObject::connect(&view, &StationView::boxFinished, [&](int row, const QString& o) {
        EXPECT_EQ(row, 1);
        outcomes.push_back(o);
        // The next box: the same simulated box switched off and on.
        if (outcomes.size() == 1)
            station.sims[1]->powerCycle();
    });
    view.slotButton(1)->click();
    EXPECT_TRUE(view.running());
    ASSERT_TRUE(PumpUntil([&] { return outcomes.size() >= 2; }, 180000)) << outcomes.size();
    // The slot waits for its third box; Stop ends it there.
    EXPECT_TRUE(view.running());
    EXPECT_EQ(view.slotButton(1)->text(), QStringLiteral("Stop"));
    view.slotButton(1)->click();
    ASSERT_TRUE(PumpUntil([&] { return !view.running(); }, 10000));
    EXPECT_EQ(outcomes, (std::vector<QString>{"succeeded", "succeeded"}));
    EXPECT_EQ(Cell(view, 1, StationView::ColPassed), QStringLiteral("2"));
    EXPECT_EQ(Cell(view, 1, StationView::ColFailed), QStringLiteral("0"));
    EXPECT_EQ(Written(*station.sims[1]), 2);
    EXPECT_EQ(station.sims[1]->eventCount(QStringLiteral("powered-on")), 2);
    // The other slots were not started.
    for (int row : {0, 2, 3}) {
        EXPECT_EQ(Written(*station.sims[size_t(row)]), 0);
        EXPECT_EQ(Cell(view, row, StationView::ColPassed), QStringLiteral("0"));
    }
}

// File > Station... of the one-box window opens the view for the file
// chosen; the one-box window stays as it is.
TEST(StationView, TheFileMenuOpensTheStation)
{
    FourBoxStation station;
    TForm1Options options;
    options.localAddresses = QStringList{};
    options.ping = [](const QString&, int) { return false; };
    MainWindow window(options);
    window.form().FormCreate();
    window.show();
    auto* action = window.findChild<QAction*>(QStringLiteral("Station1"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), QStringLiteral("S&tation..."));
    User user{station.path};
    action->trigger();
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(user.fileDialogs.size(), 1);
    StationView* view = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = qobject_cast<StationView*>(w))
            view = v;
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->slotCount(), 4);
    EXPECT_TRUE(window.isVisible());
    delete view;
    window.form().FormDestroy();
}

} // namespace
} // namespace zt::test
