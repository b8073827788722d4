// The window's records against the simulated box, through the real
// widgets: File > Records... shows the jobs just run and exports them as
// CSV; the Flash dialog notes an image the records name as the backup of
// another model and flashes it only when the user says so.
#include "SimWindow.h"
#include "window/RecordsDialog.h"
#include "records/RecordKeeper.h"
#include "records/RecordsChoice.h"

#include <QAction>
#include <QComboBox>
#include <QTableWidget>
#include <QUuid>
#include <cstdlib>

using namespace zt;
using namespace zt::test;

namespace {

// The records of the test go to a data folder of its own.
struct OwnDataFolder {
    OwnDataFolder() { ::setenv("XDG_DATA_HOME", dir.path().toLocal8Bit().constData(), 1); }
    QTemporaryDir dir;
};

// The text of a column of the Records view's table.
QStringList Column(QTableWidget* table, const QString& name)
{
    const int column = int(records::Columns().indexOf(name));
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << (table->item(row, column) ? table->item(row, column)->text() : QString());
    return texts;
}

TEST(WindowRecordsE2E, TheRecordsViewShowsTheJobsJustRunAndExportsCsv)
{
    OwnDataFolder data;
    ReadyWindow w({});
    ZT_READY(w);
    QTemporaryDir dir;
    QByteArray bytes;
    const QString image = MakeImage(dir, 3000, &bytes);
    const QString backup = dir.filePath(QStringLiteral("box.bin"));
    const QString csv = dir.filePath(QStringLiteral("records.csv"));
    {
        User user(QStringList{image, backup});
        w.button("Bt_Flash")->click();
        w.settle();
        w.button("Bt_Backup")->click();
        w.settle();
        ASSERT_EQ(w.window->outcomes.size(), 2u) << w.form().MemoText().toStdString();
        ASSERT_EQ(w.window->outcomes[1], JobOutcome::Succeeded) << w.form().MemoText().toStdString();
    }

    // File > Records..., its table read and Export CSV clicked as a user
    // does, the file dialog answered, then Close.
    QAction* records = w.window->findChild<QAction*>(QStringLiteral("Records1"));
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records->text(), QStringLiteral("Records..."));
    QStringList jobs, outcomes, images, slotNames, macs, filtered;
    bool exported = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            if (dialog->property("zt-answered").toBool())
                return;
            dialog->setProperty("zt-answered", true);
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(csv);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            return;
        }
        auto* view = qobject_cast<RecordsDialog*>(modal);
        if (!view)
            return;
        auto* table = view->findChild<QTableWidget*>(QStringLiteral("RecordsTable"));
        if (jobs.isEmpty()) {
            jobs = Column(table, QStringLiteral("job"));
            outcomes = Column(table, QStringLiteral("outcome"));
            images = Column(table, QStringLiteral("image"));
            slotNames = Column(table, QStringLiteral("slot"));
            macs = Column(table, QStringLiteral("mac"));
            // The outcome filter, chosen in its list and shown.
            auto* outcome = view->findChild<QComboBox*>(QStringLiteral("Outcome"));
            outcome->setCurrentIndex(outcome->findData(QStringLiteral("failed")));
            view->findChild<QPushButton*>(QStringLiteral("ShowRecords"))->click();
            filtered = Column(table, QStringLiteral("job"));
            outcome->setCurrentIndex(0);
            view->findChild<QPushButton*>(QStringLiteral("ShowRecords"))->click();
            QMetaObject::invokeMethod(view->findChild<QPushButton*>(QStringLiteral("ExportCsv")), "click",
                                      Qt::QueuedConnection);
            return;
        }
        if (!exported && QFileInfo::exists(csv)) {
            exported = true;
            QMetaObject::invokeMethod(view->findChild<QPushButton*>(QStringLiteral("CloseRecords")), "click",
                                      Qt::QueuedConnection);
        }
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
    driver.stop();

    // Newest first.
    EXPECT_EQ(jobs, (QStringList{QStringLiteral("backup"), QStringLiteral("flash")}));
    EXPECT_EQ(outcomes, (QStringList{QStringLiteral("succeeded"), QStringLiteral("succeeded")}));
    EXPECT_EQ(images.value(1), QFileInfo(image).absoluteFilePath());
    EXPECT_EQ(slotNames, (QStringList{QStringLiteral("tty"), QStringLiteral("tty")}));
    EXPECT_EQ(macs, (QStringList{QStringLiteral("02-5A-7E-00-00-01"), QStringLiteral("02-5A-7E-00-00-01")}));
    EXPECT_TRUE(filtered.isEmpty()) << filtered.join(u',').toStdString();
    ASSERT_TRUE(exported);
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], records::CsvHeader());
    EXPECT_TRUE(lines[1].contains(QStringLiteral(",flash,") + QFileInfo(image).absoluteFilePath() + u','));
    EXPECT_TRUE(lines[2].contains(QStringLiteral(",backup,,,,") + backup + u','));
    EXPECT_TRUE(lines[1].contains(QStringLiteral(",window,tty,")));
}

TEST(WindowRecordsE2E, TheFlashDialogAsksBeforeFlashingAnotherModelsBackup)
{
    OwnDataFolder data;
    ReadyWindow w({});
    ZT_READY(w);
    QTemporaryDir dir;
    QByteArray bytes;
    const QString image = MakeImage(dir, 2000, &bytes);
    // The records say this file is a QX230's backup.
    records::RecordsChoice choice;
    QString error;
    ASSERT_TRUE(records::ParseRecordsChoice(QString(), &choice, &error));
    {
        records::RecordKeeper keeper(choice);
        records::Record r;
        r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        r.started = QStringLiteral("2027-01-04T09:30:00.000Z");
        r.ended = QStringLiteral("2027-01-04T09:31:00.000Z");
        r.frontEnd = QStringLiteral("cli");
        r.model = QStringLiteral("QX230");
        r.job = QStringLiteral("backup");
        r.backup = QFileInfo(image).absoluteFilePath();
        r.outcome = QStringLiteral("succeeded");
        ASSERT_TRUE(keeper.keep(r).kept);
    }
    const auto uploads = [&] {
        int n = 0;
        for (const QString& line : w.sim.eventsNamed(QStringLiteral("request")))
            n += BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("UPLOAD") ? 1 : 0;
        return n;
    };
    QString note;
    {
        // Answered No: nothing goes to the box.
        User user(image);
        w.button("Bt_Flash")->click();
        w.settle();
        WaitUntil([] { return false; }, 200);
        ASSERT_FALSE(user.messages.isEmpty());
        note = user.messages.first();
        EXPECT_TRUE(note.startsWith(QStringLiteral("This file is the backup of a QX230 taken on "))) << note.toStdString();
        EXPECT_TRUE(note.endsWith(QStringLiteral("Flash it onto this QX110?"))) << note.toStdString();
        EXPECT_EQ(uploads(), 0);
        EXPECT_EQ(w.window->outcomes.size(), 1u);
        EXPECT_EQ(w.window->outcomes.back(), JobOutcome::Cancelled);
    }
    {
        // Answered Yes: flashed.
        User user(image);
        user.yesTo << note;
        w.button("Bt_Flash")->click();
        w.settle();
        ASSERT_EQ(w.window->outcomes.size(), 2u);
        EXPECT_EQ(w.window->outcomes.back(), JobOutcome::Succeeded) << w.form().MemoText().toStdString();
        EXPECT_GT(uploads(), 0);
    }
    // An image no record names as another model's backup is not asked about.
    const QString other = dir.filePath(QStringLiteral("other.img"));
    ASSERT_TRUE(QFile::copy(image, other));
    User user(other);
    w.button("Bt_Flash")->click();
    w.settle();
    ASSERT_EQ(w.window->outcomes.size(), 3u);
    EXPECT_EQ(w.window->outcomes.back(), JobOutcome::Succeeded);
    EXPECT_FALSE(user.messages.join(u'|').contains(QLatin1String("backup of a"))) << user.messages.join(u'|').toStdString();
}

// A records file that cannot be written fails no job: the window's log
// says why once, not after every job.
TEST(WindowRecordsE2E, AFileThatCannotBeWrittenIsToldOnceAndFailsNoJob)
{
    QTemporaryDir data;
    const QString blocker = data.filePath(QStringLiteral("data"));
    QFile(blocker).open(QIODevice::WriteOnly);
    ::setenv("XDG_DATA_HOME", blocker.toLocal8Bit().constData(), 1);
    ReadyWindow w({});
    ZT_READY(w);
    QTemporaryDir dir;
    const QString image = MakeImage(dir, 1500);
    for (int run = 0; run < 2; ++run) {
        User user(image);
        w.button("Bt_Flash")->click();
        w.settle();
    }
    ASSERT_EQ(w.window->outcomes.size(), 2u);
    EXPECT_EQ(w.window->outcomes[0], JobOutcome::Succeeded);
    EXPECT_EQ(w.window->outcomes[1], JobOutcome::Succeeded);
    EXPECT_EQ(w.form().MemoText().count(QStringLiteral("The record of this job was not kept: ")), 1)
        << w.form().MemoText().toStdString();
    EXPECT_TRUE(w.form().MemoText().contains(blocker)) << w.form().MemoText().toStdString();
}

} // namespace
