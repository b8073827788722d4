// Line errors come from the driver's running counters; a fake counter
// source stands in for a real UART here.
#include "PtyPair.h"
#include "TestSupport.h"

#include "serial/ComPort.h"

#include <gtest/gtest.h>

#include <vector>

using zt::ComPort;
using zt::test::PtyPair;
using zt::test::PumpFor;
using zt::test::WaitUntil;

namespace {

// Arguments run in the order frame, overrun, parity, break, buffer overrun, so Counts(0, 2, 0, 0,
// 0) stands for two overruns.
ComPort::LineCounters Counts(std::uint32_t frame, std::uint32_t overrun, std::uint32_t parity,
                             std::uint32_t brk, std::uint32_t bufOverrun)
{
    ComPort::LineCounters c;
    c.frame = frame;
    c.overrun = overrun;
    c.parity = parity;
    c.brk = brk;
    c.bufOverrun = bufOverrun;
    return c;
}

// Adds to the totals instead of replacing them, since the port is expected to report the growth
// since its last look, not the totals themselves.
void Add(ComPort::LineCounters& to, const ComPort::LineCounters& d)
{
    to.frame += d.frame;
    to.overrun += d.overrun;
    to.parity += d.parity;
    to.brk += d.brk;
    to.bufOverrun += d.bufOverrun;
}

class ComPortLineErrors : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        port.Port = pty.slavePath();
        // Installed before any test opens the port, so the baseline taken by Open comes from here
        // too. The lambda reads the fixture's counters afresh at each call; a test makes an error
        // happen just by raising a count.
        port.SetLineCounterSource([this](int fd, ComPort::LineCounters& out) {
            EXPECT_EQ(fd, port.Handle());
            // False stands for a driver that keeps no counts; the output is then left as it was.
            if (!supported)
                return false;
            out = counters;
            return true;
        });
        QObject::connect(&port, &ComPort::Error, &port, [this](int e) { signalled.push_back(e); });
    }

    PtyPair pty;
    ComPort port;
    ComPort::LineCounters counters;
    bool supported = true;
    std::vector<int> signalled;
};

TEST_F(ComPortLineErrors, NewCountsMapToErrorKinds)
{
    counters = Counts(3, 1, 4, 1, 5);  // counted before this open: not new
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(port.LineErrors(), 0);

    struct Row {
        const char* what;
        ComPort::LineCounters delta;
        int errors;
    };
    const Row rows[] = {
        {"nothing", Counts(0, 0, 0, 0, 0), 0},
        {"framing", Counts(1, 0, 0, 0, 0), ComPort::ceFrame},
        {"overrun", Counts(0, 2, 0, 0, 0), ComPort::ceOverrun},
        {"parity", Counts(0, 0, 1, 0, 0), ComPort::ceRxParity},
        {"break", Counts(0, 0, 0, 1, 0), ComPort::ceBreak},
        {"buffer overrun", Counts(0, 0, 0, 0, 7), ComPort::ceRxOver},
        {"framing and parity", Counts(1, 0, 1, 0, 0), ComPort::ceFrame | ComPort::ceRxParity},
        {"all", Counts(1, 1, 1, 1, 1),
         ComPort::ceFrame | ComPort::ceOverrun | ComPort::ceRxParity | ComPort::ceBreak | ComPort::ceRxOver},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        signalled.clear();
        // Counts pile up from row to row. Frame starts at 3 and the framing row makes it 4; the
        // overrun row leaves it at 4 and lifts overrun from 1 to 3, so only ceOverrun may come
        // back.
        Add(counters, row.delta);
        EXPECT_EQ(port.LineErrors(), row.errors);
        EXPECT_EQ(port.LineErrors(), 0);  // read and cleared
        // Kinds that rise together arrive as one signal carrying the combined mask, and the
        // second, empty reading must not signal at all.
        if (row.errors)
            EXPECT_EQ(signalled, std::vector<int>{row.errors});
        else
            EXPECT_TRUE(signalled.empty());
    }
}

TEST_F(ComPortLineErrors, CountsThatGoDownOnlyMoveTheBaseline)
{
    counters = Counts(10, 10, 10, 10, 10);
    ASSERT_TRUE(port.Open());
    counters = Counts(0, 0, 0, 0, 0);  // driver reset its counts
    EXPECT_EQ(port.LineErrors(), 0);
    // The reading above moved the baseline from 10 down to 0, so a count of 1 is one new error.
    // Against the old baseline it would stay hidden until the count passed 10.
    counters.frame = 1;
    EXPECT_EQ(port.LineErrors(), int(ComPort::ceFrame));
}

TEST_F(ComPortLineErrors, NoCountersMeansNoErrors)
{
    supported = false;
    ASSERT_TRUE(port.Open());
    counters = Counts(5, 5, 5, 5, 5);
    EXPECT_EQ(port.LineErrors(), 0);
    // A byte gives the port a reason to look at the line, yet a wait that asks for errors alone
    // must still run out its 50 ms.
    ASSERT_TRUE(pty.send("x"));
    EXPECT_EQ(port.WaitForEvent(ComPort::evError, 50), 0);
    EXPECT_TRUE(signalled.empty());
}

TEST_F(ComPortLineErrors, ReceivedBytesBringNewErrorsAsASignal)
{
    QByteArray rx;
    // Taking the bytes out matters: unread ones would be announced again and again.
    QObject::connect(&port, &ComPort::RxChar, &port, [&](int count) {
        std::uint8_t buf[64];
        const int got = port.Read(buf, std::min(count, int(sizeof buf)));
        if (got > 0)
            rx.append(reinterpret_cast<const char*>(buf), got);
    });
    ASSERT_TRUE(port.Open());
    // Raised before the byte is sent, so the new count is already there when the byte wakes the
    // port.
    counters.brk += 1;  // a break: the byte reads as NUL
    ASSERT_TRUE(pty.send(QByteArray(1, '\0')));
    EXPECT_TRUE(WaitUntil([&] { return !signalled.empty() && rx.size() == 1; }, 5000));
    EXPECT_EQ(signalled, std::vector<int>{ComPort::ceBreak});
    EXPECT_EQ(rx, QByteArray(1, '\0'));
    // Signalling an error does not use it up; it stays pending until LineErrors collects it.
    EXPECT_EQ(port.LineErrors(), int(ComPort::ceBreak));  // also collected
    PumpFor(50);
    EXPECT_EQ(signalled.size(), 1u);
}

TEST_F(ComPortLineErrors, WaitForEventSeesErrorsWithSignalsOff)
{
    port.SetEvents(0);
    ASSERT_TRUE(port.Open());
    counters.overrun += 1;
    // No byte is ever sent here, so the wait has to notice the changed count by itself.
    EXPECT_EQ(port.WaitForEvent(ComPort::evRxChar | ComPort::evError, 2000), int(ComPort::evError));
    EXPECT_EQ(port.WaitForEvent(ComPort::evRxChar, 30), 0);  // not asked for
    EXPECT_EQ(port.LineErrors(), int(ComPort::ceOverrun));
    EXPECT_EQ(port.WaitForEvent(ComPort::evRxChar | ComPort::evError, 30), 0);
    EXPECT_TRUE(signalled.empty());
}

TEST(ComPortDriverCounters, APtyHasNoLineErrors)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ComPort port;
    port.Port = pty.slavePath();
    port.SetEvents(0);
    ASSERT_TRUE(port.Open());
    // The length is given because the text starts with a NUL. With no fake source installed, the
    // answer comes from the port's own way of reading counters, and even 0xFF, XON and XOFF must
    // not look like errors.
    ASSERT_TRUE(pty.send(QByteArray("\0\xff\x11\x13", 4)));
    EXPECT_EQ(port.WaitForEvent(ComPort::evRxChar | ComPort::evError, 2000), int(ComPort::evRxChar));
    EXPECT_EQ(port.LineErrors(), 0);
}

} // namespace
