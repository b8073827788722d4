// The job frame every job runs in, and the rate and time-left figures.
#include "FormHarness.h"
#include "jobs/JobFrame.h"
#include "jobs/TransferRate.h"
#include "locale/Catalogue.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace zt;
using namespace zt::test;

namespace {

const TransferTexts English{QStringLiteral("uploading (%u kb/s)"),
                            QStringLiteral("approx. %2.2u minutes and %2.2u seconds left")};

TEST(TransferFigures, RateAndTimeLeft)
{
    struct Case {
        const char* name;
        std::int64_t position, size, elapsedMs;
        const char* expected;
    };
    const Case cases[] = {
        {"under a second", 5000, 10000, 999, ""},
        {"half way", 1 << 20, 10 << 20, 2000, "uploading (512 kb/s)   approx. 00 minutes and 18 seconds left"},
        {"whole seconds only", 1 << 20, 10 << 20, 2999, "uploading (512 kb/s)   approx. 00 minutes and 18 seconds left"},
        {"minutes", 1024, 1024 * 601, 1000, "uploading (1 kb/s)   approx. 10 minutes and 00 seconds left"},
        {"three-digit minutes", 1, 6001, 1000, "uploading (0 kb/s)   approx. 100 minutes and 00 seconds left"},
        {"done", 4096, 4096, 4000, "uploading (1 kb/s)   approx. 00 minutes and 00 seconds left"},
        // Slower than a byte per second: no time left rather than a
        // division by zero.
        {"nothing sent yet", 0, 4096, 5000, "uploading (0 kb/s)"},
        {"slower than a byte a second", 3, 4096, 5000, "uploading (0 kb/s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TransferFigures(c.position, c.size, c.elapsedMs, English), QString::fromUtf8(c.expected));
    }
}

TEST(TransferFigures, TranslatedTextsAreUsed)
{
    const TransferTexts german{QStringLiteral("Upload (%u kb/s)"),
                               QStringLiteral("Restzeit ca. %2.2u minuten und %2.2u sekunden")};
    EXPECT_EQ(TransferFigures(2048, 4096, 1000, german), "Upload (2 kb/s)   Restzeit ca. 00 minuten und 01 sekunden");
}

TEST(TransferRate, RefreshesAtMostOnceASecond)
{
    TransferRate rate(10240, 0, English);
    bool due = true;
    EXPECT_EQ(rate.update(1024, 500, &due), QString());
    EXPECT_FALSE(due);
    EXPECT_EQ(rate.update(2048, 1000, &due), "uploading (2 kb/s)   approx. 00 minutes and 04 seconds left");
    EXPECT_TRUE(due);
    rate.update(3072, 1999, &due);
    EXPECT_FALSE(due); // 999 ms since the last refresh
    EXPECT_FALSE(rate.update(4096, 2000, &due).isEmpty());
    EXPECT_TRUE(due);
}

// ---------------------------------------------------------------- frame

class Frame : public testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        h->FormCreate();
        // A ready box: what the frame disables and gives back.
        h->GetLoader("QX110");
        h->session().qx().link_state = 1;
        h->session().assumeConnected(true);
        h->EnableButtons(true);
    }

    bool JobButtonsOn() const
    {
        return h.form->Bt_Flash.enabled && h.form->Bt_Backup.enabled && h.form->Bt_Ping.enabled;
    }

    FormHarness h;
};

TEST_F(Frame, StepsRunWithTheButtonsOffAndGetThemBack)
{
    JobFrame job(h.form->session(), "backup");
    bool during = true;
    bool running = false;
    int closings = 0;
    job.closing = [&](JobOutcome o) {
        ++closings;
        EXPECT_EQ(o, JobOutcome::Succeeded);
    };
    EXPECT_EQ(job.run([&] {
        during = JobButtonsOn() || h->Datei1.enabled;
        running = h->jobRunning();
    }),
              JobOutcome::Succeeded);
    EXPECT_FALSE(during);
    EXPECT_TRUE(running);
    EXPECT_FALSE(h->jobRunning());
    EXPECT_TRUE(JobButtonsOn());
    EXPECT_EQ(closings, 1);
    EXPECT_TRUE(h.rec.boxes.empty());
    EXPECT_EQ(h.rec.startedJobs, QStringList{"backup"});
    ASSERT_EQ(h.rec.finishedJobs.size(), 1u);
    EXPECT_EQ(h.rec.finishedJobs[0].outcome, JobOutcome::Succeeded);
}

TEST_F(Frame, EveryWayOutIsReportedAndGivesTheButtonsBack)
{
    BuildLocales();
    struct Case {
        const char* name;
        std::function<void()> raise;
        JobOutcome outcome;
        const char* box; // nullptr: none
        MsgType type = MsgType::Error;
    };
    const Case cases[] = {
        {"failure with a reason", [] { throw EFlashError("file to big!"); }, JobOutcome::Failed, "file to big!"},
        {"failure on the status label", [] { throw EFlashError(); }, JobOutcome::Failed, "the step that failed"},
        // The user's stop is no error.
        {"user abort", [] { throw EAbortError(); }, JobOutcome::Aborted, "Cancelled by the user", MsgType::Information},
        {"silent abort of the socket layer", [] { throw EAbort(); }, JobOutcome::Failed, "Aborted by User, Exiting"},
        {"anything else", [] { throw std::runtime_error("read error"); }, JobOutcome::Failed,
         "Aborted by User, Exiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.rec.boxes.clear();
        h->session().SetStatus("the step that failed");
        JobFrame job(h.form->session(), "flash");
        bool closed = false;
        job.closing = [&](JobOutcome o) {
            closed = true;
            EXPECT_EQ(o, c.outcome);
        };
        EXPECT_EQ(job.run(c.raise), c.outcome);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(JobButtonsOn()) << "buttons left disabled";
        EXPECT_FALSE(h->jobRunning());
        ASSERT_EQ(h.rec.boxes.size(), 1u);
        EXPECT_EQ(h.rec.boxes[0].type, c.type);
        EXPECT_EQ(h.rec.boxes[0].text, QString::fromUtf8(c.box));
        EXPECT_EQ(h.rec.finishedJobs.back().outcome, c.outcome);
    }
}

TEST_F(Frame, RepeatedPumpsStopWhenTheEventsRunOut)
{
    JobFrame job(h.form->session(), "flash");
    job.run([&] {
        int before = h.rec.pumps;
        job.pump(10);
        EXPECT_EQ(h.rec.pumps - before, 10); // a front end that cannot tell
        h.rec.pendingPasses = 2;
        before = h.rec.pumps;
        job.pump(10);
        EXPECT_EQ(h.rec.pumps - before, 3); // two that found events, one that did not
        h.rec.pendingPasses = 0;
        before = h.rec.pumps;
        job.pump(10);
        EXPECT_EQ(h.rec.pumps - before, 1);
    });
}

TEST_F(Frame, CancelEndsWithoutAReport)
{
    JobFrame job(h.form->session(), "flash");
    EXPECT_EQ(job.run([&] { job.cancel(); }), JobOutcome::Cancelled);
    EXPECT_TRUE(h.rec.boxes.empty());
    EXPECT_TRUE(JobButtonsOn());
}

TEST_F(Frame, FlashOnlyJobLeavesTheOtherButtonsAlone)
{
    JobFrame job(h.form->session(), "flash", JobButtons::FlashOnly);
    job.run([&] {
        EXPECT_FALSE(h->Bt_Flash.enabled);
        EXPECT_TRUE(h->Bt_Backup.enabled);
    });
    EXPECT_TRUE(h->Bt_Flash.enabled);
}

TEST_F(Frame, AConnectionThatWasReplacedCountsAsAborted)
{
    JobFrame job(h.form->session(), "ping");
    job.run([&] {
        EXPECT_FALSE(job.aborted());
        // Disconnect and Connect handled in one pump: a new connection is
        // open, but it is not the one the job ran on.
        h->Invoke([&] { h->Bt_StartStopClick(); });
        h->session().assumeConnected(true);
        EXPECT_TRUE(job.aborted());
        EXPECT_THROW(job.pumpAndCheck(), EAbortError);
    });
}

// The closing steps raise (a flush on a link that is gone raises the silent
// abort): the job still ends completely, and the next job runs.
TEST_F(Frame, ClosingStepsThatRaiseStillEndTheJob)
{
    BuildLocales();
    struct Case {
        const char* name;
        std::function<void()> raise;
    };
    const Case cases[] = {
        {"silent abort", [] { throw EAbort(); }},
        {"failure", [] { throw EFlashError("closing failed"); }},
        {"anything else", [] { throw std::runtime_error("flush failed"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t finished = h.rec.finishedJobs.size();
        {
            JobFrame job(h.form->session(), "backup");
            job.closing = [&](JobOutcome) { c.raise(); };
            EXPECT_EQ(job.run([] {}), JobOutcome::Succeeded);
            EXPECT_FALSE(job.running());
        }
        EXPECT_FALSE(h->jobRunning()) << "the window still points at the ended job";
        EXPECT_TRUE(JobButtonsOn()) << "buttons left disabled";
        ASSERT_EQ(h.rec.finishedJobs.size(), finished + 1);
        EXPECT_EQ(h.rec.finishedJobs.back().outcome, JobOutcome::Succeeded);
        EXPECT_TRUE(h.rec.memo.contains("Job backup succeeded"));
        // The next job starts and ends as usual.
        JobFrame next(h.form->session(), "ping");
        EXPECT_EQ(next.run([&] { EXPECT_EQ(h->session().runningJob(), &next); }), JobOutcome::Succeeded);
        EXPECT_FALSE(h->jobRunning());
    }
}

// Disconnect and Connect in one pump: the old job's end leaves the buttons
// and menus as the new connection set them while it waits for its box.
TEST_F(Frame, TheEndOfAnOldConnectionsJobLeavesTheNewOneAlone)
{
    for (const JobButtons buttons : {JobButtons::All, JobButtons::FlashOnly}) {
        SCOPED_TRACE(buttons == JobButtons::All ? "all buttons" : "Flash only");
        SetUp();
        JobFrame job(h.form->session(), "flash", buttons);
        job.run([&] {
            h->Invoke([&] { h->Bt_StartStopClick(); });
            // The new connection, as Connect leaves it: waiting for its box.
            h->session().assumeConnected(true);
            h->EnableButtons(false);
            throw EAbortError();
        });
        EXPECT_FALSE(h->Bt_Flash.enabled || h->Bt_Ping.enabled || h->Bt_Backup.enabled);
        EXPECT_FALSE(h->Datei1.enabled || h->Language1.enabled || h->Extras1.enabled) << "menus usable while connecting";
        EXPECT_FALSE(h->CB_UseNet.enabled || h->ComComboBox1.enabled);
        h->session().assumeConnected(false);
    }
}

// After an abort the buttons follow the disconnected state, also for the
// job that disabled only Flash.
TEST_F(Frame, AfterAnAbortNoJobButtonIsUsable)
{
    for (const JobButtons buttons : {JobButtons::All, JobButtons::FlashOnly}) {
        SCOPED_TRACE(buttons == JobButtons::All ? "all buttons" : "Flash only");
        SetUp();
        JobFrame job(h.form->session(), "flash", buttons);
        EXPECT_EQ(job.run([&] {
            h->Invoke([&] { h->Bt_StartStopClick(); });
            job.pumpAndCheck();
        }),
                  JobOutcome::Aborted);
        EXPECT_FALSE(h->Bt_Flash.enabled) << "Flash usable without a box";
        EXPECT_FALSE(h->Bt_Ping.visible || h->Bt_Backup.visible || h->Bt_FlashErase.visible);
        EXPECT_TRUE(h->Datei1.enabled && h->Language1.enabled && h->Extras1.enabled);
        EXPECT_TRUE(h->ComComboBox1.enabled);
    }
}

TEST_F(Frame, ClosingTheWindowDuringAJobAsksFirst)
{
    BuildLocales();
    // No: the job goes on.
    {
        JobFrame job(h.form->session(), "erase");
        h.rec.answers = {MsgResult::No};
        job.run([&] {
            EXPECT_FALSE(h->FormCloseQuery());
            EXPECT_FALSE(job.aborted());
        });
        ASSERT_EQ(h.rec.boxes.size(), 1u);
        EXPECT_EQ(h.rec.boxes[0].buttons, MsgButtons::YesNo);
        EXPECT_TRUE(h.rec.boxes[0].text.startsWith("A job is running."));
        EXPECT_FALSE(h.rec.terminated);
    }
    // Yes: the job ends as an abort, without a box, and the program ends.
    h.rec.boxes.clear();
    h.rec.answers = {MsgResult::Yes};
    JobFrame job(h.form->session(), "erase");
    const JobOutcome outcome = job.run([&] {
        EXPECT_FALSE(h->FormCloseQuery()); // the window waits for the job to unwind
        job.pumpAndCheck();
        ADD_FAILURE() << "the job went on after the user closed the window";
    });
    EXPECT_EQ(outcome, JobOutcome::Aborted);
    EXPECT_EQ(h.rec.boxes.size(), 1u); // only the question
    EXPECT_EQ(h->Bt_StartStop.tag, 0);
    EXPECT_TRUE(h.rec.terminated);
    // Without a job the window closes at once.
    EXPECT_TRUE(h->FormCloseQuery());
}

} // namespace
