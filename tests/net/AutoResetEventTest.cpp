#include "common/AutoResetEvent.h"

#include "NetTestUtil.h"
#include "common/Clock.h"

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
