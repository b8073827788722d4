// The window's setting of where the records go, through the real Records
// view: a PostgreSQL server's connection string is shown and stored without
// its password; "not at all" keeps no records; the choice is kept for the
// next run.
#include "FormHarness.h"
#include "HostileCsv.h"
#include "SilentPort.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "window/RecordsDialog.h"
#include "records/LocalRecords.h"
#include "records/RecordsChoice.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

using namespace zt;
using namespace zt::test;

namespace {

// Runs `act` on the Records view once it is up, then closes it.
void WithRecordsView(MainWindow& window, const std::function<void(RecordsDialog&)>& act)
{
    bool done = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* view = qobject_cast<RecordsDialog*>(QApplication::activeModalWidget());
        if (!view || done)
            return;
        done = true;
        act(*view);
        view->findChild<QPushButton*>(QStringLiteral("CloseRecords"))->click();
    });
    driver.start(5);
    window.findChild<QAction*>(QStringLiteral("Records1"))->trigger();
    EXPECT_TRUE(done);
}

void Choose(RecordsDialog& view, records::Target target, const QString& server = QString())
{
    auto* combo = view.findChild<QComboBox*>(QStringLiteral("RecordsTarget"));
    combo->setCurrentIndex(combo->findData(int(target)));
    if (!server.isNull())
        view.findChild<QLineEdit*>(QStringLiteral("RecordsServer"))->setText(server);
    view.findChild<QPushButton*>(QStringLiteral("ApplyRecords"))->click();
}

TEST(WindowRecords, TheSettingIsShownAndStoredWithoutItsPassword)
{
    ClearSettings();
    const QString conninfo = QStringLiteral("postgresql://station:s3cret@db.example/zentaro");
    {
        MainWindow window(FixedSystem());
        window.form().FormCreate();
        QString shown, where;
        WithRecordsView(window, [&](RecordsDialog& view) {
            Choose(view, records::Target::Server, conninfo);
            shown = view.findChild<QLineEdit*>(QStringLiteral("RecordsServer"))->text();
            where = view.findChild<QLabel*>(QStringLiteral("RecordsWhere"))->text();
            // Applied again unchanged: the masked text stands for the string in use.
            view.findChild<QPushButton*>(QStringLiteral("ApplyRecords"))->click();
        });
        EXPECT_EQ(shown, QStringLiteral("postgresql://station:****@db.example/zentaro"));
        EXPECT_FALSE(where.contains(QLatin1String("s3cret"))) << where.toStdString();
        EXPECT_TRUE(where.contains(QLatin1String("~/.pgpass"))) << where.toStdString();
        EXPECT_EQ(window.form().records().keeper().choice().conninfo, conninfo);
        window.form().FormDestroy();
    }
    const QString stored = QSettings(QStringLiteral("Quastel"), QStringLiteral("Zentaro")).value(QStringLiteral("Records")).toString();
    EXPECT_EQ(stored, QStringLiteral("postgresql://station@db.example/zentaro"));

    // The next run starts with the stored choice; "not at all" turns the
    // records off, and that is kept too.
    {
        MainWindow window(FixedSystem());
        window.form().FormCreate();
        EXPECT_EQ(window.form().records().keeper().choice().target, records::Target::Server);
        EXPECT_EQ(window.form().records().keeper().choice().conninfo, stored);
        WithRecordsView(window, [&](RecordsDialog& view) { Choose(view, records::Target::None); });
        EXPECT_FALSE(window.form().records().keeper().enabled());
        window.form().FormDestroy();
    }
    EXPECT_EQ(QSettings(QStringLiteral("Quastel"), QStringLiteral("Zentaro")).value(QStringLiteral("Records")).toString(),
              QStringLiteral("none"));
    // A string that is none keeps the setting as it was.
    {
        MainWindow window(FixedSystem());
        window.form().FormCreate();
        QString status;
        WithRecordsView(window, [&](RecordsDialog& view) {
            Choose(view, records::Target::Server, QStringLiteral("not a connection string"));
            status = view.findChild<QLabel*>(QStringLiteral("RecordsStatus"))->text();
        });
        EXPECT_TRUE(status.startsWith(QLatin1String("Not a PostgreSQL connection string"))) << status.toStdString();
        EXPECT_FALSE(window.form().records().keeper().enabled());
    }
}

// The Records view speaks the window's language.
TEST(WindowRecords, TheViewSpeaksTheWindowsLanguage)
{
    ClearSettings();
    MainWindow window(FixedSystem());
    window.form().FormCreate();
    window.form().German1Click();
    QApplication::processEvents();
    EXPECT_EQ(window.findChild<QAction*>(QStringLiteral("Records1"))->text(), QStringLiteral("&Aufzeichnungen..."));
    QString title, exportText, target;
    WithRecordsView(window, [&](RecordsDialog& view) {
        title = view.windowTitle();
        exportText = view.findChild<QPushButton*>(QStringLiteral("ExportCsv"))->text();
        target = view.findChild<QComboBox*>(QStringLiteral("RecordsTarget"))->itemText(0);
    });
    EXPECT_EQ(title, QStringLiteral("Aufzeichnungen"));
    EXPECT_EQ(exportText, QStringLiteral("Als CSV exportieren..."));
    EXPECT_EQ(target, QStringLiteral("in der Aufzeichnungsdatei dieses PCs"));
    window.form().English1Click();
}

} // namespace

// The view's own lines (where the records go, how many are shown, what is
// wrong with a filter) follow a switch of the language through the menu
// (which does not offer Spanish).
TEST(WindowRecordsLines, FollowALanguageSwitch)
{
    struct Language {
        const char* action;
        const char* where;    // the start of the "where" line
        const char* count;    // the status line of an empty list
        const char* noDate;   // the status line of a date that is none
    };
    const Language languages[] = {
        {"English1", "The records go to the file ", "0 record(s)", "\"soon\" is no date (YYYY-MM-DD)"},
        {"German1", "Die Aufzeichnungen gehen in die Datei ", "0 Aufzeichnung(en)", "\"soon\" ist kein Datum (JJJJ-MM-TT)"},
        {"Norwegian1", "Oppføringene lagres i filen ", "0 oppføring(er)", "\"soon\" er ingen dato (ÅÅÅÅ-MM-DD)"},
        {"Turkish1", "Kayıtlar ", "0 kayıt", "\"soon\" bir tarih değil (YYYY-AA-GG)"},
        {"Portugese1", "Os registos são guardados no ficheiro ", "0 registo(s)", "\"soon\" não é uma data (AAAA-MM-DD)"},
        {"English1", "The records go to the file ", "0 record(s)", "\"soon\" is no date (YYYY-MM-DD)"},
    };
    ClearSettings();
    MainWindow window(FixedSystem());
    window.form().FormCreate();
    const QString file = window.form().records().keeper().choice().localFile;
    for (const Language& l : languages) {
        QAction* language = window.findChild<QAction*>(QString::fromLatin1(l.action));
        ASSERT_NE(language, nullptr) << l.action;
        language->trigger();
        QApplication::processEvents();
        QString where, count, noDate, sincePlaceholder;
        WithRecordsView(window, [&](RecordsDialog& view) {
            where = view.findChild<QLabel*>(QStringLiteral("RecordsWhere"))->text();
            count = view.findChild<QLabel*>(QStringLiteral("RecordsStatus"))->text();
            view.findChild<QLineEdit*>(QStringLiteral("Since"))->setText(QStringLiteral("soon"));
            view.findChild<QPushButton*>(QStringLiteral("ShowRecords"))->click();
            noDate = view.findChild<QLabel*>(QStringLiteral("RecordsStatus"))->text();
        });
        EXPECT_TRUE(where.startsWith(QString::fromUtf8(l.where))) << l.action << ": " << where.toStdString();
        EXPECT_TRUE(where.contains(file)) << l.action << ": " << where.toStdString();
        EXPECT_EQ(count, QString::fromUtf8(l.count)) << l.action;
        EXPECT_EQ(noDate, QString::fromUtf8(l.noDate)) << l.action;
    }
}

// Export CSV...: a reason or an image path that a spreadsheet would run as
// a formula is written as text (a leading apostrophe inside the quotes),
// every other value as it is, and the file is RFC 4180.
TEST(WindowRecordsExport, CellsASpreadsheetWouldRunAreWrittenAsText)
{
    ClearSettings();
    MainWindow window(FixedSystem());
    window.form().FormCreate();
    const std::vector<HostileCase> cases = HostileCases();
    QString error;
    ASSERT_TRUE(KeepHostileRecords(window.form().records().keeper().choice().localFile, cases, &error))
        << error.toStdString();
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("records.csv"));
    QString status;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || dialog->property("zt-answered").toBool())
            return;
        dialog->setProperty("zt-answered", true);
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(csv);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    answer.start(5);
    WithRecordsView(window, [&](RecordsDialog& view) {
        view.findChild<QPushButton*>(QStringLiteral("ExportCsv"))->click();
        status = view.findChild<QLabel*>(QStringLiteral("RecordsStatus"))->text();
    });
    answer.stop();
    EXPECT_TRUE(status.startsWith(QStringLiteral("%1 record(s) exported").arg(cases.size()))) << status.toStdString();
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << status.toStdString();
    ExpectHostileTable(QString::fromUtf8(file.readAll()), cases);
    window.form().FormDestroy();
}

// The window closed while its records are being sent to a server that
// never answers (its connect unanswered, as behind a network that drops
// packets): the window goes at once, not after the connect time-out, and
// the record waits in the file for the next start.
TEST(WindowRecordsClose, ClosingWhileTheServerIsTriedIsPromptAndKeepsTheRecord)
{
    ClearSettings();
    SilentPort silent;
    QString why;
    ASSERT_TRUE(silent.open(&why)) << why.toStdString();
    const QString conninfo = QStringLiteral("host=127.0.0.1 port=%1 dbname=zentaro").arg(silent.port());
    auto window = std::make_unique<MainWindow>(FixedSystem());
    window->form().FormCreate();
    window->show();
    WithRecordsView(*window, [&](RecordsDialog& view) { Choose(view, records::Target::Server, conninfo); });
    records::RecordKeeper& keeper = window->form().records().keeper();
    ASSERT_EQ(keeper.choice().target, records::Target::Server);
    const QString file = keeper.choice().localFile;
    const records::Record record = HostileRecord(HostileCases().back(), 1);
    ASSERT_TRUE(keeper.keep(record).kept);
    ASSERT_TRUE(silent.waitForAttempt(10000)) << "the server is not being tried";

    const auto before = std::chrono::steady_clock::now();
    window->close();
    window->form().FormDestroy();
    window.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    // The connect time-out is 5 s; giving up is a matter of milliseconds.
    EXPECT_LT(took.count(), 1500);

    records::LocalRecords local;
    QString error;
    ASSERT_TRUE(local.open(file, &error)) << error.toStdString();
    EXPECT_EQ(local.pendingCount(records::ServerKey(conninfo)), 1);
    std::vector<records::Record> pending;
    ASSERT_TRUE(local.findPending(records::RecordQuery(), &pending, &error)) << error.toStdString();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.front() == record);
}
