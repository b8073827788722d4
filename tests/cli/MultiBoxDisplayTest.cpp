// The output of one command on several boxes: plain lines prefixed by the
// port, the table redrawn in place on a terminal (read back through a pty
// by a tiny terminal), the JSON events with their port and the summary,
// the exit status, and events posted from the sessions' threads.
#include "MultiBoxDisplay.h"
#include "TestSupport.h"
#include "PtyPair.h"
#include "Version.h"
#include "loader/LoaderSet.h"
#include "locale/Catalogue.h"

#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

// Failures show the texts, not their bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace zt;
using namespace zt::cli;

namespace {

const QString A = QStringLiteral("/dev/ttyUSB0");
const QString B = QStringLiteral("/dev/ttyUSB1");

// A stream the display writes to, read back as text.
class Capture {
public:
    Capture() : file_(std::tmpfile()) {}
    ~Capture() { std::fclose(file_); }
    FILE* file() { return file_; }
    QString text()
    {
        std::fflush(file_);
        std::rewind(file_);
        QByteArray bytes;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            bytes.append(buffer, qsizetype(n));
        std::fseek(file_, 0, SEEK_END);
        return QString::fromUtf8(bytes);
    }

private:
    FILE* file_;
};

// A display of two boxes (or more) without a terminal, on a clock the test
// moves.
struct PlainRig {
    explicit PlainRig(bool json = false, const QStringList& ports = {A, B})
    {
        BuildLocales();
        LanguageIndex = LangENG;
        options.json = json;
        options.commandName = QStringLiteral("flash");
        TerminalStreams s;
        s.out = out.file();
        s.err = err.file();
        display = std::make_unique<MultiBoxDisplay>(options, s, ports);
        display->setClock([this] { return now; });
    }
    CliOptions options;
    Capture out, err;
    std::int64_t now = 0;
    std::unique_ptr<MultiBoxDisplay> display;
};

QString BoxType(const QString& model, const QString& mode)
{
    return Translate(49, QStringLiteral("box type:")) + u' ' + model + QStringLiteral(" (") + mode + u')';
}

// Two uploads side by side for ten seconds, a progress report from each
// every 100 ms.
void TwoUploads(PlainRig& rig)
{
    MultiBoxDisplay& d = *rig.display;
    d.boxReady(A, "QX110", "network", true);
    d.boxReady(B, "QX230", "http-network", true);
    d.step(A, "Uploading file to box...");
    d.step(B, "Uploading file to box...");
    d.logText(A, "12:00:00 first part ");
    d.logText(B, "12:00:00 B says\r\n");
    d.logText(A, "and the rest\r\n");
    // The loaders' notice, as every session writes it first.
    for (const QString& port : {A, B})
        for (const QString& line : LoaderSet::BuiltIn()->noticeLines())
            d.logText(port, line + "\r\n");
    for (int i = 1; i <= 100; ++i) {
        rig.now += 100;
        d.progress(A, i, 100, "uploading (40 kb/s)");
        d.progress(B, i, 200, "uploading (20 kb/s)");
    }
}

TEST(MultiBoxDisplay, PlainLinesArePrefixedByPortAndThinnedPerBox)
{
    PlainRig rig;
    ASSERT_FALSE(rig.display->table());
    TwoUploads(rig);
    rig.display->result(A, "succeeded", 0, QString());
    rig.display->result(B, "failed", 1, "the box sent nothing for 60 s\r\nConnect aborts");
    EXPECT_TRUE(rig.display->allFinished());
    EXPECT_EQ(rig.display->finish(false), 1);

    // A progress line per box when five seconds of its step have passed,
    // and again five seconds later; the results; the summary.
    const QString expected = u'[' + A + "] " + BoxType("QX110", "network") + "\n" + u'[' + B + "] "
        + BoxType("QX230", "http-network") + "\n"
        "[/dev/ttyUSB0] Uploading file to box...\n"
        "[/dev/ttyUSB1] Uploading file to box...\n"
        "[/dev/ttyUSB0] Uploading file to box...  50%  uploading (40 kb/s)\n"
        "[/dev/ttyUSB1] Uploading file to box...  25%  uploading (20 kb/s)\n"
        "[/dev/ttyUSB0] Uploading file to box...  100%  uploading (40 kb/s)\n"
        "[/dev/ttyUSB1] Uploading file to box...  50%  uploading (20 kb/s)\n"
        "[/dev/ttyUSB0] result: flash succeeded\n"
        "[/dev/ttyUSB1] result: flash failed: the box sent nothing for 60 s Connect aborts\n"
        "/dev/ttyUSB0: QX110 flash succeeded\n"
        "/dev/ttyUSB1: QX230 flash failed: the box sent nothing for 60 s Connect aborts\n"
        "result: flash failed on 1 of 2 boxes: /dev/ttyUSB1\n";
    EXPECT_EQ(rig.out.text(), expected);
    // The log: whole lines with their box's port, the loaders' notice once.
    const QStringList notice = LoaderSet::BuiltIn()->noticeLines();
    ASSERT_GE(notice.size(), 1);
    EXPECT_EQ(rig.err.text(), "[/dev/ttyUSB1] 12:00:00 B says\n"
                              "[/dev/ttyUSB0] 12:00:00 first part and the rest\n"
                              + notice.join(u'\n') + "\n");
}

TEST(MultiBoxDisplay, APartOfALogLineIsShownBeforeItsBoxsResult)
{
    PlainRig rig;
    rig.display->logText(A, "12:00:01 waiting for the answ");
    rig.display->result(A, "not-ready", 3, "the serial port /dev/ttyUSB0 was lost");
    EXPECT_EQ(rig.err.text(), "[/dev/ttyUSB0] 12:00:01 waiting for the answ\n");
    EXPECT_FALSE(rig.display->allFinished());
}

// A box that never reached its end (its session stopped) is a failure of
// its own in the summary; after Ctrl-C it counts as aborted.
TEST(MultiBoxDisplay, ABoxWithoutResultFailsInTheSummary)
{
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted);
        PlainRig rig;
        rig.display->result(A, "succeeded", 0, QString());
        EXPECT_EQ(rig.display->finish(interrupted), interrupted ? 130 : 1);
        const QString out = rig.out.text();
        EXPECT_TRUE(out.contains(QStringLiteral("/dev/ttyUSB1: flash %1: the box's run ended without a result\n")
                                     .arg(interrupted ? "aborted" : "failed")))
            << out.toStdString();
        EXPECT_TRUE(out.endsWith(QStringLiteral("result: flash %1 on 1 of 2 boxes: /dev/ttyUSB1\n")
                                     .arg(interrupted ? "aborted" : "failed")))
            << out.toStdString();
        // Nothing more once finished; the status stays.
        rig.display->step(A, "late");
        EXPECT_EQ(rig.out.text(), out);
        EXPECT_EQ(rig.display->finish(false), interrupted ? 130 : 1);
    }
}

struct StatusCase {
    std::vector<int> statuses;
    bool interrupted;
    int expected;
};

TEST(MultiBoxDisplay, ExitStatusIsZeroOnlyWhenEveryBoxSucceeded)
{
    const StatusCase cases[] = {
        {{0}, false, 0},
        {{0, 0, 0, 0}, false, 0},
        {{0, 1, 0, 0}, false, 1},
        {{1, 3, 1, 0}, false, 3},
        {{4, 1}, false, 4},
        {{2, 0}, false, 2},
        {{0, 130, 1}, false, 130},
        {{1, 0, 0}, true, 130},   // the user interrupted: aborted wins
        {{3, 4}, true, 130},
        {{0, 0}, true, 0},        // everything had succeeded before the signal
    };
    for (const StatusCase& c : cases) {
        EXPECT_EQ(CombinedExitStatus(c.statuses, c.interrupted), c.expected)
            << ::testing::PrintToString(c.statuses) << " interrupted=" << c.interrupted;
        // The display's own: each box with its status.
        QStringList ports;
        for (std::size_t i = 0; i < c.statuses.size(); ++i)
            ports << QStringLiteral("/dev/ttyS%1").arg(i);
        PlainRig rig(false, ports);
        for (std::size_t i = 0; i < c.statuses.size(); ++i)
            rig.display->result(ports[int(i)], c.statuses[i] == 0 ? "succeeded" : "failed", c.statuses[i], "why");
        EXPECT_EQ(rig.display->finish(c.interrupted), c.expected);
        // The summary names every box that failed.
        const QString last = rig.out.text().split(u'\n', Qt::SkipEmptyParts).last();
        for (std::size_t i = 0; i < c.statuses.size(); ++i)
            EXPECT_EQ(last.contains(ports[int(i)]), c.statuses[i] != 0) << last.toStdString();
    }
}

// A box whose job ended after its flash had begun to change: its result,
// and only its, says that the box needs a new flash, in JSON and in words.
TEST(MultiBoxDisplay, TheResultOfABoxLeftChangedSaysItNeedsANewFlash)
{
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "plain");
        PlainRig rig(json);
        rig.display->boxReady(A, "QX110", "serial", false);
        rig.display->boxReady(B, "QX110", "serial", false);
        rig.display->flashChanged(A);
        rig.display->result(A, "aborted", 130, "interrupted by SIGINT");
        rig.display->result(B, "aborted", 130, "interrupted by SIGINT");
        rig.display->finish(true);
        const QString words = QStringLiteral("(the box's flash was changed: it needs a new flash)");
        const QString human = json ? rig.err.text() : rig.out.text();
        int said = 0;
        for (const QString& line : human.split(u'\n', Qt::SkipEmptyParts)) {
            if (!line.contains(QStringLiteral("result: flash aborted")))
                continue;
            EXPECT_EQ(line.endsWith(words), line.startsWith(u'[' + A)) << line.toStdString();
            said += line.endsWith(words);
        }
        EXPECT_EQ(said, 1) << human.toStdString();
        if (!json)
            continue;
        int results = 0, summaries = 0;
        for (const QString& line : rig.out.text().split(u'\n', Qt::SkipEmptyParts)) {
            const QJsonObject e = QJsonDocument::fromJson(line.toUtf8()).object();
            if (e.value("event") == "summary") {
                ++summaries;
                EXPECT_EQ(e.value("boxes").toArray().size(), 2) << line.toStdString();
                // The summary's entry of each box says the same.
                for (const QJsonValue& entry : e.value("boxes").toArray())
                    EXPECT_EQ(entry.toObject().value("flash_changed").toBool(), entry.toObject().value("port") == A)
                        << line.toStdString();
                continue;
            }
            if (e.value("event") != "result")
                continue;
            ++results;
            EXPECT_EQ(e.contains("flash_changed"), e.value("port") == A) << line.toStdString();
            if (e.value("port") == A)
                EXPECT_TRUE(e.value("flash_changed").toBool());
        }
        EXPECT_EQ(results, 2) << rig.out.text().toStdString();
        EXPECT_EQ(summaries, 1) << rig.out.text().toStdString();
    }
}

TEST(MultiBoxDisplay, JsonEventsCarryThePortAndEndWithTheSummary)
{
    PlainRig rig(true);
    TwoUploads(rig);
    rig.display->jobStarted(A, "flash");
    rig.display->message(B, "error", "Timeout while waiting for the box\r\n");
    rig.display->message(A, "confirmation", "Perform a flash-erase during the process?", "no");
    rig.display->result(B, "failed", 1, "Timeout while waiting for the box");
    rig.display->result(A, "succeeded", 0, QString());
    EXPECT_EQ(rig.display->finish(false), 1);

    std::vector<QJsonObject> events;
    for (const QString& line : rig.out.text().split(u'\n', Qt::SkipEmptyParts)) {
        const QJsonObject e = QJsonDocument::fromJson(line.toUtf8()).object();
        ASSERT_FALSE(e.isEmpty()) << line.toStdString();
        events.push_back(e);
    }
    ASSERT_GE(events.size(), 2u);
    std::map<QString, int> progress;
    std::vector<QJsonObject> results;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const QJsonObject& e = events[i];
        const QString port = e.value("port").toString();
        EXPECT_TRUE(port == A || port == B) << QJsonDocument(e).toJson().toStdString();
        const QString name = e.value("event").toString();
        EXPECT_NE(name, "summary");
        if (name == "progress") {
            ++progress[port];
            EXPECT_EQ(e.value("text").toString(), "Uploading file to box...");
        }
        if (name == "result")
            results.push_back(e);
    }
    // Progress thinned per box (200 moves in all), the ends kept.
    EXPECT_GE(progress[A], 2);
    EXPECT_GE(progress[B], 2);
    EXPECT_LT(progress[A] + progress[B], 100);
    const auto has = [&](const QString& port, int position, int maximum) {
        for (const QJsonObject& e : events)
            if (e.value("event") == "progress" && e.value("port") == port && e.value("position").toInt() == position
                && e.value("maximum").toInt() == maximum)
                return true;
        return false;
    };
    EXPECT_TRUE(has(A, 100, 100));
    EXPECT_TRUE(has(A, 1, 100));
    EXPECT_TRUE(has(B, 1, 200));

    const auto first = [&](const char* name, const QString& port) {
        for (const QJsonObject& e : events)
            if (e.value("event") == QLatin1String(name) && e.value("port") == port)
                return e;
        return QJsonObject();
    };
    EXPECT_EQ(first("box", B).value("model").toString(), "QX230");
    EXPECT_EQ(first("box", B).value("mode").toString(), "http-network");
    EXPECT_EQ(first("step", A).value("text").toString(), "Uploading file to box...");
    EXPECT_EQ(first("job", A).value("name").toString(), "flash");
    EXPECT_EQ(first("message", B).value("kind").toString(), "error");
    EXPECT_EQ(first("message", B).value("text").toString(), "Timeout while waiting for the box\n");
    EXPECT_EQ(first("message", A).value("answer").toString(), "no");

    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].value("port").toString(), B);
    EXPECT_EQ(results[0].value("command").toString(), "flash");
    EXPECT_EQ(results[0].value("outcome").toString(), "failed");
    EXPECT_EQ(results[0].value("status").toInt(), 1);
    EXPECT_EQ(results[0].value("detail").toString(), "Timeout while waiting for the box");
    EXPECT_EQ(results[0].value("model").toString(), "QX230");
    EXPECT_EQ(results[1].value("port").toString(), A);
    EXPECT_EQ(results[1].value("outcome").toString(), "succeeded");
    EXPECT_EQ(results[1].value("status").toInt(), 0);

    const QJsonObject summary = events.back();
    EXPECT_EQ(summary.value("event").toString(), "summary");
    EXPECT_EQ(summary.value("command").toString(), "flash");
    EXPECT_EQ(summary.value("status").toInt(), 1);
    EXPECT_EQ(summary.value("outcome").toString(), "failed");
    EXPECT_EQ(summary.value("failed").toArray(), QJsonArray{B});
    const QJsonArray boxes = summary.value("boxes").toArray();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0].toObject().value("port").toString(), A);
    EXPECT_EQ(boxes[1].toObject().value("detail").toString(), "Timeout while waiting for the box");

    // The people's lines and the summary went to standard error.
    EXPECT_TRUE(rig.err.text().contains("[/dev/ttyUSB1] Error: Timeout while waiting for the box\n"));
    EXPECT_TRUE(rig.err.text().contains("/dev/ttyUSB1: QX230 flash failed: Timeout while waiting for the box\n"));

    // The manual page's --json entry names every event that came, and the
    // summary's members and those of its boxes.
    QFile page(test::SourceDir() + QStringLiteral("/packaging/man/zentaro-cli.1.in"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString manual = QString::fromUtf8(page.readAll());
    const qsizetype begin = manual.indexOf(QStringLiteral("\n.TP\n.B \\-\\-json\n"));
    ASSERT_GE(begin, 0);
    const QString json = manual.mid(begin, manual.indexOf(QStringLiteral("\n.TP\n"), begin + 5) - begin);
    const auto documented = [&](const QString& word) {
        // In bold: ".B word", ".BR word ,", ".RB ( word ,".
        const QRegularExpression bold(QStringLiteral("^\\.(B|BR|BI) %1( |$)|^\\.RB \\( %1( |$)")
                                          .arg(QRegularExpression::escape(word)),
                                      QRegularExpression::MultilineOption);
        return json.contains(bold);
    };
    QStringList words;
    for (const QJsonObject& e : events)
        words << e.value("event").toString();
    words << summary.keys();
    for (const QJsonValue& box : boxes)
        words << box.toObject().keys();
    words.removeDuplicates();
    for (const QString& word : words)
        EXPECT_TRUE(documented(word)) << word.toStdString() << " is not described under --json";
}

// ---------------------------------------------------------------------------
// The table on a terminal

// What a terminal shows after the bytes: printable text, CR, LF, cursor up
// (ESC [ n A) and erase to the line's end (ESC [ K); any other sequence is
// noted, so that a display that clears the screen or jumps is caught.
struct Screen {
    Screen(const QByteArray& bytes, int width)
    {
        const QString text = QString::fromUtf8(bytes);
        int row = 0, col = 0;
        const auto line = [&]() -> QString& {
            while (lines.size() <= row)
                lines << QString();
            return lines[row];
        };
        for (int i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c == u'\033') {
                int j = i + 1;
                QString params;
                if (j < text.size() && text.at(j) == u'[') {
                    for (++j; j < text.size() && (text.at(j).isDigit() || text.at(j) == u';'); ++j)
                        params += text.at(j);
                }
                const QChar final = j < text.size() ? text.at(j) : QChar();
                if (final == u'A') {
                    row = std::max(0, row - std::max(1, params.toInt()));
                } else if (final == u'K' && params.isEmpty()) {
                    line().truncate(col);
                } else {
                    unknown << text.mid(i + 1, j - i);
                }
                i = j;
            } else if (c == u'\r') {
                col = 0;
            } else if (c == u'\n') {
                ++row;
            } else {
                if (col >= width) {
                    ++row;
                    col = 0;
                    ++wraps;
                }
                QString& l = line();
                if (l.size() < col + 1)
                    l = l.leftJustified(col + 1, u' ');
                l[col++] = c;
            }
        }
        for (QString& l : lines) {
            while (l.endsWith(u' '))
                l.chop(1);
        }
        while (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
    }
    QStringList lines;
    QStringList unknown;
    int wraps = 0;
};

struct TtyRig {
    explicit TtyRig(int columns)
    {
        BuildLocales();
        LanguageIndex = LangENG;
        EXPECT_TRUE(pty.ok());
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        EXPECT_EQ(::ioctl(pty.master(), TIOCSWINSZ, &size), 0);
        pty.collectInBackground();
        fd = ::open(pty.slavePath().toLocal8Bit().constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        tty = ::fdopen(fd, "w");
        options.commandName = QStringLiteral("flash");
        TerminalStreams s;
        s.out = s.err = tty;
        s.outTty = s.errTty = true;
        display = std::make_unique<MultiBoxDisplay>(options, s, QStringList{A, B});
        display->setClock([this] { return now; });
    }
    ~TtyRig()
    {
        display.reset();
        if (tty)
            std::fclose(tty);
    }
    // Everything the display wrote so far, as the terminal got it.
    QByteArray shown()
    {
        const QByteArray end = "@@end-of-output@@";
        std::fflush(tty);
        const QByteArray marker = end + '\n';
        EXPECT_EQ(::write(fd, marker.constData(), size_t(marker.size())), marker.size());
        seen += pty.receiveUntil(end, 10000);
        const int at = int(seen.indexOf(end));
        EXPECT_GE(at, 0);
        const QByteArray out = seen.left(at);
        seen.remove(0, at + marker.size() + 1); // with the CR the terminal put before its LF
        return out;
    }

    zt::test::PtyPair pty;
    int fd = -1;
    FILE* tty = nullptr;
    CliOptions options;
    std::int64_t now = 0;
    std::unique_ptr<MultiBoxDisplay> display;
    QByteArray seen;
};

TEST(MultiBoxDisplay, OnATerminalTheTableIsRedrawnInPlace)
{
    TtyRig rig(120);
    MultiBoxDisplay& d = *rig.display;
    ASSERT_TRUE(d.table());
    d.boxReady(A, "QX110", "network", true);  // drawn at once
    d.boxReady(B, "QX230", "http-network", true);
    d.step(A, "Uploading file to box...");
    d.step(B, "Erasing flash...");
    for (int i = 1; i <= 10; ++i)
        d.progress(A, i * 10, 100, "40 kb/s");
    // Within 100 ms of the first drawing nothing more is drawn.
    const QByteArray first = rig.shown();
    EXPECT_EQ(first.count("\033[3A"), 0) << first.toStdString();

    rig.now = 150;
    d.progress(B, 5, 10, "20 kb/s");          // drawn: 100 ms have passed
    rig.now = 160;
    d.result(A, "succeeded", 0, QString());   // a result: drawn at once
    rig.now = 170;
    d.logText(B, "12:00:00 a log line\r\n");  // waits for the next drawing
    d.progress(B, 6, 10, "20 kb/s");
    const QByteArray middle = rig.shown();
    EXPECT_EQ(middle.count("\033[3A"), 2) << middle.toStdString();
    EXPECT_FALSE(middle.contains("a log line"));

    rig.now = 300;
    d.progress(B, 7, 10, "20 kb/s");          // drawn, the log line above it
    d.result(B, "failed", 1, "the box sent nothing for 60 s");
    EXPECT_EQ(d.finish(false), 1);
    const QByteArray all = first + middle + rig.shown();
    EXPECT_EQ(all.count("\033[3A"), 5) << all.toStdString();

    // Six drawings, yet the terminal shows the table once: every drawing
    // went over the last; the log line above it, the summary below it.
    const Screen screen(all, 120);
    EXPECT_TRUE(screen.unknown.isEmpty()) << screen.unknown.join(u' ').toStdString();
    EXPECT_EQ(screen.wraps, 0);
    const QStringList expected = {
        "[/dev/ttyUSB1] 12:00:00 a log line",
        "PORT          MODEL  STEP                         %  RATE     RESULT",
        "/dev/ttyUSB0  QX110  Uploading file to box...  100%  40 kb/s  succeeded",
        "/dev/ttyUSB1  QX230  Erasing flash...           70%  20 kb/s  failed",
        "/dev/ttyUSB0: QX110 flash succeeded",
        "/dev/ttyUSB1: QX230 flash failed: the box sent nothing for 60 s",
        "result: flash failed on 1 of 2 boxes: /dev/ttyUSB1",
    };
    EXPECT_EQ(screen.lines, expected) << all.toStdString();
}

// A narrow terminal: the step column gives way first (then the rate), and
// no row reaches the last column, so none wraps and the redraw stays put.
TEST(MultiBoxDisplay, ANarrowTerminalCutsTheStepColumn)
{
    struct Case {
        int columns;
        QStringList table;
    };
    const Case cases[] = {
        {60,
         {"PORT          MODEL  STEP             %  RATE     RESULT",
          "/dev/ttyUSB0  QX110  Uploading fi  100%  40 kb/s  succeeded",
          "/dev/ttyUSB1  QX230  Erasing        50%  20 kb/s"}},
        {49,
         {"PORT          MODEL  STEP     %  RATE  RESULT",
          "/dev/ttyUSB0  QX110  Uplo  100%  40 k  succeeded",
          "/dev/ttyUSB1  QX230  Eras   50%  20 k"}},
        // Narrower than the table with both cut: the rows end at the
        // terminal's edge (the summary still says every result).
        {40,
         {"PORT          MODEL  STEP     %  RATE", "/dev/ttyUSB0  QX110  Uplo  100%  40 k",
          "/dev/ttyUSB1  QX230  Eras   50%  20 k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        TtyRig rig(c.columns);
        MultiBoxDisplay& d = *rig.display;
        d.boxReady(A, "QX110", "network", true);
        d.boxReady(B, "QX230", "network", true);
        d.step(A, "Uploading file to box... (block 100 of 2000)");
        d.step(B, "Erasing");
        d.progress(A, 100, 100, "40 kb/s");
        d.progress(B, 5, 10, "20 kb/s");
        d.result(A, "succeeded", 0, QString());
        const Screen screen(rig.shown(), c.columns);
        EXPECT_TRUE(screen.unknown.isEmpty()) << screen.unknown.join(u' ').toStdString();
        EXPECT_EQ(screen.wraps, 0);
        EXPECT_EQ(screen.lines, c.table);
        for (const QString& line : screen.lines)
            EXPECT_LT(line.size(), c.columns) << line.toStdString();
    }
}

// ---------------------------------------------------------------------------
// Events from the sessions' threads

TEST(MultiBoxDisplay, EventsFromSeveralThreadsArriveInTheirOrder)
{
    const QStringList ports = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"};
    PlainRig rig(false, ports);
    rig.display->setPlainProgressInterval(0); // a line for every move
    constexpr int Moves = 200;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int n = 0; n < int(ports.size()); ++n) {
        const QString port = ports[n];
        MultiBoxDisplay* d = rig.display.get();
        threads.emplace_back(QThread::create([d, port, n] {
            d->boxReady(port, "QX110", "serial", false);
            d->step(port, "Uploading file to box...");
            for (int i = 1; i <= Moves; ++i) {
                d->progress(port, i, Moves, QString());
                if (i % 50 == 0)
                    d->logText(port, QStringLiteral("log %1 ").arg(i));
                if (i % 100 == 0)
                    d->logText(port, QStringLiteral("of box %1\n").arg(n));
            }
            d->result(port, n == 2 ? "not-ready" : "succeeded", n == 2 ? 3 : 0, n == 2 ? "port lost" : "");
        }));
    }
    bool all = false;
    QObject::connect(rig.display.get(), &MultiBoxDisplay::finishedAll, [&] { all = true; });
    for (auto& t : threads)
        t->start();
    for (auto& t : threads)
        ASSERT_TRUE(t->wait(30000));
    // Every call was posted to the display's thread: nothing ran on the
    // sessions' threads.
    EXPECT_TRUE(rig.out.text().isEmpty()) << rig.out.text().toStdString();
    EXPECT_TRUE(rig.err.text().isEmpty());
    EXPECT_FALSE(rig.display->allFinished());

    QEventLoop loop;
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    QObject::connect(rig.display.get(), &MultiBoxDisplay::finishedAll, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(all);
    EXPECT_EQ(rig.display->finish(false), 3);

    // Each box's lines whole and in the order its thread sent them.
    const QStringList out = rig.out.text().split(u'\n', Qt::SkipEmptyParts);
    const QStringList err = rig.err.text().split(u'\n', Qt::SkipEmptyParts);
    for (int n = 0; n < int(ports.size()); ++n) {
        const QString prefix = u'[' + ports[n] + QStringLiteral("] ");
        QStringList mine, expected;
        for (const QString& line : out)
            if (line.startsWith(prefix))
                mine << line.mid(prefix.size());
        expected << BoxType("QX110", "serial") << "Uploading file to box...";
        for (int i = 1; i <= Moves; ++i)
            expected << QStringLiteral("Uploading file to box...  %1%").arg(i * 100 / Moves);
        expected << (n == 2 ? QStringLiteral("result: flash not-ready: port lost") : QStringLiteral("result: flash succeeded"));
        EXPECT_EQ(mine, expected) << ports[n].toStdString();
        QStringList logs;
        for (const QString& line : err)
            if (line.startsWith(prefix))
                logs << line.mid(prefix.size());
        EXPECT_EQ(logs, (QStringList{QStringLiteral("log 50 log 100 of box %1").arg(n),
                                     QStringLiteral("log 150 log 200 of box %1").arg(n)}));
    }
    EXPECT_EQ(out.last(), "result: flash failed on 1 of 4 boxes: /dev/ttyUSB2");
}

} // namespace
