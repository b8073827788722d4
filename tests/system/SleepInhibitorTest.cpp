// SleepInhibitor against the stand-in logind on a bus of the test's own.
#include "LogCapture.h"
#include "PrivateBus.h"
#include "TestSupport.h"

#include "core/SleepInhibitor.h"
#include "common/EventPass.h"
#include "common/DebugLog.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using zt::SleepInhibitor;
using zt::test::FakeLogind;
using zt::test::LogCapture;
using zt::test::PrivateBus;

namespace {

// The stand-in answers at once; a machine busy with the rest of the suite
// may still take a while.
constexpr int kLoadedMachineMs = 20000;

// D-Bus clients look here for the system bus's address, so setting it keeps the tests off the
// machine's real bus.
const char* const kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

class SleepInhibitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        qputenv(kBusVariable, bus.address().toUtf8());
        // The failure log is once per process, so without this reset an earlier test's failure
        // would decide what a later one sees.
        SleepInhibitor::ForgetLoggedFailure();
    }
    // gtest calls this after a failed assertion too, so neither the bus's address nor one that a
    // test put in its place leaks into the next test.
    void TearDown() override { qunsetenv(kBusVariable); }

    // The stand-in, started and registered, with `options`.
    std::unique_ptr<FakeLogind> startLogind(const QStringList& options = {})
    {
        auto logind = std::make_unique<FakeLogind>(bus.address(), options);
        if (!logind->started()) {
            // ASSERT macros need a function that returns void, so this records the failure and
            // returns null; callers must assert on the pointer before using it.
            ADD_FAILURE() << logind->error().toStdString();
            return nullptr;
        }
        return logind;
    }

    PrivateBus bus;
};

// gtest prints std::string readably when a comparison fails.
std::string Str(const QString& s)
{
    return s.toStdString();
}

// Lets events run until the request has its answer (or gave up).
bool Answered(const SleepInhibitor& inhibitor)
{
    // True says only that no request is pending, not that the lock was granted, so tests check
    // Held() separately.
    return zt::test::WaitUntil([&] { return !inhibitor.Pending(); }, kLoadedMachineMs);
}

// Lets events run until the stand-in wrote a line that starts with prefix.
QString WaitForLine(FakeLogind& logind, const QString& prefix)
{
    QString line;
    // Polls with a time-out of 0 so that take() never blocks and the test's events keep running
    // between tries. The line is stored from inside the condition because take() hands each one
    // out only once.
    zt::test::WaitUntil([&] { return !(line = logind.take(prefix, 0)).isEmpty(); }, kLoadedMachineMs);
    return line;
}

TEST_F(SleepInhibitorTest, AcquireHoldsLogindsLockUntilRelease)
{
    auto logind = startLogind();
    ASSERT_TRUE(logind);
    // Captures at level 4 for the whole test, to show that a cycle that succeeds logs nothing.
    LogCapture log(4);
    SleepInhibitor inhibitor(kLoadedMachineMs);

    inhibitor.Acquire(QStringLiteral("Flashing the box"));
    ASSERT_TRUE(Answered(inhibitor));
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

    inhibitor.Acquire(QStringLiteral("Erasing the flash"));
    ASSERT_TRUE(Answered(inhibitor));
    ASSERT_TRUE(inhibitor.Held());
    inhibitor.Release();
    ASSERT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=1");

    inhibitor.Acquire(QStringLiteral("Backing up the flash"));
    ASSERT_TRUE(Answered(inhibitor));
    ASSERT_TRUE(inhibitor.Held());
    // The number is part of the prefix because the first cycle's INHIBIT n=1 line was never taken
    // and would match a plain INHIBIT.
    EXPECT_EQ(Str(logind->take(QStringLiteral("INHIBIT n=2"))),
              "INHIBIT n=2 what=sleep:idle who=Zentaro why=Backing up the flash mode=block");
    EXPECT_EQ(Str(logind->status()), "STATUS open=1 released=1 calls=2");
    inhibitor.Release();
    // The n=1 line was taken in the first cycle, so the same prefix now finds n=2.
    EXPECT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=2");
    EXPECT_EQ(Str(logind->status()), "STATUS open=0 released=2 calls=2");
}

TEST_F(SleepInhibitorTest, AcquireWhileHeldKeepsTheOneLockAndReleaseTwiceIsHarmless)
{
    auto logind = startLogind();
    ASSERT_TRUE(logind);
    SleepInhibitor inhibitor(kLoadedMachineMs);
    inhibitor.Release();  // nothing held yet

    inhibitor.Acquire(QStringLiteral("first"));
    inhibitor.Acquire(QStringLiteral("second")); // while the first waits for its answer
    ASSERT_TRUE(Answered(inhibitor));
    ASSERT_TRUE(inhibitor.Held());
    inhibitor.Acquire(QStringLiteral("third")); // while held
    // Nothing has run events since the third Acquire, so a request started by it would still show
    // as pending. The status then confirms that three Acquires made one call.
    EXPECT_FALSE(inhibitor.Pending());
    EXPECT_EQ(Str(logind->status()), "STATUS open=1 released=0 calls=1");
    inhibitor.Release();
    inhibitor.Release();
    EXPECT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=1");
    // The second Release adds nothing: released stays 1.
    EXPECT_EQ(Str(logind->status()), "STATUS open=0 released=1 calls=1");
}

TEST_F(SleepInhibitorTest, DestructorReleases)
{
    auto logind = startLogind();
    ASSERT_TRUE(logind);
    {
        SleepInhibitor inhibitor(kLoadedMachineMs);
        inhibitor.Acquire(QStringLiteral("Programming the flash"));
        ASSERT_TRUE(Answered(inhibitor));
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
        // No events have run yet, so Took() is already true while the request is still waiting for
        // its answer.
        EXPECT_TRUE(job.Took());
        {
            SleepInhibitor::Hold inner(inhibitor, QStringLiteral("Checking the flash"));
            // The nested Hold finds the request already made and takes nothing, so its end must
            // not cancel it. The status after the answer shows this: one call, still open, none
            // released.
            EXPECT_FALSE(inner.Took());
        }
        ASSERT_TRUE(Answered(inhibitor));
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
    // Nothing ever calls accept(): the kernel completes connections into the backlog of 8, so a
    // client connects and then waits in vain. Any failure leaves address() empty, which the test
    // checks before using it.
    SilentSocket()
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(dir_.filePath(QStringLiteral("hung-bus")));
        // The path must be shorter than the array so that the zeroed addr keeps a terminating NUL
        // after the copy. With the 108 bytes of Linux, 107 is the longest path that fits.
        if (fd_ < 0 || !dir_.isValid() || size_t(path.size()) >= sizeof addr.sun_path)
            return;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0)
            address_ = QStringLiteral("unix:path=") + QFile::decodeName(path);
    }
    ~SilentSocket()
    {
        // Covers a socket that was opened but could not be bound, as well as a listening one.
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

// gtest finds this through argument-dependent lookup and shows a case by its name instead of the
// bytes of the struct.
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
        // Replaces the address from SetUp, before the inhibitor is constructed.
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
    // Built with the default time-out, which is where the 2000 ms in the expected messages comes
    // from.
    SleepInhibitor inhibitor;
    QStringList atLevel0;
    {
        // This capture needs its own scope: its destructor clears the sink, so if it lived on
        // beside the next one it would end by removing that one's sink. The lines are copied out
        // before it goes.
        LogCapture log(0);
        inhibitor.Acquire(QStringLiteral("Flashing the box"));
        ASSERT_TRUE(Answered(inhibitor));
        EXPECT_FALSE(inhibitor.Held());
        atLevel0 = log.lines;
    }
    EXPECT_TRUE(atLevel0.isEmpty()) << "logged at level 0: " << Str(atLevel0.join(u'|'));

    // Makes the next attempt count as a first failure, whatever the attempt at level 0 left
    // behind.
    SleepInhibitor::ForgetLoggedFailure();
    LogCapture log(1);
    inhibitor.Acquire(QStringLiteral("Flashing the box"));
    ASSERT_TRUE(Answered(inhibitor));
    EXPECT_FALSE(inhibitor.Held());
    ASSERT_EQ(log.lines.size(), 1) << Str(log.lines.join(u'|'));
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("No sleep inhibitor: "))) << Str(log.lines[0]);
    EXPECT_TRUE(log.lines[0].contains(QLatin1String(c.reasonPart))) << Str(log.lines[0]);
    // The sink receives the line ending as part of the text, so it belongs to what is checked.
    EXPECT_TRUE(log.lines[0].endsWith(QStringLiteral("\r\n")));

    // A second failure without a reset in between must leave the count at 1.
    inhibitor.Acquire(QStringLiteral("Erasing the flash"));
    ASSERT_TRUE(Answered(inhibitor));
    EXPECT_EQ(log.lines.size(), 1) << Str(log.lines.join(u'|'));
    inhibitor.Release();  // nothing held: harmless
}

// Each reason is a fragment to be found in the log line; the first stops at unix:path= because the
// temporary folder differs from run to run. The lambda turns the case name into the last part of
// the test name, as in Cases/SleepInhibitorUnavailable.AcquireFailsAndLogsOnce/HungBus, so names
// must be unique and made of letters and digits.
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

// Acquire returns before logind answers: the request waits in the event
// loop, and a logind that never answers ends it at its time-out.
TEST_F(SleepInhibitorTest, SilentLogindEndsTheRequestAtItsTimeOut)
{
    auto logind = startLogind({QStringLiteral("--silent")});
    ASSERT_TRUE(logind);
    LogCapture log(1);
    SleepInhibitor inhibitor;
    inhibitor.Acquire(QStringLiteral("Flashing the box"));
    EXPECT_TRUE(inhibitor.Pending()) << "Acquire waited for the bus";
    // WaitForLine rather than a blocking take(), so that events go on running while the request is
    // on its way.
    EXPECT_FALSE(WaitForLine(*logind, QStringLiteral("INHIBIT n=1")).isEmpty());
    EXPECT_TRUE(inhibitor.Pending());
    ASSERT_TRUE(Answered(inhibitor));
    EXPECT_FALSE(inhibitor.Held());
    ASSERT_EQ(log.lines.size(), 1) << Str(log.lines.join(u'|'));
    EXPECT_TRUE(log.lines[0].contains(QStringLiteral("logind did not answer within 2000 ms"))) << Str(log.lines[0]);
}

// logind answers late (the stand-in holds its answer until told): the
// lock is held from the answer on; an answer that comes after Release is
// let go at once.
TEST_F(SleepInhibitorTest, ALateAnswerIsHeldOrLetGoAsTheCallerWantsNow)
{
    for (const bool releasedFirst : {false, true}) {
        SCOPED_TRACE(releasedFirst ? "released before the answer" : "answered while wanted");
        auto logind = startLogind({QStringLiteral("--hold")});
        ASSERT_TRUE(logind);
        SleepInhibitor inhibitor(kLoadedMachineMs);
        inhibitor.Acquire(QStringLiteral("Flashing the box"));
        ASSERT_FALSE(WaitForLine(*logind, QStringLiteral("INHIBIT n=1")).isEmpty());
        EXPECT_TRUE(inhibitor.Pending());
        EXPECT_FALSE(inhibitor.Held());
        if (releasedFirst)
            inhibitor.Release();
        logind->answer();
        ASSERT_EQ(Str(logind->take(QStringLiteral("ANSWERED"))), "ANSWERED n=1");
        ASSERT_TRUE(Answered(inhibitor));
        if (releasedFirst) {
            EXPECT_FALSE(inhibitor.Held());
            // Letting go of a late lock is the inhibitor's work on receiving the answer, so events
            // must run while this waits. The status then shows that the one call did open a lock
            // and that it was closed again.
            EXPECT_EQ(Str(WaitForLine(*logind, QStringLiteral("RELEASED"))), "RELEASED n=1");
            EXPECT_EQ(Str(logind->status()), "STATUS open=0 released=1 calls=1");
        } else {
            EXPECT_TRUE(inhibitor.Held());
            // Same call, but still wanted: the lock stays open until the explicit Release.
            EXPECT_EQ(Str(logind->status()), "STATUS open=1 released=0 calls=1");
            inhibitor.Release();
            EXPECT_EQ(Str(WaitForLine(*logind, QStringLiteral("RELEASED"))), "RELEASED n=1");
        }
    }
}

// The lock goes the moment it is let go, whatever the event loop does
// next: a job that ends right after logind's answer was handled (the
// window's jobs let events run one pass at a time) must not leave the
// machine kept awake until the loop gets round to its leftovers.  Nothing
// here lets events run after Release (take() only reads the stand-in).
TEST_F(SleepInhibitorTest, ReleaseLetsTheLockGoAtOnce)
{
    auto logind = startLogind();
    ASSERT_TRUE(logind);
    SleepInhibitor inhibitor(kLoadedMachineMs);
    inhibitor.Acquire(QStringLiteral("Flashing the box"));
    // One pass at a time, as a job's pump runs them, until the answer has
    // been handled; not one pass more.
    QDeadlineTimer deadline(kLoadedMachineMs);
    while (inhibitor.Pending() && !deadline.hasExpired()) {
        if (!zt::RunPendingEventsOnce())
            QThread::usleep(200);
    }
    ASSERT_TRUE(inhibitor.Held());
    inhibitor.Release();
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_EQ(Str(logind->take(QStringLiteral("RELEASED"))), "RELEASED n=1");
    EXPECT_EQ(Str(logind->status()), "STATUS open=0 released=1 calls=1");
}

} // namespace
