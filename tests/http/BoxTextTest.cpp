// Bounded collection of what the box sends: the header answer, its lines
// and the end marker of the serial loop.
#include "http/BoxText.h"

#include <QList>
#include <gtest/gtest.h>

using namespace zt;

namespace {

using State = AnswerCollector::State;

TEST(AnswerCollector, AnswerInPiecesCompletesWithTheEmptyLine)
{
    AnswerCollector answer;
    EXPECT_EQ(answer.add("HTTP/1.1 200"), State::Incomplete);
    EXPECT_EQ(answer.add(" OK\r\n\r"), State::Incomplete);
    EXPECT_EQ(answer.add(QByteArray()), State::Incomplete);
    EXPECT_EQ(answer.add("\n"), State::Complete);
    EXPECT_TRUE(answer.accepted());
    EXPECT_EQ(answer.text(), QByteArray("HTTP/1.1 200 OK\r\n\r\n"));
    // Complete: later bytes are not taken.
    EXPECT_EQ(answer.add("more"), State::Complete);
    EXPECT_EQ(answer.text().size(), 19);
    EXPECT_TRUE(answer.remainder().isEmpty());
}

TEST(AnswerCollector, BytesBehindTheEmptyLineAreTheReportsStart)
{
    // A box that flashes at once (an empty image) may send its first report
    // lines in the same piece as its answer; the jobs hand them on.
    AnswerCollector answer;
    EXPECT_EQ(answer.add("HTTP/1.1 200 OK\r\n\r\n*** 999 flashing done\r\n--- 0"), State::Complete);
    EXPECT_TRUE(answer.accepted());
    EXPECT_EQ(answer.remainder(), QByteArray("*** 999 flashing done\r\n--- 0"));
    AnswerCollector open;
    open.add("HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(open.remainder().isEmpty());
}

TEST(AnswerCollector, AcceptedWhereverItSays200Ok)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.1 404 Not Found\r\nX-Note: 200 OK\r\n\r\n", true},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", false},
        {"HTTP/1.1 200 ok\r\n\r\n", false},
        {"\r\n\r\n", false},
        // Behind the empty line the answer is over.
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n*** 200 OK\r\n", false},
    };
    for (const Case& c : cases) {
        AnswerCollector answer;
        EXPECT_EQ(answer.add(c.text), State::Complete) << c.text;
        EXPECT_EQ(answer.accepted(), c.accepted) << c.text;
    }
}

TEST(AnswerCollector, AnAnswerThatNeverEndsIsTooLargeAndStaysBounded)
{
    AnswerCollector answer;
    answer.add("HTTP/1.1 200 OK\r\n");
    State state = State::Incomplete;
    for (int i = 0; i < 1000 && state == State::Incomplete; ++i)
        state = answer.add("X-Pad: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n");
    EXPECT_EQ(state, State::TooLarge);
    EXPECT_EQ(answer.text().size(), AnswerCollector::MaxAnswer);
    EXPECT_EQ(answer.add("\r\n\r\n"), State::TooLarge);
    EXPECT_EQ(answer.text().size(), AnswerCollector::MaxAnswer);
    answer.clear();
    EXPECT_EQ(answer.add("HTTP/1.1 200 OK\r\n\r\n"), State::Complete);
}

// The empty line ending exactly at the bound is still an answer.
TEST(AnswerCollector, EmptyLineRightAtTheBound)
{
    AnswerCollector answer;
    QByteArray text = "HTTP/1.1 200 OK\r\n";
    text += QByteArray(AnswerCollector::MaxAnswer - text.size() - 4, 'x');
    text += "\r\n\r\n";
    ASSERT_EQ(text.size(), AnswerCollector::MaxAnswer);
    EXPECT_EQ(answer.add(text), State::Complete);
    AnswerCollector longer;
    EXPECT_EQ(longer.add(QByteArray(1, 'y') + text), State::TooLarge);
}

QList<QByteArray> Lines(LineSplitter& splitter, const QByteArray& data)
{
    QList<QByteArray> out;
    int pos = 0;
    QByteArray line;
    while (splitter.next(data, &pos, &line))
        out.append(line);
    EXPECT_EQ(pos, data.size());
    return out;
}

TEST(LineSplitter, LinesEndAtLfAndKeepTheirCr)
{
    LineSplitter s;
    EXPECT_EQ(Lines(s, "+++ erasing flash\r\n--- 009 pro"), (QList<QByteArray>{"+++ erasing flash\r"}));
    EXPECT_EQ(s.current(), QByteArray("--- 009 pro"));
    EXPECT_EQ(Lines(s, "gress: 1a2b\r"), QList<QByteArray>{});
    EXPECT_EQ(Lines(s, "\n\n*** 999\r\ntail"), (QList<QByteArray>{"--- 009 progress: 1a2b\r", "", "*** 999\r"}));
    EXPECT_EQ(s.current(), QByteArray("tail"));
}

// The caller may stop after any line: the rest of the piece is not taken.
TEST(LineSplitter, StopsBehindEachLine)
{
    LineSplitter s;
    const QByteArray data = "one\ntwo\nthree";
    int pos = 0;
    QByteArray line;
    ASSERT_TRUE(s.next(data, &pos, &line));
    EXPECT_EQ(line, "one");
    EXPECT_EQ(pos, 4);
    ASSERT_TRUE(s.next(data, &pos, &line));
    EXPECT_EQ(line, "two");
    EXPECT_FALSE(s.next(data, &pos, &line));
    EXPECT_EQ(s.current(), "three");
}

TEST(LineSplitter, ALineThatNeverEndsStaysBounded)
{
    LineSplitter s;
    const QByteArray start = "--- 009 progress: ";
    Lines(s, start);
    const QByteArray digits(1000, 'f');
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(Lines(s, digits).isEmpty());
    EXPECT_EQ(s.current().size(), LineSplitter::MaxLine);
    EXPECT_TRUE(s.current().startsWith(start));
    EXPECT_TRUE(s.overlong());
    // Its end arrives at last: the kept start is the line, the next is whole.
    const QList<QByteArray> lines = Lines(s, "ff\r\n+++ next\r\n");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].size(), LineSplitter::MaxLine);
    EXPECT_EQ(lines[1], QByteArray("+++ next\r"));
    EXPECT_FALSE(s.overlong());
}

// Overlong is a line that went past the limit, not one that reached it.
TEST(LineSplitter, OverlongOnlyPastTheLimit)
{
    const struct {
        int length;
        bool overlong;
    } cases[] = {{0, false}, {LineSplitter::MaxLine - 1, false}, {LineSplitter::MaxLine, false},
                 {LineSplitter::MaxLine + 1, true}, {3 * LineSplitter::MaxLine, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        LineSplitter s;
        // In two pieces, the second one crossing the limit.
        Lines(s, QByteArray(c.length / 2, 'a'));
        Lines(s, QByteArray(c.length - c.length / 2, 'a'));
        EXPECT_EQ(s.overlong(), c.overlong);
        s.clear();
        EXPECT_FALSE(s.overlong());
    }
}

// A failure's text carries one line of the box's answer, at most MaxDetail
// characters; the answer's bytes are Latin-1.
TEST(AnswerDetail, OneShortLine)
{
    const QByteArray junk(4096, 'J');
    const struct {
        const char* what;
        QByteArray answer;
        QString detail;
    } cases[] = {
        {"status line", "HTTP/1.1 403 Forbidden\r\nServer: box\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"no line end", "HTTP/1.1 500", "HTTP/1.1 500"},
        {"empty", "", ""},
        {"just CR LF", "\r\n\r\n", ""},
        {"4 KB of junk", junk, QString(MaxDetail - 3, u'J') + "..."},
        {"exactly the limit", QByteArray(MaxDetail, 'x') + "\r\nmore", QString(MaxDetail, u'x')},
        {"controls inside", QByteArray("bad\rthing\x1b[2J\n"), "bad thing [2J"},
        {"Latin-1", QByteArray("caf\xe9\n"), QString::fromUtf8("caf\u00e9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString detail = AnswerDetail(c.answer);
        EXPECT_EQ(detail, c.detail);
        EXPECT_LE(detail.size(), MaxDetail);
        EXPECT_FALSE(detail.contains(u'\n') || detail.contains(u'\r'));
    }
}

TEST(MarkerWatch, FindsTheMarkerSplitAnywhere)
{
    const QByteArray marker = "entering serial loop...\r";
    const QByteArray stream = "*** 999 done\r\n" + marker + "\n";
    for (int cut = 0; cut <= stream.size(); ++cut) {
        MarkerWatch watch(marker);
        const bool first = watch.add(stream.left(cut));
        const bool second = watch.add(stream.mid(cut));
        EXPECT_TRUE(second) << cut;
        EXPECT_EQ(first, cut >= 14 + marker.size()) << cut;
    }
}

TEST(MarkerWatch, ByteByByteAndAfterNoise)
{
    const QByteArray marker = "entering serial loop...\r";
    MarkerWatch watch(marker);
    for (int i = 0; i < 100000; ++i)
        ASSERT_FALSE(watch.add("entering serial loop..."));  // without its CR
    const QByteArray stream = "\r";
    EXPECT_TRUE(watch.add(stream));
    watch.clear();
    EXPECT_FALSE(watch.seen());
    bool seen = false;
    for (const char c : marker)
        seen = watch.add(QByteArray(1, c));
    EXPECT_TRUE(seen);
    MarkerWatch other(marker);
    EXPECT_FALSE(other.add("entering serial loop...\n"));  // LF is not the CR
}

} // namespace
