// File > Save log: the memo's lines, exactly, in a text file the user picks.
#include "FormHarness.h"
#include "TestSupport.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "locale/Catalogue.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

class SaveLog : public testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        h->FormCreate();
        ASSERT_TRUE(dir.isValid());
    }

    // A memo with every kind of line the program writes: step lines, level-0
    // texts written in pieces, a line with the time in front, texts in other
    // scripts, an empty line, and a last line still being written.
    void fillMemo()
    {
        h->session().StepLine(QStringLiteral("uploading flash-loader..."));
        DebugLog(0, QStringLiteral("server: "), false);
        DebugLog(0, QStringLiteral("two pieces"), true);
        h->session().MemoAddLine(QStringLiteral("Abbruch durch Benutzer, Programm wird beendet. 另存為 çığ"));
        DebugLog(0, QStringLiteral(""), true);
        DebugLog(1, QStringLiteral("a diagnostic the memo does not show"), true);
        DebugLog(0, QStringLiteral("last line, not ended"), false);
    }

    void save(const QString& path)
    {
        h.rec.fileAnswers = {path};
        h->Invoke([&] { h->SaveLog1Click(); });
    }

    FormHarness h;
    QTemporaryDir dir;
};

TEST_F(SaveLog, WritesExactlyTheMemosLines)
{
    fillMemo();
    const QString path = dir.filePath(QStringLiteral("support.log"));
    save(path);
    EXPECT_TRUE(h.rec.boxes.empty()) << h.rec.boxTexts().join('|').toStdString();

    // The lines the front end was given for its memo, one by one.
    const QStringList memoLines = h.rec.memo.split(QStringLiteral("\r\n"));
    ASSERT_GE(memoLines.size(), 6);
    const QByteArray file = ReadAll(path);
    ASSERT_TRUE(file.endsWith('\n'));
    EXPECT_FALSE(file.contains('\r'));
    const QStringList fileLines = QString::fromUtf8(file.chopped(1)).split(u'\n');
    EXPECT_EQ(fileLines, memoLines) << file.toStdString();
    EXPECT_TRUE(fileLines.contains(QStringLiteral("Abbruch durch Benutzer, Programm wird beendet. 另存為 çığ")));
    EXPECT_EQ(fileLines.last(), QStringLiteral("last line, not ended"));
    EXPECT_FALSE(file.contains("does not show"));
    EXPECT_EQ(h.rec.dialogTitles, QStringList{QStringLiteral("Save log")});

    // The memo goes on after it was saved; the next save holds the new line
    // too and replaces the file whole.
    h->session().MemoAddLine(QStringLiteral("after the first save"));
    save(path);
    EXPECT_EQ(QString::fromUtf8(ReadAll(path)), QString(h.rec.memo).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("support.log")});
}

TEST_F(SaveLog, EmptyMemoGivesAnEmptyFileAndCancelWritesNothing)
{
    FormHarness fresh; // nothing logged yet
    const QString path = dir.filePath(QStringLiteral("empty.log"));
    fresh.rec.fileAnswers = {path};
    fresh->Invoke([&] { fresh->SaveLog1Click(); });
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(ReadAll(path), QByteArray());

    fillMemo();
    save(QString()); // the dialog cancelled
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("empty.log")});
    EXPECT_TRUE(h.rec.boxes.empty());
}

TEST_F(SaveLog, FolderThatIsNotThereIsReportedAndNothingIsWritten)
{
    fillMemo();
    const QString path = dir.filePath(QStringLiteral("missing/support.log"));
    save(path);
    ASSERT_EQ(h.rec.boxes.size(), 1u);
    EXPECT_EQ(h.rec.boxes[0].type, MsgType::Error);
    EXPECT_TRUE(h.rec.boxes[0].text.startsWith(QStringLiteral("Unable to save the log (") + path + QStringLiteral(": ")))
        << h.rec.boxes[0].text.toStdString();
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(SaveLog, MenuEntryAndDialogTitleInEveryLanguage)
{
    struct Case {
        void (TForm1::*choose)();
        const char* entry;
        const char* title;
    };
    const Case cases[] = {
        {&TForm1::English1Click, "&Save log...", "Save log"},
        {&TForm1::German1Click, "Protokoll &speichern...", "Protokoll speichern"},
        {&TForm1::Norwegian1Click, "&Lagre logg...", "Lagre logg"},
        {&TForm1::Turkish1Click, "&Günlüğü kaydet...", "Günlüğü kaydet"},
        {&TForm1::Spanish1Click, "&Guardar registro...", "Guardar registro"},
        {&TForm1::Portugese1Click, "&Guardar registo...", "Guardar registo"},
    };
    for (const Case& c : cases) {
        h->Invoke([&] { (h.form.get()->*c.choose)(); });
        EXPECT_EQ(h->SaveLog1.caption.toStdString(), c.entry);
        EXPECT_EQ(h->Dl_SaveLog.title.toStdString(), c.title);
        EXPECT_TRUE(h->Dl_SaveLog.overwritePrompt);
    }
    h->Invoke([&] { h->English1Click(); });
}

} // namespace
