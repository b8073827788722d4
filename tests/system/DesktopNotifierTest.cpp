// DesktopNotifier against the stand-in notification service on a bus of
// the test's own, and where there is no service or no bus.
#include "LogCapture.h"
#include "PrivateBus.h"
#include "TestSupport.h"

#include "window/DesktopNotifier.h"
#include "common/DebugLog.h"

#include <gtest/gtest.h>

#include <memory>

using zt::DesktopNotifier;
using zt::test::FakeNotifications;
using zt::test::LogCapture;
using zt::test::PrivateBus;

namespace {

constexpr int kLoadedMachineMs = 20000;
const char* const kBusVariable = "DBUS_SESSION_BUS_ADDRESS";

class DesktopNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        saved_ = qgetenv(kBusVariable);
        qputenv(kBusVariable, bus.address().toUtf8());
        DesktopNotifier::ForgetLoggedFailure();
    }
    void TearDown() override { qputenv(kBusVariable, saved_); }

    bool Answered(const DesktopNotifier& notifier)
    {
        return zt::test::WaitUntil([&] { return notifier.Pending() == 0; }, kLoadedMachineMs);
    }

    PrivateBus bus;
    QByteArray saved_;
};

TEST_F(DesktopNotifierTest, TheServiceGetsSummaryBodyAndUrgency)
{
    FakeNotifications service(bus.address());
    ASSERT_TRUE(service.started()) << service.error().toStdString();
    LogCapture log(4);
    DesktopNotifier notifier(kLoadedMachineMs);

    notifier.Notify(QStringLiteral("Zentaro: flash finished"), QStringLiteral("Box was flashed successfully"));
    notifier.Notify(QStringLiteral("Zentaro: backup failed"), QStringLiteral("line one\nline two"), true);
    EXPECT_EQ(notifier.Pending(), 2);
    ASSERT_TRUE(Answered(notifier));
    // Each has a connection of its own: they may come in either order.
    QStringList got;
    for (int i = 0; i < 2; ++i)
        got << service.take(QStringLiteral("NOTIFY"), kLoadedMachineMs).section(u' ', 2);
    got.sort();
    EXPECT_EQ(got.join(u'|').toStdString(),
              "app=Zentaro summary=Zentaro: backup failed body=line one\\nline two entry=zentaro urgency=2 timeout=-1|"
              "app=Zentaro summary=Zentaro: flash finished body=Box was flashed successfully entry=zentaro urgency=1 "
              "timeout=-1");
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'|').toStdString();
}

// No service on the bus, no bus where the address points, no address at
// all: nothing is shown and nothing is in the way; the first failure is
// logged once, at level 1.
TEST_F(DesktopNotifierTest, WithoutServiceOrBusNothingIsShownAndItIsLoggedOnce)
{
    struct Case {
        const char* what;
        QString address;
        const char* logged;
    };
    const Case cases[] = {
        {"no service", bus.address(), "No desktop notification: no notification service runs"},
        {"no bus", bus.deadAddress(), "No desktop notification: no session bus at"},
        {"no address", QString(), "No desktop notification: no session bus"},
    };
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qputenv(kBusVariable, c.address.toUtf8());
        DesktopNotifier::ForgetLoggedFailure();
        LogCapture log(1);
        DesktopNotifier notifier(kLoadedMachineMs);
        notifier.Notify(QStringLiteral("Zentaro: flash finished"), QString());
        notifier.Notify(QStringLiteral("Zentaro: flash finished"), QString());
        ASSERT_TRUE(Answered(notifier));
        ASSERT_EQ(log.lines.size(), 1) << log.lines.join(u'|').toStdString();
        EXPECT_TRUE(log.lines.front().startsWith(QString::fromLatin1(c.logged))) << log.lines.front().toStdString();
    }
    if (!runtime.isEmpty())
        qputenv("XDG_RUNTIME_DIR", runtime);
}

} // namespace
