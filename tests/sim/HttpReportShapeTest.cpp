// The shape of the second stage's answers over the serial line, for the
// tool's tests of split and combined pieces: the request as it came in the
// request event, an extra report line, a late report, and the serial loop
// line in pieces or together with the last report line.
#include "BoxSimProcess.h"
#include "SimBoxes.h"
#include "SimClient.h"
#include "TcpClient.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace simtest;

namespace {

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 15];
    }
    return text;
}

// Reads the pseudo-terminal for ms, returning what came.
std::string ReadFor(PtyClient& pty, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        pty.pull(5);
    std::string got;
    got.swap(pty.unread());
    return got;
}

} // namespace

TEST(BoxSimHttpShape, RequestEventCarriesTheHeaderBytesAsTheyCame)
{
    SecondStage box;
    std::string why;
    ASSERT_TRUE(box.boot({}, &why)) << why;
    box.pty.write("\nPUT /FAKE HTTP/1.1\r\n\n");
    ASSERT_TRUE(box.pty.waitFor("entering serial loop...\r\n", 5000));
    const std::string body = Body(700);
    box.put(body, Bzip2Crc(body));
    ASSERT_TRUE(box.pty.waitFor("entering serial loop...\r\n", 10000));
    const QStringList requests = box.sim->eventsNamed(QStringLiteral("http-request"));
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(Field(requests[0], "raw").toStdString(), Hex("\nPUT /FAKE HTTP/1.1\r\n\n"));
    EXPECT_EQ(Field(requests[1], "raw").toStdString(), Hex(PutHeader(700, Bzip2Crc(body))))
        << "the body's first bytes are not part of it";
}

TEST(BoxSimHttpShape, ExtraLineBehindTheFirstAndALateReport)
{
    SecondStage box;
    std::string why;
    ASSERT_TRUE(box.boot({QStringLiteral("--http-extra-line"), QStringLiteral("--- 009 progress: 10 / 20 *** 999"),
                          QStringLiteral("--http-report-delay"), QStringLiteral("400")},
                         &why))
        << why;
    const std::string body = Body(3000);
    box.put(body, Bzip2Crc(body));
    ASSERT_TRUE(box.pty.waitFor("HTTP/1.1 200 OK\r\n\r\n", 5000));
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("http-body"), 5000));
    QElapsedTimer sinceBody;
    sinceBody.start();
    ASSERT_TRUE(box.pty.waitFor("*** 010", 5000));
    EXPECT_GE(sinceBody.elapsed(), 300) << "the report waits";
    std::string lines;
    ASSERT_TRUE(box.pty.waitFor("entering serial loop...\r\n", 10000, &lines));
    EXPECT_EQ(lines.find(" image received"), 0u) << lines;
    EXPECT_NE(lines.find(" ok\r\n--- 009 progress: 10 / 20 *** 999\r\n+++ erasing flash\r\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("*** 999 flashing done"), std::string::npos);
}

TEST(BoxSimHttpShape, SerialLoopLineSplitOrWithTheLastLine)
{
    SecondStage split;
    std::string why;
    ASSERT_TRUE(split.boot({QStringLiteral("--http-loop-line"), QStringLiteral("split")}, &why)) << why;
    const std::string body = Body(1000);
    split.put(body, Bzip2Crc(body));
    ASSERT_TRUE(split.pty.waitFor("*** 999 flashing done, 1000 bytes written\r\n", 10000));
    std::string first = ReadFor(split.pty, 100);
    EXPECT_EQ(first, "entering ser");
    EXPECT_EQ(ReadFor(split.pty, 300), "ial loop...\r\n");

    SecondStage together;
    ASSERT_TRUE(together.boot({QStringLiteral("--http-loop-line"), QStringLiteral("with-last"),
                               QStringLiteral("--http-flash-ms"), QStringLiteral("2000")},
                              &why))
        << why;
    together.put(body, Bzip2Crc(body));
    ASSERT_TRUE(together.pty.waitFor("+++ verifying image\r\n", 10000));
    // The last line is held back (the report's pause is long) and then
    // comes in one piece with the loop line.
    std::string rest;
    QDeadlineTimer deadline(5000);
    while (rest.empty() && !deadline.hasExpired())
        rest = ReadFor(together.pty, 20);
    EXPECT_EQ(rest, "*** 999 flashing done, 1000 bytes written\r\nentering serial loop...\r\n");
    QString fault;
    ASSERT_TRUE(together.sim->waitForEvent(QStringLiteral("fault"), 1000, &fault));
    EXPECT_EQ(Field(fault, "mode"), QStringLiteral("with-last"));
}
