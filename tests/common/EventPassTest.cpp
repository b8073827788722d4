// One pass of the event loop says whether it found anything: a job that lets
// events run ten times in a row stops after a pass that found nothing.
#include "common/EventPass.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

void Drain()
{
    for (int i = 0; i < 100 && zt::RunPendingEventsOnce(); ++i) {
    }
}

TEST(EventPass, FindsPostedEventsTimersAndReadyDescriptorsAndNothingWhenIdle)
{
    Drain();
    EXPECT_FALSE(zt::RunPendingEventsOnce());

    bool posted = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { posted = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(zt::RunPendingEventsOnce());
    EXPECT_TRUE(posted);

    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    for (int i = 0; i < 10 && !fired; ++i)
        zt::RunPendingEventsOnce();
    EXPECT_TRUE(fired);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int reads = 0;
    {
        QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            char c;
            if (::read(fds[0], &c, 1) == 1)
                ++reads;
        });
        Drain();
        EXPECT_FALSE(zt::RunPendingEventsOnce());
        ASSERT_EQ(::write(fds[1], "x", 1), 1);
        bool found = false;
        for (int i = 0; i < 10 && reads == 0; ++i)
            found = zt::RunPendingEventsOnce() || found;
        EXPECT_TRUE(found);
        EXPECT_EQ(reads, 1);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    Drain();
    EXPECT_FALSE(zt::RunPendingEventsOnce());
}

} // namespace
