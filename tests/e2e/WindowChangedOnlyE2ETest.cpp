// Extras > "Flash only changed blocks" in the real window against the
// simulated box: a check mark on the real menu action, kept in the
// settings; with it one click on Flash writes only the block that differs.
#include "SimWindow.h"
#include "window/RecordsDialog.h"
#include "records/Record.h"

#include <QAction>
#include <QMenu>
#include <QTableWidget>
#include <cstdlib>
#include <map>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// The Records view's cells of the newest record, by column name, as File >
// Records... shows them.
std::map<QString, QString> NewestRecordShown(RecordingWindow& window)
{
    std::map<QString, QString> cells;
    QAction* records = window.findChild<QAction*>(QStringLiteral("Records1"));
    if (!records)
        return cells;
    bool read = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* view = qobject_cast<RecordsDialog*>(QApplication::activeModalWidget());
        if (!view || read)
            return;
        read = true;
        auto* table = view->findChild<QTableWidget*>(QStringLiteral("RecordsTable"));
        if (table && table->rowCount() > 0) {
            for (int c = 0; c < table->columnCount(); ++c)
                cells[table->horizontalHeaderItem(c)->text()] = table->item(0, c) ? table->item(0, c)->text() : QString();
        }
        QMetaObject::invokeMethod(view->findChild<QPushButton*>(QStringLiteral("CloseRecords")), "click",
                                  Qt::QueuedConnection);
    });
    driver.start(5);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    guard.start(30000);
    records->trigger();
    return cells;
}

TEST(WindowE2E, ChangedOnlyIsKeptAndFlashWritesOnlyTheDifferingBlock)
{
    // The records of the test go to a data folder of its own.
    QTemporaryDir data;
    ::setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
    SimWindow w({});
    ZT_STARTED(w);
    constexpr qint64 Size = 3 * 0x20000 + 500; // four blocks, the last a short one
    QFile flashFile(w.sim.flashFile());
    ASSERT_TRUE(flashFile.open(QIODevice::ReadOnly));
    const QByteArray before = flashFile.readAll();
    flashFile.close();
    ASSERT_GE(before.size(), 0x800000);
    // The new image: what the box holds, with one byte changed in its second block.
    QByteArray image = before.left(int(Size));
    image[0x20000 + 77] = char(image[0x20000 + 77] ^ 0x11);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("sylvaran-qx110-firmware.img"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
    }

    {
        RecordingWindow& window = *w.window;
        TForm1& f = window.form();
        auto* mark = window.findChild<QAction*>(QStringLiteral("ChangedOnly1"));
        auto* extras = window.findChild<QMenu*>(QStringLiteral("Extras1"));
        ASSERT_NE(mark, nullptr);
        ASSERT_NE(extras, nullptr);
        EXPECT_EQ(mark->text(), QStringLiteral("Flash only changed blocks"));
        EXPECT_TRUE(extras->actions().contains(mark));
        ASSERT_TRUE(mark->isCheckable() && mark->isEnabled() && extras->menuAction()->isEnabled());
        EXPECT_FALSE(mark->isChecked());
        mark->trigger();
        EXPECT_TRUE(mark->isChecked());

        ASSERT_TRUE(w.connect()) << f.Lb_Status.caption.toStdString() << "\n" << f.MemoText().toStdString();
        EXPECT_TRUE(mark->isEnabled());
        EXPECT_TRUE(mark->isChecked());

        User user(path);
        w.button("Bt_Flash")->click();
        w.settle();
        WaitUntil([] { return false; }, 300);

        EXPECT_EQ(window.started.join(u'|').toStdString(), "flash-changed");
        ASSERT_EQ(window.outcomes.size(), 1u) << f.MemoText().toStdString();
        EXPECT_EQ(window.outcomes[0], JobOutcome::Succeeded) << f.MemoText().toStdString();
        const QString summary = QStringLiteral("1 of 4 blocks differed: 128 KiB sent instead of 385 KiB");
        EXPECT_TRUE(user.messages.contains(QStringLiteral("Box was flashed successfully\r\n") + summary)
                    || user.messages.contains(QStringLiteral("Box was flashed successfully\n") + summary))
            << user.messages.join('|').toStdString();
        EXPECT_TRUE(f.MemoText().contains(summary)) << f.MemoText().toStdString();
        // Only the second block was erased and written.
        const QStringList erased = w.sim.eventsNamed(QStringLiteral("flash-erased"));
        ASSERT_EQ(erased.size(), 1) << erased.join('\n').toStdString();
        EXPECT_EQ(BoxSimProcess::field(erased[0], QStringLiteral("addr")).toUInt(nullptr, 0), 0x7F820000u);
        EXPECT_EQ(BoxSimProcess::field(erased[0], QStringLiteral("len")).toLongLong(), 0x20000);
        const QStringList written = w.sim.eventsNamed(QStringLiteral("flash-written"));
        ASSERT_EQ(written.size(), 1) << written.join('\n').toStdString();
        EXPECT_EQ(BoxSimProcess::field(written[0], QStringLiteral("dest")).toUInt(nullptr, 0), 0x7F820000u);
        ASSERT_TRUE(flashFile.open(QIODevice::ReadOnly));
        const QByteArray after = flashFile.readAll();
        flashFile.close();
        EXPECT_TRUE(after.left(int(Size)) == image) << "the box does not hold the image";
        EXPECT_TRUE(after.mid(0x7C0000) == before.mid(0x7C0000)) << "the boot monitor's blocks changed";

        // The Records view shows the job's figures.
        const std::map<QString, QString> shown = NewestRecordShown(window);
        const std::pair<const char*, const char*> figures[] = {
            {"job", "flash-changed"},  {"outcome", "succeeded"},  {"blocks_differed", "1"},
            {"blocks_total", "4"},     {"bytes_sent", "131072"}, {"fell_back", "false"},
        };
        for (const auto& [name, text] : figures) {
            const auto cell = shown.find(QString::fromLatin1(name));
            ASSERT_NE(cell, shown.end()) << name << " is not a column of the view";
            EXPECT_EQ(cell->second, QString::fromLatin1(text)) << name;
        }

        w.button("Bt_StartStop")->click();
        w.disconnected();
        EXPECT_FALSE(f.connected());
        QApplication::processEvents();
        f.FormDestroy();
    }
    w.window.reset();
    {
        QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
        EXPECT_EQ(s.value(QStringLiteral("ChangedOnly")).toString(), QStringLiteral("True"));
    }
    // The next start shows the mark as it was left; unticking it is kept too.
    RecordingWindow again(w.options);
    again.form().FormCreate();
    auto* mark = again.findChild<QAction*>(QStringLiteral("ChangedOnly1"));
    ASSERT_NE(mark, nullptr);
    EXPECT_TRUE(mark->isChecked());
    EXPECT_TRUE(LookAtSession(again.form(), [](BoxSession& s) { return s.settings().changedOnly; }));
    mark->trigger();
    EXPECT_FALSE(mark->isChecked());
    EXPECT_FALSE(LookAtSession(again.form(), [](BoxSession& s) { return s.settings().changedOnly; }));
    again.form().FormDestroy();
    QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
    EXPECT_EQ(s.value(QStringLiteral("ChangedOnly")).toString(), QStringLiteral("False"));
}

} // namespace
