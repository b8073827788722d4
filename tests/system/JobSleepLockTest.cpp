// The jobs keep the machine awake: a flash against the box in memory takes
// the stand-in logind's lock when it begins, holds it while it runs and
// gives it back however it ends; without a bus it runs all the same and
// the log says so once.
#include "JobRig.h"
#include "PrivateBus.h"
#include "TestSupport.h"

#include "core/SleepInhibitor.h"
#include "common/DebugLog.h"
#include "locale/Catalogue.h"

#include <gtest/gtest.h>
#include <functional>

using namespace zt;
using namespace zt::test;

namespace {

constexpr int kLoadedMachineMs = 20000;
const char* const kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

std::string Str(const QString& s)
{
    return s.toStdString();
}

TForm1Options Patient()
{
    TForm1Options o = FixedSystem();
    o.sleepLockCallTimeoutMs = kLoadedMachineMs;
    return o;
}

struct LockCase {
    const char* name;
    std::function<void(JobRig&)> arrange; // faults, aborts
    JobOutcome outcome;
};

void PrintTo(const LockCase& c, std::ostream* os)
{
    *os << c.name;
}

class JobSleepLock : public testing::TestWithParam<LockCase> {
protected:
    void SetUp() override
    {
        BuildLocales();
        ASSERT_TRUE(bus.ok()) << Str(bus.error());
        qputenv(kBusVariable, bus.address().toUtf8());
        SleepInhibitor::ForgetLoggedFailure();
    }
    void TearDown() override { qunsetenv(kBusVariable); }

    PrivateBus bus;
};

TEST_P(JobSleepLock, HeldWhileTheFlashRunsAndReleasedWhenItEnds)
{
    const LockCase& c = GetParam();
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.started()) << Str(logind.error());
    JobRig rig("QX110", false, Patient());
    c.arrange(rig);
    // What logind says while the image goes up.
    QStringList during;
    int uploads = 0;
    const auto previous = rig.box.onRequest;
    rig.box.onRequest = [&](const BoxRequest& r) {
        if (r.op == OP_UPLOAD && !r.repeat && ++uploads == 1) {
            // logind's answer is handled between the job's steps.
            EXPECT_TRUE(WaitUntil([&] { return rig.form().session().sleepInhibitor().Held(); }, kLoadedMachineMs));
            during << logind.status();
        }
        if (previous)
            previous(r);
    };
    EXPECT_EQ(Str(logind.status()), "STATUS open=0 released=0 calls=0");

    rig.rec().fileAnswers = {rig.writeImage(QStringLiteral("fw.img"), 0x30000)};
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });

    ASSERT_FALSE(rig.rec().finishedJobs.empty());
    EXPECT_EQ(int(rig.rec().finishedJobs.back().outcome), int(c.outcome)) << Str(rig.rec().memo);
    EXPECT_EQ(Str(logind.take(QStringLiteral("INHIBIT"))),
              "INHIBIT n=1 what=sleep:idle who=Zentaro why=Flashing the box mode=block");
    ASSERT_EQ(during.size(), 1) << Str(rig.rec().memo);
    EXPECT_EQ(Str(during[0]), "STATUS open=1 released=0 calls=1");
    EXPECT_EQ(Str(logind.take(QStringLiteral("RELEASED"))), "RELEASED n=1");
    EXPECT_EQ(Str(logind.status()), "STATUS open=0 released=1 calls=1");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, JobSleepLock,
    testing::Values(LockCase{"Success", [](JobRig&) {}, JobOutcome::Succeeded},
                    LockCase{"Failure", [](JobRig& rig) { rig.box.wrongFlashCrc = true; }, JobOutcome::Failed},
                    // The user's stop ends the protocol job as aborted.
                    LockCase{"Abort",
                             [](JobRig& rig) {
                                 rig.box.onRequest = [&rig, n = 0](const BoxRequest& r) mutable {
                                     if (r.op == OP_UPLOAD && !r.repeat && ++n == 2)
                                         rig.pressConnect();
                                 };
                             },
                             JobOutcome::Aborted}),
    [](const testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// logind answers late (the stand-in holds its answer until told): the job
// does not wait for it.  An answer that comes during the job is held until
// the job ends; one that comes after it is let go at once.
TEST_F(JobSleepLock, TheJobDoesNotWaitForLogind)
{
    for (const bool answerDuringTheJob : {true, false}) {
        SCOPED_TRACE(answerDuringTheJob ? "answered during the job" : "answered after the job");
        FakeLogind logind(bus.address(), {QStringLiteral("--hold")});
        ASSERT_TRUE(logind.started()) << Str(logind.error());
        JobRig rig("QX110", false, Patient());
        SleepInhibitor& inhibitor = rig.form().session().sleepInhibitor();
        bool sawRequest = false, heldDuring = false;
        rig.box.onRequest = [&](const BoxRequest& r) {
            if (r.op != OP_UPLOAD || r.repeat || sawRequest)
                return;
            sawRequest = true;
            // The job is at work while its lock is still asked for.
            EXPECT_TRUE(WaitUntil([&] { return logind.lines().join(u'|').contains(QStringLiteral("INHIBIT n=1")); },
                                  kLoadedMachineMs));
            EXPECT_TRUE(inhibitor.Pending()) << "the job waited for logind";
            EXPECT_FALSE(logind.lines().join(u'|').contains(QStringLiteral("ANSWERED")));
            if (answerDuringTheJob) {
                logind.answer();
                heldDuring = WaitUntil([&] { return inhibitor.Held(); }, kLoadedMachineMs);
            }
        };
        rig.rec().fileAnswers = {rig.writeImage(QStringLiteral("fw.img"), 0x30000)};
        rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
        ASSERT_FALSE(rig.rec().finishedJobs.empty());
        EXPECT_EQ(int(rig.rec().finishedJobs.back().outcome), int(JobOutcome::Succeeded)) << Str(rig.rec().memo);
        EXPECT_TRUE(sawRequest);
        EXPECT_EQ(heldDuring, answerDuringTheJob);
        if (!answerDuringTheJob) {
            EXPECT_TRUE(inhibitor.Pending());
            logind.answer();
            EXPECT_TRUE(WaitUntil([&] { return !inhibitor.Pending(); }, kLoadedMachineMs));
        }
        EXPECT_FALSE(inhibitor.Held());
        EXPECT_EQ(Str(logind.take(QStringLiteral("RELEASED"))), "RELEASED n=1");
        EXPECT_EQ(Str(logind.status()), "STATUS open=0 released=1 calls=1");
    }
}

// The first job ends before logind has answered; the second begins while
// that answer is still on its way, and it comes during the second job: the
// second job holds the lock until it ends (one request for both).
TEST_F(JobSleepLock, AJobThatBeginsWhileTheLastAnswerIsPendingHoldsTheLock)
{
    FakeLogind logind(bus.address(), {QStringLiteral("--hold")});
    ASSERT_TRUE(logind.started()) << Str(logind.error());
    // Small images: both jobs end well within logind's time for an answer
    // (Patient()), also on a loaded machine.
    JobRig rig("QX110", false, Patient());
    SleepInhibitor& inhibitor = rig.form().session().sleepInhibitor();
    rig.rec().fileAnswers = {rig.writeImage(QStringLiteral("fw.img"), 0x1000)};
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
    ASSERT_FALSE(rig.rec().finishedJobs.empty());
    ASSERT_TRUE(inhibitor.Pending()) << "logind answered the first job already";

    bool heldDuring = false, sawRequest = false;
    rig.box.onRequest = [&](const BoxRequest& r) {
        if (r.op != OP_UPLOAD || r.repeat || sawRequest)
            return;
        sawRequest = true;
        // logind has the request (the first job's), and holds its answer.
        EXPECT_TRUE(WaitUntil([&] { return logind.lines().join(u'|').contains(QStringLiteral("INHIBIT n=1")); },
                              kLoadedMachineMs));
        logind.answer();
        heldDuring = WaitUntil([&] { return inhibitor.Held(); }, kLoadedMachineMs);
    };
    rig.rec().fileAnswers = {rig.writeImage(QStringLiteral("fw2.img"), 0x1000)};
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
    ASSERT_EQ(rig.rec().finishedJobs.size(), 2u);
    EXPECT_EQ(int(rig.rec().finishedJobs.back().outcome), int(JobOutcome::Succeeded)) << Str(rig.rec().memo);
    EXPECT_TRUE(sawRequest);
    EXPECT_TRUE(heldDuring) << "the second job ran without the lock";
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_EQ(Str(logind.take(QStringLiteral("RELEASED"))), "RELEASED n=1");
    EXPECT_EQ(Str(logind.status()), "STATUS open=0 released=1 calls=1");
}

TEST(JobSleepLockWithoutBus, JobsRunAndTheLogSaysSoOnce)
{
    BuildLocales();
    PrivateBus bus; // only for an address where nothing listens
    ASSERT_TRUE(bus.ok()) << Str(bus.error());
    qputenv(kBusVariable, bus.deadAddress().toUtf8());
    SleepInhibitor::ForgetLoggedFailure();
    {
        DebugLevelHold level(0);
        TForm1Options options = Patient();
        options.debugLevel = 1; // the diagnostics (zentaro --debug 1)
        JobRig rig("QX110", false, options);
        rig.rec().fileAnswers = {rig.writeImage(QStringLiteral("fw.img"), 0x30000)};
        rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
        rig.form().Invoke([&] { rig.form().ButtonPingClick(); });
        ASSERT_EQ(rig.rec().finishedJobs.size(), 2u);
        EXPECT_EQ(int(rig.rec().finishedJobs[0].outcome), int(JobOutcome::Succeeded)) << Str(rig.rec().memo);
        EXPECT_EQ(int(rig.rec().finishedJobs[1].outcome), int(JobOutcome::Succeeded)) << Str(rig.rec().memo);
        EXPECT_EQ(rig.rec().memo.count(QStringLiteral("No sleep inhibitor: ")), 1) << Str(rig.rec().memo);
        EXPECT_TRUE(rig.rec().memo.contains(QStringLiteral("No sleep inhibitor: no system bus at unix:path=")))
            << Str(rig.rec().memo);
    }
    qunsetenv(kBusVariable);
}

} // namespace
