// The bar during a step that moves it for every block: the session holds
// the position back until the front end can look (an event pass, any other
// output of the session, the range's end), so that a front end on another
// thread is not woken for every block; and a held position never comes
// after one that replaced it.
#include "JobRig.h"

#include "locale/Catalogue.h"
#include "session/BoxSession.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <functional>
#include <vector>

using namespace zt;
using namespace zt::test;

namespace {

// Writes down, in order, what reached it: "bar N" for the bar's position,
// "pass N" for an event pass (with the position it knew then), and the
// other outputs by kind.
class OrderFrontEnd : public SessionFrontEnd {
public:
    QStringList events;
    int position = -1;

    void logAppend(const QString& text) override { events << QStringLiteral("log ") + text.trimmed(); }
    void logCleared() override { events << QStringLiteral("log cleared"); }
    void statusChanged(const QString& text) override { events << QStringLiteral("status ") + text; }
    void progressChanged(int at, int, int) override
    {
        position = at;
        events << QStringLiteral("bar %1").arg(at);
    }
    void figuresChanged(const QString& text) override { events << QStringLiteral("figures ") + text; }
    void boxTypeChanged(const QString&) override {}
    void repaint() override {}
    void commandsChanged(bool enable) override { events << QStringLiteral("commands %1").arg(enable); }
    void flashCommandChanged(bool) override {}
    void message(MsgType, const QString& text) override { events << QStringLiteral("message ") + text; }
    MsgResult ask(MsgType, const QString& text) override
    {
        events << QStringLiteral("ask ") + text;
        return MsgResult::No;
    }
    QString openFile(const TFileDialog&) override { return QString(); }
    QString saveFile(const TFileDialog&) override { return QString(); }
    void processMessages() override { events << QStringLiteral("pass %1").arg(position); }
    bool processPendingMessages() override
    {
        processMessages();
        return false;
    }
    void ended() override {}
};

struct HoldCase {
    const char* name;
    std::function<void(BoxSession&)> steps; // after the range 0..4096 at 0
    QStringList expected;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class ProgressHold : public testing::TestWithParam<HoldCase> {};

TEST_P(ProgressHold, TheFrontEndSeesWhereTheStepStandsWheneverItCanLook)
{
    const HoldCase& c = GetParam();
    OrderFrontEnd fe;
    BoxSession session(fe);
    session.SetProgressRange(0, 4096);
    session.SetProgress(0);
    fe.events.clear();
    c.steps(session);
    EXPECT_EQ(fe.events, c.expected) << fe.events.join(u'|').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressHold,
    testing::Values(
        HoldCase{"HeldUntilThePass",
                 [](BoxSession& s) {
                     s.AdvanceProgress(1024);
                     s.AdvanceProgress(2048);
                     s.AdvanceProgress(3072);
                     s.doEvents();
                 },
                 {"bar 3072", "pass 3072"}},
        HoldCase{"HeldUntilTheGivenPasses",
                 [](BoxSession& s) {
                     s.AdvanceProgress(1024);
                     s.doEvents(3);
                 },
                 {"bar 1024", "pass 1024"}},
        HoldCase{"TheEndAtOnce",
                 [](BoxSession& s) {
                     s.AdvanceProgress(1024);
                     s.AdvanceProgress(4096);
                 },
                 {"bar 4096"}},
        HoldCase{"NotToldTwice",
                 [](BoxSession& s) {
                     s.AdvanceProgress(1024);
                     s.doEvents();
                     s.AdvanceProgress(1024);
                     s.doEvents();
                 },
                 {"bar 1024", "pass 1024", "pass 1024"}},
        HoldCase{"BeforeAStatus",
                 [](BoxSession& s) {
                     s.AdvanceProgress(2048);
                     s.SetStatus(QStringLiteral("next step"));
                 },
                 {"bar 2048", "status next step"}},
        HoldCase{"BeforeTheFigures",
                 [](BoxSession& s) {
                     s.AdvanceProgress(2048);
                     s.SetFigures(QStringLiteral("10 kb/s"));
                 },
                 {"bar 2048", "figures 10 kb/s"}},
        HoldCase{"BeforeALogLine",
                 [](BoxSession& s) {
                     s.AdvanceProgress(1024);
                     s.MemoAddLine(QStringLiteral("a line"));
                 },
                 {"bar 1024", "log a line"}},
        HoldCase{"BeforeAQuestion",
                 [](BoxSession& s) {
                     s.AdvanceProgress(1024);
                     s.MessageBox(MsgType::Confirmation, QStringLiteral("go on?"), MsgButtons::YesNo);
                 },
                 {"bar 1024", "ask go on?"}},
        HoldCase{"BeforeTheButtons",
                 [](BoxSession& s) {
                     s.AdvanceProgress(1024);
                     s.EnableButtons(true);
                 },
                 {"bar 1024", "commands 1"}},
        HoldCase{"BeforeWhatAJobTellsTheFrontEndItself",
                 [](BoxSession& s) {
                     s.AdvanceProgress(3072);
                     s.frontEnd().message(MsgType::Error, QStringLiteral("failed"));
                 },
                 {"bar 3072", "message failed"}},
        HoldCase{"ReplacedByANewPositionNeverComesAfterIt",
                 [](BoxSession& s) {
                     s.AdvanceProgress(3072);
                     s.SetProgress(0);
                     s.doEvents();
                 },
                 {"bar 0", "pass 0"}},
        HoldCase{"ReplacedByANewRangeNeverComesAfterIt",
                 [](BoxSession& s) {
                     s.AdvanceProgress(3072);
                     s.SetProgressRange(0, 100);
                     s.doEvents();
                 },
                 {"bar 100", "pass 100"}}),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// The flash jobs' uploads move the bar block by block; the front end is
// told where they stand at the session's passes and at their end, not once
// a block.  (The scripted link pumps without the session's passes: what is
// left is the end and what other output carried.)
struct UploadCase {
    const char* name;
    bool changedOnly;   // only the changed blocks (one erase block differs)
    int uploadedBlocks; // 1024-byte blocks the upload sends
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class UploadProgress : public testing::TestWithParam<UploadCase> {};

TEST_P(UploadProgress, TheUploadTellsTheBarAtItsEndNotForEveryBlock)
{
    const UploadCase& c = GetParam();
    BuildLocales();
    JobRig rig;
    constexpr std::int64_t EraseBlock = 0x20000;
    const std::int64_t size = c.changedOnly ? 2 * EraseBlock : std::int64_t(c.uploadedBlocks) * 1024;
    const QString image = rig.writeImage(QStringLiteral("image.bin"), size, -1, 3);
    if (c.changedOnly) {
        const std::vector<std::uint8_t> bytes = JobRig::ImageBytes(size, -1, 3);
        std::copy(bytes.begin(), bytes.end(), rig.box.flash.begin());
        rig.box.flash[10] ^= 0x42; // the first erase block differs
        rig.form().ChangedOnly1Click();
    }
    std::size_t uploadFrom = 0, uploadTo = 0;
    rig.rec().onFormChanged = [&](FormPart part) {
        if (part != FormPart::Status)
            return;
        if (rig.form().Lb_Status.caption == Translate(18, QStringLiteral("Uploading file to box...")))
            uploadFrom = rig.rec().positions.size();
        else if (uploadFrom != 0 && uploadTo == 0)
            uploadTo = rig.rec().positions.size();
    };
    rig.rec().answers = {MsgResult::No};
    rig.rec().fileAnswers = {image};
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
    rig.rec().onFormChanged = nullptr;

    ASSERT_FALSE(rig.rec().finishedJobs.empty());
    EXPECT_EQ(rig.rec().finishedJobs.back().outcome, JobOutcome::Succeeded) << rig.rec().memo.toStdString();
    EXPECT_EQ(rig.box.requestsWith(OP_UPLOAD).size(), std::size_t(c.uploadedBlocks));
    ASSERT_GT(uploadFrom, 0u);
    ASSERT_GT(uploadTo, uploadFrom);
    std::vector<int> shown(rig.rec().positions.begin() + std::ptrdiff_t(uploadFrom),
                           rig.rec().positions.begin() + std::ptrdiff_t(uploadTo));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), c.uploadedBlocks * 1024) << "the upload's end was not shown";
    // Only acknowledged blocks, in order, and far fewer reports than blocks.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i] % 1024, 0) << shown[i];
        if (i > 0) {
            EXPECT_GT(shown[i], shown[i - 1]);
        }
    }
    EXPECT_LT(shown.size(), std::size_t(c.uploadedBlocks / 4))
        << shown.size() << " reports for " << c.uploadedBlocks << " blocks";
}

INSTANTIATE_TEST_SUITE_P(Jobs, UploadProgress,
                         testing::Values(UploadCase{"FullFlash", false, 64}, UploadCase{"ChangedOnly", true, 128}),
                         [](const testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

} // namespace
