#include "common/AutoResetEvent.h"

#include "NetTestUtil.h"
#include "common/Clock.h"
#include "common/SysCallCount.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using zt::AutoResetEvent;
using zt::NowMs;

class Pipe {
public:
    Pipe() { ok_ = ::pipe(fds_) == 0; }
    ~Pipe()
    {
        if (ok_) {
            ::close(fds_[0]);
            ::close(fds_[1]);
        }
    }
    bool ok() const { return ok_; }
    int readEnd() const { return fds_[0]; }
    void put() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
    void take()
    {
        char c;
        ASSERT_EQ(::read(fds_[0], &c, 1), 1);
    }

private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

TEST(AutoResetEvent, SetWakesOnceThenResetsItself)
{
    AutoResetEvent event(QStringLiteral("QXHANDLE01"));
    ASSERT_TRUE(event.valid());
    EXPECT_EQ(event.name(), QStringLiteral("QXHANDLE01"));

    EXPECT_FALSE(event.wait(0)); // created not signalled
    ASSERT_TRUE(event.set());
    ASSERT_TRUE(event.set()); // two sets are still one signal
    EXPECT_TRUE(event.wait(1000));
    EXPECT_FALSE(event.wait(0));
}

TEST(AutoResetEvent, ResetTakesBackASet)
{
    AutoResetEvent event(QStringLiteral("e"));
    ASSERT_TRUE(event.set());
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

TEST(AutoResetEvent, WaitTimesOutWhenNothingHappens)
{
    AutoResetEvent event(QStringLiteral("e"));
    const auto start = NowMs();
    EXPECT_FALSE(event.wait(60));
    EXPECT_GE(NowMs() - start, 59);
}

TEST(AutoResetEvent, SetFromAnotherThreadEndsTheWaitEarly)
{
    AutoResetEvent event(QStringLiteral("e"));
    std::thread setter([&] {
        zt::SleepMs(50);
        event.set();
    });
    const auto start = NowMs();
    const bool woke = event.wait(30000);
    const auto elapsed = NowMs() - start;
    setter.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(elapsed, 15000);
}

TEST(AutoResetEvent, ReadableSourceSignalsAsLongAsItStaysReadable)
{
    AutoResetEvent event(QStringLiteral("e"));
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    event.addReadSource(pipe.readEnd());
    event.addReadSource(pipe.readEnd()); // once is enough

    EXPECT_FALSE(event.wait(0));
    pipe.put();
    EXPECT_TRUE(event.wait(1000));
    EXPECT_TRUE(event.wait(0)); // still readable: still signalled
    pipe.take();
    EXPECT_FALSE(event.wait(0));

    event.removeReadSource(pipe.readEnd());
    pipe.put();
    EXPECT_FALSE(event.wait(20));
}

TEST(AutoResetEvent, SourceBecomingReadableEndsTheWaitEarly)
{
    AutoResetEvent event(QStringLiteral("e"));
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    event.addReadSource(pipe.readEnd());
    std::thread writer([&] {
        zt::SleepMs(50);
        pipe.put();
    });
    const auto start = NowMs();
    const bool woke = event.wait(30000);
    const auto elapsed = NowMs() - start;
    writer.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(elapsed, 15000);
}

TEST(AutoResetEvent, WakeBySourceAlsoConsumesAPendingSet)
{
    AutoResetEvent event(QStringLiteral("e"));
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    event.addReadSource(pipe.readEnd());
    pipe.put();
    event.set();
    EXPECT_TRUE(event.wait(0));
    pipe.take();
    EXPECT_FALSE(event.wait(0));
}

// A wait tells which sources woke it, and it reads the event itself only
// when the event was set: a datagram's wake-up costs no read that finds
// nothing (counted by the system-call counters).
TEST(AutoResetEvent, WaitSaysWhichSourcesWokeItAndReadsTheEventOnlyWhenSet)
{
    AutoResetEvent event(QStringLiteral("e"));
    Pipe a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    event.addReadSource(a.readEnd());
    event.addReadSource(b.readEnd());
    const auto reads = [] { return zt::SysCallSnapshot()[zt::SysCall::EventRead]; };

    struct Step {
        const char* name;
        bool putA, putB, set;
        bool woke, readyA, readyB;
        std::uint64_t eventReads;
    };
    const Step steps[] = {
        {"nothing", false, false, false, false, false, false, 0},
        {"source a alone", true, false, false, true, true, false, 0},
        {"source b alone", false, true, false, true, false, true, 0},
        {"both sources", true, true, false, true, true, true, 0},
        {"the event alone", false, false, true, true, false, false, 1},
        {"the event and source a", true, false, true, true, true, false, 1},
    };
    for (const Step& s : steps) {
        if (s.putA)
            a.put();
        if (s.putB)
            b.put();
        if (s.set)
            event.set();
        const std::uint64_t before = reads();
        EXPECT_EQ(event.wait(0), s.woke) << s.name;
        EXPECT_EQ(reads() - before, s.eventReads) << s.name;
        EXPECT_EQ(event.sourceReady(a.readEnd()), s.readyA) << s.name;
        EXPECT_EQ(event.sourceReady(b.readEnd()), s.readyB) << s.name;
        EXPECT_EQ(event.readySources().size(), std::size_t(s.readyA) + std::size_t(s.readyB)) << s.name;
        if (s.putA)
            a.take();
        if (s.putB)
            b.take();
        EXPECT_FALSE(event.wait(0)) << s.name << ": consumed";
    }

    // A source removed is not reported any more, nor polled.
    event.removeReadSource(a.readEnd());
    a.put();
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.sourceReady(a.readEnd()));
}

TEST(AutoResetEvent, ClosedSourceDoesNotSignal)
{
    AutoResetEvent event(QStringLiteral("e"));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    ::close(fds[0]);
    event.addReadSource(fds[0]); // gone before the wait
    const auto start = NowMs();
    EXPECT_FALSE(event.wait(50));
    EXPECT_GE(NowMs() - start, 49);
    event.set();
    EXPECT_TRUE(event.wait(1000));
}

TEST(AutoResetEvent, WithoutEventfdWaitOnlySleeps)
{
    std::unique_ptr<AutoResetEvent> made;
    {
        zt::test::NoMoreDescriptors full; // no descriptor left for the eventfd
        ASSERT_TRUE(full.ok());
        made = std::make_unique<AutoResetEvent>(QStringLiteral("e"));
    }
    AutoResetEvent& event = *made;
    EXPECT_FALSE(event.valid());
    EXPECT_FALSE(event.set());
    const auto start = NowMs();
    EXPECT_FALSE(event.wait(50));
    EXPECT_GE(NowMs() - start, 49);
}

} // namespace
