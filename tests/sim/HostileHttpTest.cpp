// The second stage's hostile switches over the serial line: answers and
// lines that never end, hostile progress values, no report, a split answer,
// a power failure in the body, and an image that is only checksummed.
#include "BoxSimProcess.h"
#include "SimBoxes.h"
#include "SimClient.h"
#include "TcpClient.h"
#include "TestSupport.h"
#include "sim/EventLog.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

using namespace simtest;

namespace {

// Reads the pseudo-terminal for ms, returning what came.
std::string ReadFor(PtyClient& pty, int ms)
{
    // Reads for the whole time even if text comes early, so an empty result means that the line
    // was silent for that long.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        pty.pull(5);
    std::string got;
    // The swap also empties the client's buffer, so text is returned once and the next call starts
    // with what comes after it.
    got.swap(pty.unread());
    return got;
}

// Sends the request's header without its body, for tests in which the box's answer has to be seen
// before any body follows.
void SendHeader(SecondStage& box, std::size_t length, std::uint32_t crc)
{
    box.pty.write(PutHeader(length, crc));
}

} // namespace

TEST(BoxSimHttpHostile, EndlessHeaderOnTheSerialLineUntilAPowerCycle)
{
    SecondStage box;
    std::string why;
    // The switches are given at boot, so each test starts a box of its own.
    ASSERT_TRUE(box.boot({QStringLiteral("--http-endless-header"), QStringLiteral("--endless-rate"),
                          QStringLiteral("40000")},
                         &why))
        << why;
    const std::string body = Body(3000);
    SendHeader(box, body.size(), Bzip2Crc(body));
    // waitFor takes the text up to and including the match out of the buffer. What is gathered
    // below therefore starts with the first line after the status line.
    ASSERT_TRUE(box.pty.waitFor("HTTP/1.1 200 OK\r\n", 5000));
    std::string header;
    QDeadlineTimer deadline(10000);
    // The deadline ends the loop if the lines stop coming; the size check after it then fails
    // instead of the test hanging.
    while (header.size() < 40000 && !deadline.hasExpired())
        header += ReadFor(box.pty, 100);
    EXPECT_GE(header.size(), 40000u) << "header lines keep coming";
    EXPECT_EQ(header.find("\r\n\r\n"), std::string::npos) << "without the empty line";
    EXPECT_EQ(box.sim->eventsNamed(QStringLiteral("http-answer")).size(), 1);

    // The tool sends nothing that would end the header, so cutting the power is the way out here.
    box.sim->powerCycle();
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("endless-stopped"), 3000));
    std::string after;
    ASSERT_TRUE(box.pty.waitFor(Qx230Banner, 5000, &after)) << "boots again";
    // The first read throws away the rest of the boot text. The second must then find a silent
    // line, which shows that the endless header didn't survive the restart.
    ReadFor(box.pty, 300);
    EXPECT_TRUE(ReadFor(box.pty, 300).empty()) << "and the header lines are over";
}

TEST(BoxSimHttpHostile, EndlessLineWhileFlashing)
{
    SecondStage box;
    std::string why;
    ASSERT_TRUE(box.boot({QStringLiteral("--http-endless-line"), QStringLiteral("--endless-rate"),
                          QStringLiteral("40000")},
                         &why))
        << why;
    const std::string body = Body(3000);
    box.put(body, Bzip2Crc(body));
    // The match is taken out of the buffer, so the endless line starts at position 0 of what is
    // read next.
    ASSERT_TRUE(box.pty.waitFor("+++ writing image\r\n", 5000));
    std::string line;
    QDeadlineTimer deadline(10000);
    while (line.size() < 30000 && !deadline.hasExpired())
        line += ReadFor(box.pty, 100);
    EXPECT_EQ(line.rfind("--- 009 progress: 0123456789abcdef", 0), 0u) << line.substr(0, 60);
    EXPECT_GE(line.size(), 30000u);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "the line never ends";
    QString event;
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("fault"), 1000, &event));
    EXPECT_EQ(Field(event, "kind"), QStringLiteral("http-endless-line"));
    // The line comes in the middle of flashing, so the box must not have logged the end of the
    // request yet.
    EXPECT_EQ(box.sim->eventCount(QStringLiteral("http-done")), 0);
}

TEST(BoxSimHttpHostile, ProgressValuesInTheReport)
{
    struct Case {
        const char* mode;
        const char* expect; // a text that shows in some progress line
    } cases[] = {
        {"negative", "--- 009 progress: -0000"},
        {"past-max", "--- 009 progress: 00000bb9 / 00000bb8"},
        {"garbage", "--- 009 progress: zz1x / 00000bb8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SecondStage box;
        std::string why;
        ASSERT_TRUE(box.boot({QStringLiteral("--progress-values"), QString::fromLatin1(c.mode)}, &why)) << why;
        const std::string body = Body(3000);
        box.put(body, Bzip2Crc(body));
        std::string lines;
        // Everything up to the return to the serial loop is collected, so the progress lines and
        // the closing report can be checked in one text.
        ASSERT_TRUE(box.pty.waitFor("entering serial loop...\r\n", 10000, &lines));
        EXPECT_NE(lines.find(c.expect), std::string::npos) << boxsim::Printable(lines, 2000);
        EXPECT_EQ(lines.find("--- 009 progress: 00000000 / 00000bb8\r\n"), std::string::npos) << "no true value";
        EXPECT_NE(lines.find("*** 999"), std::string::npos) << "the flashing still succeeds";
    }
}

TEST(BoxSimHttpHostile, NoReportAndASplitAnswer)
{
    SecondStage silent;
    std::string why;
    ASSERT_TRUE(silent.boot({QStringLiteral("--http-no-report")}, &why)) << why;
    const std::string body = Body(2000);
    silent.put(body, Bzip2Crc(body));
    std::string lines;
    // Takes the answer with its empty line out of the buffer. lines then holds all that follows,
    // and an exact comparison proves that no report came in between.
    ASSERT_TRUE(silent.pty.waitFor("HTTP/1.1 200 OK\r\n\r\n", 5000));
    ASSERT_TRUE(silent.pty.waitFor("entering serial loop...\r\n", 5000, &lines));
    EXPECT_EQ(lines, "entering serial loop...\r\n") << "no line between the body and the serial loop";
    QString done;
    ASSERT_TRUE(silent.sim->waitForEvent(QStringLiteral("http-done"), 2000, &done));
    // Without a report the log is where the outcome shows: the request ended with no result and no
    // image was written.
    EXPECT_EQ(Field(done, "result"), QStringLiteral("none"));
    EXPECT_EQ(silent.sim->eventCount(QStringLiteral("flash-written")), 0);

    SecondStage split;
    ASSERT_TRUE(split.boot({QStringLiteral("--http-split-answer")}, &why)) << why;
    // The body is held back until the whole answer has come, as a tool that waits for the empty
    // line would do.
    SendHeader(split, body.size(), Bzip2Crc(body));
    ASSERT_TRUE(split.pty.waitFor("HTTP/1.1 200", 5000));
    QElapsedTimer sinceStatus;
    sinceStatus.start();
    std::string rest;
    ASSERT_TRUE(split.pty.waitFor("\r\n\r\n", 5000, &rest));
    EXPECT_EQ(rest, " OK\r\n\r\n");
    // With pauses of 100 ms, a single one would fall short of 150. Two nominally take 200, which
    // leaves some room for the first piece being noticed late.
    EXPECT_GE(sinceStatus.elapsed(), 150) << "the blank line comes in pieces, 100 ms apart";
    // 2000 bytes go out as three pieces of 512 and one of 464; substr cuts the last one short.
    for (std::size_t at = 0; at < body.size(); at += 512)
        split.pty.write(body.substr(at, 512));
    EXPECT_TRUE(split.pty.waitFor("*** 999", 10000));
}

TEST(BoxSimHttpHostile, PowerFailsAfterBodyBytes)
{
    SecondStage box;
    std::string why;
    ASSERT_TRUE(box.boot({QStringLiteral("--power-cycle-after-bytes"), QStringLiteral("2000")}, &why)) << why;
    const std::string body = Body(5000);
    box.put(body, Bzip2Crc(body));
    QString line;
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("powered-off"), 5000, &line));
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("fault"), 1000, &line));
    EXPECT_EQ(Field(line, "trigger"), QStringLiteral("bytes"));
    // The fault is logged at exactly the number given, although the body is longer and is sent
    // without regard to it.
    EXPECT_EQ(Field(line, "at"), QStringLiteral("2000"));
    std::string text;
    ASSERT_TRUE(box.pty.waitFor(Qx230Banner, 5000, &text));
    // text holds everything from the request to the next boot banner, so a report sent before the
    // power went would be in it.
    EXPECT_EQ(text.find("*** "), std::string::npos) << "no report";
    EXPECT_EQ(box.sim->eventCount(QStringLiteral("http-body")), 0);
    EXPECT_FALSE(QFile::exists(box.sim->flashFile())) << "nothing kept";
    // The partial file is checked too, since an interrupted image could otherwise be left under
    // that name.
    EXPECT_FALSE(QFile::exists(box.sim->flashFile() + QStringLiteral(".part")));
}

TEST(BoxSimHttpHostile, ChecksumOnlyKeepsNoFile)
{
    SecondStage box;
    std::string why;
    ASSERT_TRUE(box.boot({QStringLiteral("--http-keep"), QStringLiteral("checksum")}, &why)) << why;
    const std::string body = Body(4000);
    box.put(body, Bzip2Crc(body));
    ASSERT_TRUE(box.pty.waitFor("*** 999 flashing done, 4000 bytes written", 10000));
    QString line;
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("flash-written"), 2000, &line));
    EXPECT_EQ(Field(line, "bytes"), QStringLiteral("4000"));
    // With no file to compare, the logged checksum and byte count are the evidence that the whole
    // body arrived unchanged.
    EXPECT_EQ(Field(line, "crc"), QString::number(Bzip2Crc(body)));
    EXPECT_EQ(Field(line, "keep"), QStringLiteral("checksum"));
    EXPECT_EQ(Field(line, "file"), QStringLiteral("-"));
    EXPECT_FALSE(QFile::exists(box.sim->flashFile()));
    EXPECT_FALSE(QFile::exists(box.sim->flashFile() + QStringLiteral(".part")));
}
