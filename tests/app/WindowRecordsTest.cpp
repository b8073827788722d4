// The window's setting of where the records go, through the real Records
// view: a PostgreSQL server's connection string is shown and stored without
// its password; "not at all" keeps no records; the choice is kept for the
// next run.
#include "FormHarness.h"
#include "TestSupport.h"
#include "app/MainWindow.h"
#include "app/RecordsDialog.h"
#include "records/RecordsChoice.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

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
    EXPECT_EQ(window.findChild<QAction*>(QStringLiteral("Records1"))->text(), QStringLiteral("Aufzeichnungen..."));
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
