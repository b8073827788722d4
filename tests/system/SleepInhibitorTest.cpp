// SleepInhibitor against the stand-in logind on a bus of the test's own.
#include "PrivateBus.h"

#include "app/SleepInhibitor.h"
#include "common/DebugLog.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using zt::SleepInhibitor;
using zt::test::FakeLogind;
using zt::test::PrivateBus;

namespace {

// The stand-in answers at once; a machine busy with the rest of the suite
// may still take a while.
constexpr int kLoadedMachineMs = 20000;

const char* const kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

// Everything logged while it lives, at the given verbosity.
class LogCapture {
public:
    explicit LogCapture(int level) : level_(level)
    {
        zt::SetDebugLogSink([this](const QString& text) { lines << text; });
    }
    ~LogCapture() { zt::SetDebugLogSink({}); }
    QStringList lines;

private:
    zt::DebugLevelHold level_;
};

class SleepInhibitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        qputenv(kBusVariable, bus.address().toUtf8());
        SleepInhibitor::ForgetLoggedFailure();
    }
    void TearDown() override { qunsetenv(kBusVariable); }

    // The stand-in, started and registered, with `options`.
    std::unique_ptr<FakeLogind> startLogind(const QStringList& options = {})
    {
        auto logind = std::make_unique<FakeLogind>(bus.address(), options);
        if (!logind->started()) {
            ADD_FAILURE() << logind->error().toStdString();
            return nullptr;
        }
        return logind;
    }

    PrivateBus bus;
};

std::string Str(const QString& s)
{
    return s.toStdString();
}

TEST_F(SleepInhibitorTest, AcquireHoldsLogindsLockUntilRelease)
{
    auto logind = startLogind();
    ASSERT_TRUE(logind);
    LogCapture log(4);
    SleepInhibitor inhibitor(kLoadedMachineMs);

    ASSERT_TRUE(inhibitor.Acquire(QStringLiteral("Flashing the box")));
    EXPECT_TRUE(inhibitor.Held());
    EXPECT_EQ(Str(logind->take(QStringLiteral("INHIBIT"))),
              "INHIBIT n=1 what=sleep:idle who=Zentaro why=Flashing the box mode=block");
    EXPECT_EQ(Str(logind->status()), "STATUS open=1 released=0 calls=1");

    inhibitor.Release();
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=1");
    EXPECT_EQ(Str(logind->status()), "STATUS open=0 released=1 calls=1");
    EXPECT_TRUE(log.lines.isEmpty()) << Str(log.lines.join(u'|'));
}

TEST_F(SleepInhibitorTest, SecondCycleTakesAFreshLock)
{
    auto logind = startLogind();
    ASSERT_TRUE(logind);
    SleepInhibitor inhibitor(kLoadedMachineMs);

    ASSERT_TRUE(inhibitor.Acquire(QStringLiteral("Erasing the flash")));
    inhibitor.Release();
    ASSERT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=1");

    ASSERT_TRUE(inhibitor.Acquire(QStringLiteral("Backing up the flash")));
    EXPECT_EQ(Str(logind->take(QStringLiteral("INHIBIT n=2"))),
              "INHIBIT n=2 what=sleep:idle who=Zentaro why=Backing up the flash mode=block");
    EXPECT_EQ(Str(logind->status()), "STATUS open=1 released=1 calls=2");
    inhibitor.Release();
    EXPECT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=2");
    EXPECT_EQ(Str(logind->status()), "STATUS open=0 released=2 calls=2");
}

TEST_F(SleepInhibitorTest, AcquireWhileHeldKeepsTheOneLockAndReleaseTwiceIsHarmless)
{
    auto logind = startLogind();
    ASSERT_TRUE(logind);
    SleepInhibitor inhibitor(kLoadedMachineMs);
    inhibitor.Release();  // nothing held yet

    ASSERT_TRUE(inhibitor.Acquire(QStringLiteral("first")));
    ASSERT_TRUE(inhibitor.Acquire(QStringLiteral("second")));
    EXPECT_EQ(Str(logind->status()), "STATUS open=1 released=0 calls=1");
    inhibitor.Release();
    inhibitor.Release();
    EXPECT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=1");
    EXPECT_EQ(Str(logind->status()), "STATUS open=0 released=1 calls=1");
}

TEST_F(SleepInhibitorTest, DestructorReleases)
{
    auto logind = startLogind();
    ASSERT_TRUE(logind);
    {
        SleepInhibitor inhibitor(kLoadedMachineMs);
        ASSERT_TRUE(inhibitor.Acquire(QStringLiteral("Programming the flash")));
        ASSERT_EQ(Str(logind->status()), "STATUS open=1 released=0 calls=1");
    }
    // The stand-in notices the closed descriptor on its own time.
    EXPECT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=1");
    EXPECT_EQ(Str(logind->status()), "STATUS open=0 released=1 calls=1");
}

TEST_F(SleepInhibitorTest, HoldReleasesOnlyWhatItTook)
{
    auto logind = startLogind();
    ASSERT_TRUE(logind);
    SleepInhibitor inhibitor(kLoadedMachineMs);
    {
        SleepInhibitor::Hold job(inhibitor, QStringLiteral("Flashing the box"));
        EXPECT_TRUE(job.Took());
        {
            SleepInhibitor::Hold inner(inhibitor, QStringLiteral("Checking the flash"));
            EXPECT_FALSE(inner.Took());
        }
        EXPECT_TRUE(inhibitor.Held());
        EXPECT_EQ(Str(logind->status()), "STATUS open=1 released=0 calls=1");
    }
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=1");
    EXPECT_EQ(Str(logind->status()), "STATUS open=0 released=1 calls=1");
}

// A Unix socket that takes connections into its backlog and never
// answers: a bus that hangs.
class SilentSocket {
public:
    SilentSocket()
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(dir_.filePath(QStringLiteral("hung-bus")));
        if (fd_ < 0 || !dir_.isValid() || size_t(path.size()) >= sizeof addr.sun_path)
            return;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0)
            address_ = QStringLiteral("unix:path=") + QFile::decodeName(path);
    }
    ~SilentSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    const QString& address() const { return address_; }

private:
    QTemporaryDir dir_;
    int fd_ = -1;
    QString address_;
};

// Where the lock cannot be had: Acquire says false within about the
// time-out, the first failure of the process is logged at level 1 and
// later ones are not.
enum class Setup {
    NothingListens,  // DBUS_SYSTEM_BUS_ADDRESS names a socket that does not exist
    HungBus,         // a socket that accepts and never answers
    BusOnly,         // a bus without logind
    Logind,          // the stand-in with the case's options
};

struct Unavailable {
    const char* name;
    Setup setup;
    QStringList logindOptions;
    const char* reasonPart;  // in the log line
};

void PrintTo(const Unavailable& c, std::ostream* os)
{
    *os << c.name;
}

class SleepInhibitorUnavailable : public SleepInhibitorTest,
                                  public ::testing::WithParamInterface<Unavailable> {};

TEST_P(SleepInhibitorUnavailable, AcquireFailsAndLogsOnce)
{
    const Unavailable& c = GetParam();
    std::unique_ptr<FakeLogind> logind;
    SilentSocket hung;
    switch (c.setup) {
    case Setup::NothingListens:
        qputenv(kBusVariable, bus.deadAddress().toUtf8());
        break;
    case Setup::HungBus:
        ASSERT_FALSE(hung.address().isEmpty()) << "no listening socket";
        qputenv(kBusVariable, hung.address().toUtf8());
        break;
    case Setup::BusOnly:
        break;
    case Setup::Logind:
        logind = startLogind(c.logindOptions);
        ASSERT_TRUE(logind);
        break;
    }
    SleepInhibitor inhibitor;
    QStringList atLevel0;
    {
        LogCapture log(0);
        EXPECT_FALSE(inhibitor.Acquire(QStringLiteral("Flashing the box")));
        atLevel0 = log.lines;
    }
    EXPECT_TRUE(atLevel0.isEmpty()) << "logged at level 0: " << Str(atLevel0.join(u'|'));

    SleepInhibitor::ForgetLoggedFailure();
    LogCapture log(1);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(inhibitor.Acquire(QStringLiteral("Flashing the box")));
    const qint64 tookMs = clock.elapsed();
    EXPECT_FALSE(inhibitor.Held());
    ASSERT_EQ(log.lines.size(), 1) << Str(log.lines.join(u'|'));
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("No sleep inhibitor: "))) << Str(log.lines[0]);
    EXPECT_TRUE(log.lines[0].contains(QLatin1String(c.reasonPart))) << Str(log.lines[0]);
    EXPECT_TRUE(log.lines[0].endsWith(QStringLiteral("\r\n")));
    // The window thread waits at most about the call's time-out.
    EXPECT_LT(tookMs, SleepInhibitor::CallTimeoutMs + 1500);

    EXPECT_FALSE(inhibitor.Acquire(QStringLiteral("Erasing the flash")));
    EXPECT_EQ(log.lines.size(), 1) << Str(log.lines.join(u'|'));
    inhibitor.Release();  // nothing held: harmless
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SleepInhibitorUnavailable,
    ::testing::Values(
        Unavailable{"NothingListens", Setup::NothingListens, {}, "no system bus at unix:path="},
        Unavailable{"HungBus", Setup::HungBus, {}, "did not answer within 2000 ms"},
        Unavailable{"BusWithoutLogind", Setup::BusOnly, {},
                    "logind is not running (org.freedesktop.DBus.Error.ServiceUnknown"},
        Unavailable{"LogindRefuses", Setup::Logind, {QStringLiteral("--refuse")},
                    "logind refused the lock (org.freedesktop.DBus.Error.AccessDenied: Inhibit refused by the test)"},
        Unavailable{"LogindNeverAnswers", Setup::Logind, {QStringLiteral("--silent")},
                    "logind did not answer within 2000 ms"}),
    [](const ::testing::TestParamInfo<Unavailable>& info) { return std::string(info.param.name); });

TEST_F(SleepInhibitorTest, SilentLogindCostsTheTimeOutNotMore)
{
    auto logind = startLogind({QStringLiteral("--silent")});
    ASSERT_TRUE(logind);
    SleepInhibitor inhibitor;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(inhibitor.Acquire(QStringLiteral("Flashing the box")));
    const qint64 tookMs = clock.elapsed();
    // The call really waited for an answer, and gave up at its time-out.
    EXPECT_GE(tookMs, SleepInhibitor::CallTimeoutMs - 100);
    EXPECT_LT(tookMs, SleepInhibitor::CallTimeoutMs + 1500);
    EXPECT_FALSE(logind->take(QStringLiteral("INHIBIT n=1")).isEmpty());
}

} // namespace
