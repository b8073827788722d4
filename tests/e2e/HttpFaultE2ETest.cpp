// The HTTP flash jobs against a box that fails, a user who aborts or
// closes the window, and a box whose output comes in awkward pieces.
#include "HttpE2E.h"

#include "common/Clock.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

const QString Cancelled = QStringLiteral("Cancelled by the user");
const QString BackInLoop =
    QStringLiteral("The box returned to its serial loop without confirming the flash; please check the box");
// What the user can do then: its second stage runs its loop again.
const QString SecondStageIntact =
    QStringLiteral("The box's second stage loader is intact, it has returned to its loop: you can flash again.");

std::string Escaped(const QString& text)
{
    return text.toStdString();
}

// ---- the box fails ----

enum class Ends {
    Failure,      // one error box over TCP, two over the serial line
    BackInLoop,   // serial: no report, the status says the box is back in its loop
};

struct FaultCase {
    const char* name;
    bool network;
    QStringList simArgs;
    qint64 size;
    Ends ends;
    QString prefix = {};  // the failure's text starts with this...
    QString suffix = {};  // ...and ends with this
    QString boxIp = {};   // instead of the box's own address
    int minSeconds = 0;  // the failure comes no sooner than this after the body began
    // The window thread is held up this long as the job logs that it is
    // connecting (a loaded machine), so that the box's accept and close are
    // both there when the job first looks at the connection.
    int stallMs = 0;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name << LinkWords(c.network);
}

std::string FaultName(const testing::TestParamInfo<FaultCase>& info)
{
    return std::string(info.param.name) + LinkSuffix(info.param.network);
}

const QString WrongAnswer = QStringLiteral("Got wrong response from box: ");
const QString FlashFailed = QStringLiteral("Flashing failed (");
const QString WillBeUnusable = QStringLiteral("), box will be unusable now!!");

class HttpFlashFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(HttpFlashFaults, EndAsTheBoxWarrants)
{
    const FaultCase& c = GetParam();
    E2EOptions options = HttpBox("QX230", c.network, c.simArgs);
    options.debugLevel = 1;
    ZT_E2E(e, options);
    ASSERT_TRUE(MakeReady(e, c.network));
    if (!c.boxIp.isEmpty())
        e.form().session().settings().boxIp = c.boxIp; // the address the job connects to
    ImageFiles images;
    const QString image = images.make(c.size);
    std::int64_t bodyStart = 0;
    int pumpsAtBodyStart = 0;
    WhenThen bodyBegan([&] { return Status(e) == "Uploading file to box..."; },
                       [&] {
                           bodyStart = NowMs();
                           pumpsAtBodyStart = e.rec.pumps;
                       });

    if (c.stallMs > 0) {
        e.rec.onMemo = [&](const QString& text) {
            if (text.contains("Connecting..."))
                SleepMs(c.stallMs);
        };
    }
    {
        // A wait that never ends fails the case instead of hanging it.
        JobGuard guard(e, 90000);
        Flash(e, image);
    }
    ASSERT_NE(LastJob(e), nullptr);
    const QString memo = e.rec.memo;
    if (c.ends == Ends::Failure) {
        EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Failed) << Escaped(memo);
        const QString text = Status(e);
        EXPECT_TRUE(text.startsWith(c.prefix) && text.endsWith(c.suffix)) << Escaped(text);
        // The failure is in the log with its time, and in one error box
        // (over the serial line too).
        EXPECT_TRUE(memo.contains(" " + text + "\r\n")) << Escaped(memo);
        const QStringList expected{text};
        EXPECT_EQ(BoxesOf(e, MsgType::Error), expected);
        EXPECT_EQ(e.rec.boxes.size(), static_cast<std::size_t>(expected.size()));
        EXPECT_EQ(e.form().PB_Progress.position, 0);
    } else {
        // No error box (a box may skip its success line there), but no
        // success for the front ends either: nothing confirmed the flash.
        EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Failed);
        EXPECT_TRUE(e.rec.boxes.empty()) << Escaped(e.rec.boxTexts().join("|"));
        EXPECT_EQ(Status(e), BackInLoop);
        EXPECT_TRUE(memo.contains(" " + BackInLoop + "\r\n")) << Escaped(memo);
        // Behind it, at level 0, what to do next.
        const qsizetype back = memo.indexOf(BackInLoop);
        EXPECT_GT(memo.indexOf(" " + SecondStageIntact + "\r\n", back), back) << Escaped(memo);
    }
    if (c.ends == Ends::Failure)
        EXPECT_FALSE(memo.contains(SecondStageIntact)) << "nothing says the box returned to its loop";
    if (c.minSeconds > 0) {
        ASSERT_GT(bodyStart, 0);
        EXPECT_GT(NowMs() - bodyStart, c.minSeconds * 1000);
        // The window stayed alive all along the stalled body: over TCP the
        // job's waits for room last 10 ms; a write to the serial port that
        // the box does not read lasts the port's write time-out (10 ms and
        // 1 ms per byte of a 512-byte block).
        const int passesPerSecond = c.network ? 50 : 1;
        EXPECT_GT(e.rec.pumps - pumpsAtBodyStart, c.minSeconds * passesPerSecond);
    }
    // Nothing was kept, and the console has the port again.
    EXPECT_EQ(e.sim().eventCount("flash-written"), 0);
    EXPECT_TRUE(e.form().session().comPort().Connected());
    EXPECT_TRUE(e.form().Bt_Flash.enabled);
}

const QStringList NoOk{QStringLiteral("--http-no-ok")};
const QStringList ErrorLine{QStringLiteral("--http-error-line")};
const QStringList CloseEarly{QStringLiteral("--http-close-early")};
const QStringList NeverRead{QStringLiteral("--http-never-read")};
const QStringList NeverReadLargeBuffer{QStringLiteral("--http-never-read"), QStringLiteral("--http-receive-buffer"),
                                      QStringLiteral("4194304")};
const QStringList ReadPause{QStringLiteral("--http-read-pause"), QStringLiteral("120000")};
const QStringList EndlessHeader{QStringLiteral("--http-endless-header")};
const QStringList HangUpAtAccept{QStringLiteral("--http-hang-up"), QStringLiteral("accept")};
const QStringList ResetInHeader{QStringLiteral("--http-hang-up"), QStringLiteral("reset")};
const QStringList EndlessLine{QStringLiteral("--http-endless-line")};
const QStringList NoLine{QStringLiteral("--http-no-report"), QStringLiteral("--http-report-delay"), QStringLiteral("400")};
constexpr qint64 MiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Box, HttpFlashFaults,
    testing::Values(
        // The failure carries the answer's first line only (the log at
        // level 1 has all of it).
        FaultCase{"NoOk", true, NoOk, 100000, Ends::Failure, WrongAnswer + "HTTP/1.1 500 Internal Server Error", "Error"},
        FaultCase{"NoOk", false, NoOk, 100000, Ends::Failure, WrongAnswer + "HTTP/1.1 500 Internal Server Error", "Error"},
        FaultCase{"ErrorLine", true, ErrorLine, 100000, Ends::Failure, FlashFailed + "!!! 017 write error at ", ", bad block" + WillBeUnusable},
        FaultCase{"ErrorLine", false, ErrorLine, 50000, Ends::Failure, FlashFailed + "!!! 017 write error at ", ", bad block" + WillBeUnusable},
        // Over TCP the connection breaks under the body (the image is larger
        // than what the socket buffers of both ends hold); on the serial line
        // the box drops the rest and returns to its loop without a word.
        FaultCase{"CloseEarly", true, CloseEarly, 32 * MiB, Ends::Failure, "ERROR [", "], upload aborted!"},
        FaultCase{"CloseEarly", false, CloseEarly, 200000, Ends::BackInLoop, "", ""},
        FaultCase{"NeverRead", true, NeverRead, 16 * MiB, Ends::Failure, "ERROR [timeout sending data], upload aborted!", "", "", 20},
        FaultCase{"NeverRead", false, NeverRead, 1 * MiB, Ends::Failure, "ERROR [timeout sending data], upload aborted!", "", "", 20},
        // The box stops reading half-way through a body whose rest the
        // socket buffers of both ends hold: what the kernel took is no
        // progress, the transfer fails as under the body instead of
        // waiting for a report that comes only once the box reads again.
        FaultCase{"StopsReadingBehindTheBuffers", true, ReadPause, 2 * MiB, Ends::Failure, "ERROR [timeout sending data], upload aborted!", "", "", 20},
        // A box whose kernel takes the whole body into its buffer while its
        // program reads none of it, and opens its window ever wider as the
        // bytes arrive: neither what it acknowledged nor the room it
        // advertises says that its program has the body; without a word from
        // the box the transfer fails as under the body.
        FaultCase{"NeverReadsWhatItsKernelHolds", true, NeverReadLargeBuffer, 512 * 1024, Ends::Failure,
                  "ERROR [timeout sending data], upload aborted!", "", "", 20},
        // An answer that never ends is no answer; the tool does not collect
        // it for ever.
        FaultCase{"EndlessHeader", true, EndlessHeader, 100000, Ends::Failure, WrongAnswer + "HTTP/1.1 200 OK", " OK"},
        FaultCase{"EndlessHeader", false, EndlessHeader, 100000, Ends::Failure, WrongAnswer + "HTTP/1.1 200 OK", " OK"},
        // A report line that never ends fails once it is past the line's
        // limit, instead of waiting for its end for ever.
        FaultCase{"EndlessLine", true, EndlessLine, 100000, Ends::Failure,
                  FlashFailed + "the box sent a line of more than 4096 bytes without its end" + WillBeUnusable, ""},
        FaultCase{"EndlessLine", false, EndlessLine, 50000, Ends::Failure,
                  FlashFailed + "the box sent a line of more than 4096 bytes without its end" + WillBeUnusable, ""},
        // A box that goes away before its first line.
        FaultCase{"ClosesBeforeAnyLine", true, NoLine, 100000, Ends::Failure, FlashFailed + "unknown" + WillBeUnusable, ""},
        FaultCase{"ClosesBeforeAnyLine", false, NoLine, 50000, Ends::BackInLoop, "", ""},
        // A connection that fails outright ends the wait at once with its
        // reason: refused (nothing listens on the tool's own address) and
        // unreachable (nobody has that address).  Nothing was sent: the
        // upload failed, not the flashing.
        FaultCase{"ConnectRefused", true, {}, 100000, Ends::Failure, "ERROR [Connection refused], upload aborted!", "", "192.168.250.1"},
        FaultCase{"ConnectUnreachable", true, {}, 100000, Ends::Failure, "ERROR [No route to host], upload aborted!", "", "192.168.250.77"},
        // A box that accepts and closes at once gives no error code, only
        // the clean close: the wait for the connection ends on that too.
        FaultCase{"AcceptedAndClosed", true, HangUpAtAccept, 100000, Ends::Failure, "ERROR [connection closed by peer], upload aborted!", "", "", 0, 300},
        // A connection reset while the header goes out: the socket's error
        // is the reason, as for a break under the body.
        FaultCase{"ResetInHeader", true, ResetInHeader, 100000, Ends::Failure, "ERROR [Connection reset by peer], upload aborted!", ""}),
    FaultName);

// The box takes the body over the serial line and then says nothing for a
// long time (its report comes only after ten minutes), and the job would
// wait for it as long.  After each interval of silence a line tells for how
// long and that Connect aborts; the job goes on waiting until the user
// does, and then the lines stop.
TEST(HttpFlashSilence, TheLogSaysHowLongTheBoxIsSilentUntilConnectAborts)
{
    E2EOptions options = HttpBox("QX230", false, {QStringLiteral("--http-report-delay"), QStringLiteral("600000")});
    options.silenceNoticeMs = 1000;
    ZT_E2E(e, options);
    ASSERT_TRUE(MakeReady(e, false));
    ImageFiles images;
    const QString image = images.make(60000);
    const QString notice = QStringLiteral("The box has sent nothing for %1 s; press Connect to abort the job");
    int noticesAtPress = -1;
    // Connect is pressed in any case, so that a missing notice fails the
    // test instead of leaving it waiting.
    const std::int64_t giveUp = NowMs() + 60000;
    WhenThen press(
        [&] {
            return e.rec.memo.contains(notice.arg(2)) || NowMs() > giveUp;
        },
        [&] {
            noticesAtPress = e.rec.memo.count(QStringLiteral("The box has sent nothing for "));
            e.press();
        });
    Flash(e, image);
    ASSERT_TRUE(press.fired()) << Escaped(e.rec.memo) << e.sim().events().join('\n').toStdString();
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Aborted) << Escaped(e.rec.memo);
    // The user's stop, told as such (no error): one box.
    EXPECT_TRUE(BoxesOf(e, MsgType::Error).isEmpty()) << Escaped(e.rec.boxTexts().join("|"));
    ASSERT_EQ(BoxesOf(e, MsgType::Information).size(), 1) << Escaped(e.rec.boxTexts().join("|"));
    EXPECT_TRUE(BoxesOf(e, MsgType::Information)[0].startsWith(Cancelled)) << Escaped(e.rec.boxTexts().join("|"));
    // Timed lines at level 0 (the log's verbosity here), the silence
    // growing by the interval.
    EXPECT_TRUE(e.rec.memo.contains(QRegularExpression("\\d\\d:\\d\\d:\\d\\d " + QRegularExpression::escape(notice.arg(1)) + "\r\n")))
        << Escaped(e.rec.memo);
    EXPECT_TRUE(e.rec.memo.contains(" " + notice.arg(2) + "\r\n")) << Escaped(e.rec.memo);
    // Nothing more once the job has ended.
    PumpFor(2500);
    EXPECT_EQ(e.rec.memo.count(QStringLiteral("The box has sent nothing for ")), noticesAtPress) << Escaped(e.rec.memo);
    EXPECT_EQ(e.sim().eventCount("flash-written"), 0);
}

// The second stage finds no CA: the tool says so once and disconnects; the
// box never becomes ready for a flash.
class HttpNoCa : public testing::TestWithParam<bool> {};

TEST_P(HttpNoCa, DisconnectsWithItsMessage)
{
    ZT_E2E(e, HttpBox("QX230", GetParam(), {QStringLiteral("--no-ca")}));
    e.press();
    ASSERT_TRUE(e.sim().waitForEvent("no-ca", 60000)) << Escaped(e.rec.memo);
    const QString text = QStringLiteral("No CA found by 2nd stage loader, please contact support at Quastel!");
    ASSERT_TRUE(WaitUntil([&] { return e.form().Bt_StartStop.tag == 0; }, 5000));
    EXPECT_EQ(e.rec.boxTexts(), QStringList{text});
    EXPECT_EQ(e.memoCount(text), 1);
    EXPECT_FALSE(e.form().Bt_Flash.enabled);
    EXPECT_FALSE(e.form().session().comPort().Connected());
    EXPECT_TRUE(e.rec.readyBoxes.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(BothModes, HttpNoCa, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Networked" : "Serial"; });

// ---- the user presses Connect ----

struct AbortCase {
    const char* phase;
    bool network;
    QStringList simArgs;
    qint64 size;
    QString status = {};  // pressed once the status label says this...
    QString memo = {};    // ...or once the log has this
    QString boxIp = {};
};

void PrintTo(const AbortCase& c, std::ostream* os)
{
    *os << c.phase << LinkWords(c.network);
}

std::string AbortName(const testing::TestParamInfo<AbortCase>& info)
{
    return std::string(info.param.phase) + LinkSuffix(info.param.network);
}

class HttpFlashAbort : public testing::TestWithParam<AbortCase> {};

// The job ends with message 62 alone, the tool is disconnected, the port
// stays closed, and the next Connect opens it and finds the box again.
TEST_P(HttpFlashAbort, ConnectAbortsAndTheNextConnectWorks)
{
    const AbortCase& c = GetParam();
    E2EOptions options = HttpBox("QX230", c.network, c.simArgs);
    options.debugLevel = 1;
    ZT_E2E(e, options);
    ASSERT_TRUE(MakeReady(e, c.network));
    if (!c.boxIp.isEmpty())
        e.form().session().settings().boxIp = c.boxIp; // the address the job connects to
    ImageFiles images;
    const QString image = images.make(c.size);
    QString pressedIn;
    WhenThen press(
        [&] { return c.status.isEmpty() ? e.rec.memo.contains(c.memo) : Status(e) == c.status; },
        [&] {
            pressedIn = Status(e);
            e.press();
        });
    Flash(e, image);
    ASSERT_TRUE(press.fired()) << Escaped(e.rec.memo);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Aborted) << Escaped(e.rec.memo);
    // The user's stop, told as such (no error): one box.
    EXPECT_TRUE(BoxesOf(e, MsgType::Error).isEmpty()) << Escaped(e.rec.boxTexts().join("|"));
    ASSERT_EQ(BoxesOf(e, MsgType::Information).size(), 1) << Escaped(e.rec.boxTexts().join("|"));
    EXPECT_TRUE(BoxesOf(e, MsgType::Information)[0].startsWith(Cancelled)) << Escaped(e.rec.boxTexts().join("|"));
    EXPECT_EQ(e.rec.boxes.size(), 1u) << Escaped(e.rec.boxTexts().join("|"));
    EXPECT_EQ(e.form().Bt_StartStop.tag, 0);
    EXPECT_EQ(e.sim().eventCount("flash-written"), 0);
    // The clean-up left the port closed, and it stays so.
    PumpFor(300);
    EXPECT_FALSE(e.form().session().comPort().Connected());
    if (c.status == "Calculating checksum...") {
        EXPECT_EQ(e.sim().eventCount("http-request"), 0);
        EXPECT_EQ(e.sim().eventCount("http-connection"), 0);
    }
    if (!c.boxIp.isEmpty()) {
        EXPECT_EQ(e.sim().eventCount("http-connection"), 0);
    }

    e.form().BoxIP.text = e.pair() ? e.pair()->options().boxIp : QStringLiteral("192.168.0.20");
    e.rec.boxes.clear();
    e.press();
    EXPECT_TRUE(e.form().session().comPort().Connected()) << Escaped(e.rec.memo);
    e.sim().powerCycle();
    EXPECT_TRUE(e.waitStatus(c.network ? "Box is in networked HTTP mode" : "Box is in serial HTTP mode", 60000))
        << Escaped(Status(e));
    EXPECT_TRUE(e.rec.boxes.empty()) << Escaped(e.rec.boxTexts().join("|"));
}

const QStringList SlowEndlessHeader{QStringLiteral("--http-endless-header"), QStringLiteral("--endless-rate"), QStringLiteral("16")};
const QStringList LongFlashing{QStringLiteral("--http-flash-ms"), QStringLiteral("20000")};

INSTANTIATE_TEST_SUITE_P(
    EveryPhase, HttpFlashAbort,
    testing::Values(
        AbortCase{"Checksum", true, {}, 8 * MiB, "Calculating checksum...", ""},
        AbortCase{"Checksum", false, {}, 8 * MiB, "Calculating checksum...", ""},
        AbortCase{"Connecting", true, {}, 1000, "", "Connecting...", "192.168.250.77"},
        AbortCase{"DummyRequest", false, {}, 1000, "", "send fake..."},
        AbortCase{"Answer", true, SlowEndlessHeader, 1000, "", "HTTP/1.1 200 OK"},
        AbortCase{"Answer", false, SlowEndlessHeader, 1000, "", "HTTP/1.1 200 OK"},
        AbortCase{"Body", true, NeverRead, 16 * MiB, "Uploading file to box...", ""},
        AbortCase{"Body", false, {}, 1 * MiB, "Uploading file to box...", ""},
        AbortCase{"Flashing", true, LongFlashing, 1000, "box is flashing from its memory...", ""},
        AbortCase{"Flashing", false, LongFlashing, 1000, "box is flashing from its memory...", ""}),
    AbortName);

// A click that comes the moment the box starts flashing (queued behind the
// step, so it runs in the very next pump) is the user's abort, not a
// connection the box lost.
class HttpFlashClickAsFlashingBegins : public testing::TestWithParam<bool> {};

TEST_P(HttpFlashClickAsFlashingBegins, IsTheUsersAbort)
{
    ZT_E2E(e, HttpBox("QX230", GetParam(), LongFlashing));
    ASSERT_TRUE(MakeReady(e, GetParam()));
    ImageFiles images;
    const QString image = images.make(1000);
    bool queued = false;
    e.rec.onFormChanged = [&](FormPart part) {
        if (queued || part != FormPart::Status || Status(e) != QLatin1String("box is flashing from its memory..."))
            return;
        queued = true;
        QTimer::singleShot(0, [&] { e.press(); });
    };
    Flash(e, image);
    e.rec.onFormChanged = nullptr;
    ASSERT_TRUE(queued) << Escaped(e.rec.memo);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Aborted) << Escaped(e.rec.memo);
    // The user's stop, told as such (no error): one box.
    EXPECT_TRUE(BoxesOf(e, MsgType::Error).isEmpty()) << Escaped(e.rec.boxTexts().join("|"));
    ASSERT_EQ(BoxesOf(e, MsgType::Information).size(), 1) << Escaped(e.rec.boxTexts().join("|"));
    EXPECT_TRUE(BoxesOf(e, MsgType::Information)[0].startsWith(Cancelled)) << Escaped(e.rec.boxTexts().join("|"));
    EXPECT_EQ(e.memoCount(QStringLiteral("Flashing failed")), 0) << Escaped(e.rec.memo);
}

INSTANTIATE_TEST_SUITE_P(BothLinks, HttpFlashClickAsFlashingBegins, testing::Values(true, false), LinkName);

// Closing the window while the body goes out asks first; Yes stops the job
// without further boxes and the program ends.
class HttpFlashClose : public testing::TestWithParam<bool> {};

TEST_P(HttpFlashClose, ClosingTheWindowDuringTheBodyAsksAndYesEnds)
{
    const bool network = GetParam();
    ZT_E2E(e, HttpBox("QX230", network));
    ASSERT_TRUE(MakeReady(e, network));
    ImageFiles images;
    const QString image = images.make(network ? 16 * MiB : 1 * MiB);
    bool mayClose = true;
    WhenThen close([&] { return Status(e) == "Uploading file to box..."; },
                   [&] {
                       e.rec.answers = {MsgResult::Yes};
                       e.form().Invoke([&] { mayClose = e.form().FormCloseQuery(); });
                   });
    Flash(e, image);
    ASSERT_TRUE(close.fired());
    EXPECT_FALSE(mayClose);  // the window waits for the job to unwind
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Aborted);
    ASSERT_EQ(e.rec.boxes.size(), 1u) << Escaped(e.rec.boxTexts().join("|"));
    EXPECT_EQ(e.rec.boxes[0].buttons, MsgButtons::YesNo);
    EXPECT_TRUE(e.rec.boxes[0].text.startsWith("A job is running."));
    EXPECT_TRUE(e.rec.terminated);
    EXPECT_EQ(e.form().Bt_StartStop.tag, 0);
    EXPECT_FALSE(e.form().jobRunning());
    EXPECT_EQ(e.sim().eventCount("flash-written"), 0);
    EXPECT_FALSE(e.form().session().comPort().Connected());
}

INSTANTIATE_TEST_SUITE_P(BothWays, HttpFlashClose, testing::Values(true, false), LinkName);

// ---- output in awkward pieces ----

struct SplitCase {
    const char* name;
    bool network;
    QStringList simArgs;
    const char* simFault;  // the simulator's fault event that shows the case was met
    bool success;          // else: back in the loop without a word
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name << LinkWords(c.network);
}

std::string SplitName(const testing::TestParamInfo<SplitCase>& info)
{
    return std::string(info.param.name) + LinkSuffix(info.param.network);
}

class HttpFlashSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(HttpFlashSplit, IsRecognisedWhole)
{
    const SplitCase& c = GetParam();
    ZT_E2E(e, HttpBox("QX230", c.network, c.simArgs));
    ASSERT_TRUE(MakeReady(e, c.network));
    ImageFiles images;
    const QString image = images.make(60000);
    Flash(e, image);
    ASSERT_NE(LastJob(e), nullptr);
    // Back in the loop without a word is no success for the front ends.
    EXPECT_EQ(LastJob(e)->outcome, c.success ? JobOutcome::Succeeded : JobOutcome::Failed) << Escaped(e.rec.memo);
    if (*c.simFault) {
        // The box's note of it may come a moment after the job has ended.
        const bool met = WaitUntil(
            [&] {
                for (const QString& line : e.sim().eventsNamed("fault")) {
                    if (BoxSimProcess::field(line, "kind") == QLatin1String(c.simFault))
                        return true;
                }
                return false;
            },
            5000);
        EXPECT_TRUE(met) << Escaped(e.sim().events().join("\n"));
    }
    if (c.success) {
        EXPECT_EQ(Status(e), "OK, flash-copy succeeded");
        EXPECT_EQ(WithoutSummary(e.rec.boxTexts()), QStringList{"Box was flashed successfully"});
        EXPECT_TRUE(ReadFile(e.sim().flashFile()) == ReadFile(image));
        // The success came with the box's real last line, not earlier.
        const int verifying = e.rec.memo.indexOf(QStringLiteral("Log +++ verifying image"));
        EXPECT_GE(verifying, 0);
        EXPECT_GT(e.rec.memo.indexOf("OK, flash-copy succeeded"), verifying);
    } else {
        EXPECT_EQ(Status(e), BackInLoop);
        EXPECT_TRUE(e.rec.boxes.empty());
    }
    if (c.network && c.simFault == std::string("http-stay-open")) {
        // The box kept the connection; the tool hung up.
        EXPECT_TRUE(e.sim().waitForEvent("http-closed", 5000));
    }
}

const QStringList ProgressAndSuccess{QStringLiteral("--http-extra-line"),
                                     QStringLiteral("--- 009 progress: *** 999 flashing done, not yet")};

INSTANTIATE_TEST_SUITE_P(
    Box, HttpFlashSplit,
    testing::Values(
        SplitCase{"AnswerInPieces", true, {QStringLiteral("--http-split-answer")}, "http-split-answer", true},
        SplitCase{"AnswerInPieces", false, {QStringLiteral("--http-split-answer")}, "http-split-answer", true},
        SplitCase{"SuccessOnAConnectionKeptOpen", true, {QStringLiteral("--http-stay-open")}, "http-stay-open", true},
        SplitCase{"ProgressLineSaying999", true, ProgressAndSuccess, "", true},
        SplitCase{"ProgressLineSaying999", false, ProgressAndSuccess, "", true},
        SplitCase{"LoopLineSplit", false,
                  {QStringLiteral("--http-no-report"), QStringLiteral("--http-loop-line"), QStringLiteral("split")},
                  "http-loop-line", false},
        SplitCase{"SuccessWithTheLoopLine", false, {QStringLiteral("--http-loop-line"), QStringLiteral("with-last")},
                  "http-loop-line", true}),
    SplitName);

} // namespace
