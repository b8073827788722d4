// The terminal front end on its own: how steps and progress read on a
// terminal and in a log, the JSON events, and who answers the questions.
#include "TerminalSurfaces.h"
#include "window/Form1.h"
#include "locale/Catalogue.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QJsonObject>
#include <QThread>
#include <cstdio>
#include <gtest/gtest.h>

#include "StreamCapture.h"

using namespace zt;
using namespace zt::cli;
using zt::test::Capture;

namespace {


struct Rig {
    explicit Rig(bool tty, bool json = false)
    {
        options.json = json;
        options.commandName = QStringLiteral("flash");
        TerminalStreams s;
        s.out = out.file();
        s.err = err.file();
        s.outTty = s.errTty = tty;
        s.inTty = false;
        surf = std::make_unique<TerminalSurfaces>(options, s);
    }
    CliOptions options;
    Capture out, err;
    std::unique_ptr<TerminalSurfaces> surf;
};

// An upload of 1000 blocks as the jobs report it, in far less than the few
// seconds between progress lines.
void Upload(TerminalSurfaces& s)
{
    for (int i = 0; i <= 1000; ++i)
        s.progress(i * 1024, 1000 * 1024, QStringLiteral("Uploading file to box..."),
                   i > 500 ? QStringLiteral("uploading (40 kb/s)   approx. 00 minutes and 02 seconds left") : QString());
    s.progress(100, 100, QStringLiteral("box is flashing from its memory..."), QString());
}

// The window keeps only the latest lines of a long log; the --log file
// keeps every one.
TEST(CliOutput, TheLogFileKeepsEveryLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.log"));
    Rig rig(false);
    QString error;
    ASSERT_TRUE(rig.surf->openLog(path, {}, &error)) << error.toStdString();
    // More lines than the window keeps: the terminal's session keeps them all.
    const int total = TForm1::MemoLineLimit + TForm1::MemoLineSlack + 500;
    {
        BoxSession session(*rig.surf);
        for (int i = 0; i < total; ++i)
            session.MemoAddLine(QStringLiteral("+++ line %1").arg(i));
    }
    rig.surf.reset();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), total);
    EXPECT_EQ(lines.first(), QStringLiteral("+++ line 0"));
    EXPECT_EQ(lines.last(), QStringLiteral("+++ line %1").arg(total - 1));
}

TEST(CliOutput, WithoutTerminalOneLinePerStepAndFewProgressLines)
{
    Rig rig(false);
    Upload(*rig.surf);
    rig.surf->result(0, QStringLiteral("succeeded"), QString());
    // Steps that end within seconds: their lines only.
    EXPECT_EQ(rig.out.text(), QStringLiteral("Uploading file to box...\nbox is flashing from its memory...\n"
                                             "result: flash succeeded\n"));

    // A slow step: a progress line whenever the interval has passed.
    Rig slow(false);
    slow.surf->setPlainProgressInterval(0);
    slow.surf->progress(0, 200, QStringLiteral("Uploading file to box..."), QString());
    slow.surf->progress(50, 200, QStringLiteral("Uploading file to box..."), QString());
    slow.surf->progress(150, 200, QStringLiteral("Uploading file to box..."), QStringLiteral("uploading (4 kb/s)"));
    EXPECT_EQ(slow.out.text(), QStringLiteral("Uploading file to box...\n  25%\n  75%  uploading (4 kb/s)\n"));
}

TEST(CliOutput, OnATerminalOneLineRedrawnInPlace)
{
    Rig rig(true);
    Upload(*rig.surf);
    const QString shown = rig.out.text();
    // No line ends while the job goes on: every state overwrites the last.
    EXPECT_FALSE(shown.contains(u'\n')) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("\rUploading file to box...  50%\033[K")));
    EXPECT_TRUE(shown.contains(
        QStringLiteral("\rUploading file to box...  100%  uploading (40 kb/s) approx. 00 minutes and 02 seconds left")
            .left(79)));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\rbox is flashing from its memory...  100%\033[K")));
    // A log line in between: the progress line is cleared, the log written,
    // the progress line drawn again below it.
    rig.surf->logAppend(QStringLiteral("12:00:00 a log line\r\n"));
    EXPECT_TRUE(rig.err.text().endsWith(QStringLiteral("12:00:00 a log line\n")));
    EXPECT_TRUE(rig.out.text().endsWith(QStringLiteral("\r\033[K\rbox is flashing from its memory...  100%\033[K")));
    rig.surf->result(0, QStringLiteral("succeeded"), QString());
    EXPECT_TRUE(rig.out.text().endsWith(QStringLiteral("\033[K\nresult: flash succeeded\n")));
}

TEST(CliOutput, JsonProgressIsThrottledButKeepsTheEnds)
{
    Rig rig(false, true);
    Upload(*rig.surf);
    std::vector<QJsonObject> progress;
    QStringList steps;
    for (const QString& line : rig.out.text().split(u'\n', Qt::SkipEmptyParts)) {
        const QJsonObject e = QJsonDocument::fromJson(line.toUtf8()).object();
        ASSERT_FALSE(e.isEmpty()) << line.toStdString();
        if (e.value("event") == QLatin1String("progress"))
            progress.push_back(e);
        if (e.value("event") == QLatin1String("step"))
            steps << e.value("text").toString();
    }
    EXPECT_EQ(steps, (QStringList{"Uploading file to box...", "box is flashing from its memory..."}));
    // Far fewer than the 1002 moves, the upload's end and the new range among them.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_LT(progress.size(), 50u);
    const auto has = [&](int position, int maximum) {
        for (const QJsonObject& e : progress)
            if (e.value("position").toInt() == position && e.value("maximum").toInt() == maximum)
                return true;
        return false;
    };
    EXPECT_TRUE(has(1000 * 1024, 1000 * 1024));
    EXPECT_TRUE(has(100, 100));
    // The people's lines went to standard error.
    EXPECT_TRUE(rig.err.text().contains(QStringLiteral("Uploading file to box...")));
}

// The result is the last thing shown: the Disconnect behind it resets the
// progress bar (and may show a step), which neither redraws the terminal's
// status line nor sends a JSON event after the result.
TEST(CliOutput, NothingOfTheProgressFollowsTheResult)
{
    struct Case {
        const char* what;
        bool tty;
        bool json;
    };
    const Case cases[] = {{"terminal", true, false}, {"terminal with --json", true, true}, {"JSON", false, true},
                          {"plain", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.tty, c.json);
        Upload(*rig.surf);
        rig.surf->result(0, QStringLiteral("succeeded"), QString());
        const QString outBefore = rig.out.text();
        const QString errBefore = rig.err.text();
        // What the Disconnect does behind the result, long enough after the
        // last progress event for a JSON one to be due.
        QThread::msleep(TerminalSurfaces::JsonProgressEveryMs + 50);
        rig.surf->progress(0, 100, QStringLiteral("box is flashing from its memory..."), QString());
        rig.surf->progress(0, 0, QStringLiteral("Connect to the box"), QString());
        rig.surf->logAppend(QStringLiteral("12:00:01 a log line\r\n"));
        EXPECT_EQ(rig.out.text(), outBefore);
        const QString err = rig.err.text();
        EXPECT_EQ(err.left(errBefore.size()), errBefore);
        // Only the log line was added (standard error).
        EXPECT_EQ(err.mid(errBefore.size()), QStringLiteral("12:00:01 a log line\n"));
        const QString human = c.json ? errBefore : outBefore;
        EXPECT_TRUE(human.endsWith(QStringLiteral("result: flash succeeded\n"))) << human.toStdString();
        if (c.json) {
            const QStringList lines = rig.out.text().split(u'\n', Qt::SkipEmptyParts);
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_EQ(QJsonDocument::fromJson(lines.last().toUtf8()).object().value("event").toString(),
                      QStringLiteral("result"));
        }
    }
}

struct QuestionCase {
    bool yes;
    std::optional<bool> finalErase;
    bool aboutFinalErase;
    MsgResult expected;
};

TEST(CliOutput, QuestionsAreAnsweredByTheOptions)
{
    BuildLocales();
    LanguageIndex = LangENG;
    const QuestionCase cases[] = {
        {true, std::nullopt, false, MsgResult::Yes},
        {true, std::nullopt, true, MsgResult::Yes},
        {true, false, true, MsgResult::No},  // --final-erase wins over --yes
        {false, true, true, MsgResult::Yes},
        {false, true, false, MsgResult::No}, // it answers only its own question
        {false, std::nullopt, false, MsgResult::No},
    };
    for (const QuestionCase& c : cases) {
        Rig rig(false);
        rig.options.yes = c.yes;
        rig.options.finalErase = c.finalErase;
        const QString question = c.aboutFinalErase
                                     ? Translate(63, QStringLiteral("Perform a flash-erase during the process?"))
                                           + QStringLiteral("\r\nThis erases the rest of the firmware area after the "
                                                            "image: 1835008 bytes from 0x7FE00000.")
                                     : QStringLiteral("Really erase entire flash without Bmon?");
        const MsgResult answer = rig.surf->messageBox(MsgType::Confirmation, question, MsgButtons::YesNo);
        EXPECT_EQ(int(answer), int(c.expected)) << question.toStdString() << " yes=" << c.yes;
        // Nobody was there to ask: it says which option answers.
        EXPECT_EQ(rig.surf->unansweredQuestion(), !c.yes && !(c.finalErase && c.aboutFinalErase));
        if (rig.surf->unansweredQuestion()) {
            EXPECT_TRUE(rig.err.text().contains(QStringLiteral("give --yes"))) << rig.err.text().toStdString();
        }
    }
}

} // namespace
