// Flashing only changed blocks against the box in memory: which ranges of
// erase blocks the box is asked about, what it is sent when a CRC cannot be
// read, the check of the whole image that decides (and the full flash it
// runs once when that check fails), the full flash's messages when a step
// fails, and the question that offers the full flash where the loader
// cannot compare.
#include "JobRig.h"

#include "jobs/ChangedBlocks.h"
#include "locale/Catalogue.h"
#include "session/BoxSession.h"
#include "session/JobRecord.h"

#include <QFile>
#include <gtest/gtest.h>
#include <functional>
#include <optional>
#include <set>

using namespace zt;
using namespace zt::test;

namespace {

constexpr std::uint32_t Block = 0x20000;

// ---------------------------------------------------------------- the search

struct SearchCase {
    const char* what;
    int count;
    std::vector<int> differ;  // the blocks that differ
    std::vector<int> unknown; // the first block of each range whose CRC cannot be read
    std::vector<int> found;
    int maxRequests;
};

TEST(ChangedBlocksSearch, FindsTheDifferingBlocksWithFewRequests)
{
    std::vector<int> all62;
    for (int b = 0; b < 62; ++b)
        all62.push_back(b);
    const SearchCase cases[] = {
        {"nothing differs", 62, {}, {}, {}, 1},
        {"the first block", 62, {0}, {}, {0}, 13},
        {"a middle block", 62, {30}, {}, {30}, 13},
        {"the last block", 62, {61}, {}, {61}, 13},
        {"two far apart", 62, {3, 58}, {}, {3, 58}, 25},
        {"neighbours", 62, {40, 41}, {}, {40, 41}, 25},
        {"every block", 62, all62, {}, all62, 123},
        {"one block in all", 1, {0}, {}, {0}, 1},
        // A range whose CRC cannot be read counts as differing as a whole.
        {"the whole cannot be read", 8, {}, {0}, {0, 1, 2, 3, 4, 5, 6, 7}, 1},
        {"a quarter cannot be read", 8, {5}, {4}, {4, 5}, 4},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.what);
        int requests = 0;
        const std::vector<int> found = FindDifferingBlocks(c.count, [&](int first, int end) {
            ++requests;
            EXPECT_LT(first, end);
            EXPECT_LE(end, c.count);
            for (int u : c.unknown)
                if (u == first)
                    return RangeCheck::Unknown;
            for (int d : c.differ)
                if (d >= first && d < end)
                    return RangeCheck::Differs;
            return RangeCheck::Same;
        });
        EXPECT_EQ(found, c.found);
        EXPECT_LE(requests, c.maxRequests);
        // Per-block CRCs would have asked one per block.
        if (c.differ.size() <= 2 && c.count > 8)
            EXPECT_LT(requests, c.count / 3);
    }
}

TEST(ChangedBlocksSearch, NeighboursAreMergedAndTheShortLastBlockEndsAtTheImage)
{
    const std::int64_t size = 5 * Block + 77;
    EXPECT_EQ(BlockCount(size, Block), 6);
    EXPECT_EQ(MergeBlocks({}, size, Block), std::vector<ByteRange>{});
    EXPECT_EQ(MergeBlocks({0, 1, 3, 5}, size, Block),
              (std::vector<ByteRange>{{0, 2 * Block}, {3 * Block, Block}, {5 * Block, 77}}));
    EXPECT_EQ(MergeBlocks({4, 5}, size, Block), (std::vector<ByteRange>{{4 * Block, Block + 77}}));
    EXPECT_EQ(KiB(77), 1);
    EXPECT_EQ(KiB(3 * 1024 * 128), 384);
}

// ---------------------------------------------------------------- the job

struct JobCase {
    const char* what;
    std::vector<std::int64_t> changedAt; // bytes of the flash that differ from the image
    // Faults: the box's answer instead of its own, for the n-th CRC request
    // over flash (from 1; 0: none), and from then on for every CRC over
    // the whole image in flash after the first write (-1: none).
    int crcRequest = 0;
    std::optional<std::int32_t> crcAnswer;
    bool wholeCheckFails = false;
    bool wholeCheckFailsAlways = false;
    bool failErase = false;
    // What it ends with.
    JobOutcome outcome = JobOutcome::Succeeded;
    std::vector<std::uint32_t> erased; // offsets of the erase requests
    bool fellBack = false;
    const char* detail = "";
    bool eraseRest = false; // the final erase's question answered Yes
    // The file is changed in place at this offset when the first upload
    // reaches the box (-1: never).
    std::int64_t changeFileAt = -1;
    // The blocks counted as differing, when they are not those changedAt
    // falls in (a block whose CRC cannot be read counts as differing).
    std::vector<int> differing;
};

void PrintTo(const JobCase& c, std::ostream* os)
{
    *os << c.what;
}

class ChangedOnlyJob : public testing::TestWithParam<JobCase> {
protected:
    void SetUp() override { BuildLocales(); }
};

constexpr std::int64_t Size = 7 * Block + 500;

TEST_P(ChangedOnlyJob, WritesOnlyWhatDiffersAndTheWholeCheckDecides)
{
    const JobCase& c = GetParam();
    JobRig rig("QX110");
    const std::vector<std::uint8_t> image = JobRig::ImageBytes(Size, -1, 3);
    const QString path = rig.writeImage(QStringLiteral("fw.img"), Size, -1, 3);
    std::copy(image.begin(), image.end(), rig.box.flash.begin());
    for (std::int64_t at : c.changedAt)
        rig.box.flash[std::size_t(at)] ^= 0x42;
    const std::vector<std::uint8_t> boot(rig.box.flash.begin() + 0x7C0000, rig.box.flash.end());
    rig.box.failErase = c.failErase;
    int flashCrcs = 0;
    bool written = false, failedOnce = false;
    bool fileChanged = false;
    rig.box.onRequest = [&](const BoxRequest& r) {
        if (r.op != OP_UPLOAD || c.changeFileAt < 0 || fileChanged)
            return;
        fileChanged = true;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.seek(c.changeFileAt));
        ASSERT_EQ(f.write(QByteArray(16, '\x5a')), 16);
    };
    rig.box.answer = [&](const BoxRequest& r) -> std::optional<std::int32_t> {
        if (r.op == OP_FLASHCOPY)
            written = true;
        if (r.op != OP_CALCCRC32 || r.a < FakeQxBox::FlashBase)
            return std::nullopt;
        if (++flashCrcs == c.crcRequest)
            return c.crcAnswer;
        const bool whole = r.a == FakeQxBox::FlashBase && r.b == std::uint32_t(Size);
        if (whole && written && (c.wholeCheckFailsAlways || (c.wholeCheckFails && !failedOnce))) {
            failedOnce = true;
            return std::int32_t(rig.box.flashCrc(0, std::uint32_t(Size)) ^ 1u);
        }
        return std::nullopt;
    };
    rig.form().ChangedOnly1Click();
    EXPECT_TRUE(rig.form().ChangedOnly1.checked);
    rig.rec().fileAnswers = {path};
    rig.rec().answers = {c.eraseRest ? MsgResult::Yes : MsgResult::No};
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });

    ASSERT_FALSE(rig.rec().finishedJobs.empty()) << rig.rec().memo.toStdString();
    const RecordedJob& job = rig.rec().finishedJobs.back();
    EXPECT_EQ(job.name, QStringLiteral("flash-changed"));
    EXPECT_EQ(job.outcome, c.outcome) << job.detail.toStdString() << "\n" << rig.rec().memo.toStdString();
    if (*c.detail)
        EXPECT_EQ(job.detail, QString::fromUtf8(c.detail));
    const QStringList lines = Lines(rig.rec().memo);
    const QString fallback = QStringLiteral("The flash check after writing the changed blocks failed: flashing the whole image once");
    EXPECT_EQ(lines.contains(fallback), c.fellBack) << rig.rec().memo.toStdString();
    // The final erase's question is asked once at most, also when the full
    // flash runs after the check, and not at all when nothing is written.
    const int asked = int(rig.rec().boxTexts().filter(QStringLiteral("Perform a flash-erase during the process?\r\n")).size());
    EXPECT_EQ(asked, c.changedAt.empty() ? 0 : 1);
    if (c.outcome == JobOutcome::Succeeded)
        EXPECT_TRUE(std::equal(image.begin(), image.end(), rig.box.flash.begin())) << "the box does not hold the image";
    if (c.changeFileAt >= 0) {
        // Caught before anything changed the flash: no lock bits, no erase, no copy.
        EXPECT_TRUE(rig.box.requestsWith(OP_FLASHLOCK).empty());
        EXPECT_TRUE(rig.box.requestsWith(OP_FLASHCOPY).empty());
        EXPECT_TRUE(job.detail.startsWith(QStringLiteral("the image changed while it was read: "))) << job.detail.toStdString();
    }
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), rig.box.flash.begin() + 0x7C0000)) << "the boot blocks changed";

    // The erase requests: the changed ranges first; after a fallback the
    // full flash's erase of the whole image.
    std::vector<std::uint32_t> erased;
    for (const BoxRequest& r : rig.box.requestsWith(OP_FLASHERASE))
        erased.push_back(r.a - FakeQxBox::FlashBase);
    EXPECT_EQ(erased, c.erased);
    // Only the final erase reaches past the image: from the next block
    // boundary behind it to the end of the firmware area.
    for (const BoxRequest& r : rig.box.requestsWith(OP_FLASHERASE)) {
        if (r.a - FakeQxBox::FlashBase == 8 * Block && c.eraseRest)
            EXPECT_EQ(r.b, 0x7C0000u - 8 * Block);
        else
            EXPECT_LE(std::int64_t(r.a - FakeQxBox::FlashBase) + r.b, Size) << "an erase reached past the image";
    }

    // The job's record carries the blocks that differed, of how many, the
    // bytes sent (the whole image besides after a fallback) and whether it
    // fell back, however the job ended.
    std::set<int> differing(c.differing.begin(), c.differing.end());
    if (c.differing.empty()) {
        for (std::int64_t at : c.changedAt)
            differing.insert(int(at / Block));
    }
    std::int64_t sent = c.fellBack ? Size : 0;
    for (int b : differing)
        sent += std::min<std::int64_t>(Size - std::int64_t(b) * Block, Block);
    const zt::records::Record kept =
        RecordOfJob(rig.form().session(), rig.form().session().lastJob(), WindowEnding(job.outcome, job.detail));
    EXPECT_EQ(kept.job, QStringLiteral("flash-changed"));
    EXPECT_EQ(kept.blocksDiffered, std::optional<qint64>(qint64(differing.size())));
    EXPECT_EQ(kept.blocksTotal, std::optional<qint64>(8));
    EXPECT_EQ(kept.bytesSent, std::optional<qint64>(sent));
    EXPECT_EQ(kept.fellBack, std::optional<bool>(c.fellBack));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedOnlyJob,
    testing::Values(
        JobCase{"one block", {3 * Block + 5}, 0, std::nullopt, false, false, false, JobOutcome::Succeeded, {3 * Block}},
        JobCase{"nothing", {}, 0, std::nullopt, false, false, false, JobOutcome::Succeeded, {}},
        JobCase{"one block and the final erase", {2 * Block}, 0, std::nullopt, false, false, false,
                JobOutcome::Succeeded, {2 * Block, 8 * Block}, false, "", true},
        // Nothing to write: no question, so no final erase either.
        JobCase{"nothing, the final erase not asked", {}, 0, std::nullopt, false, false, false, JobOutcome::Succeeded,
                {}, false, "", true},
        // The second request asks for the first half: unreadable, it is
        // written whole; its other half is asked on.
        JobCase{"a half whose CRC cannot be read", {6 * Block + 1}, 2, -1, false, false, false, JobOutcome::Succeeded,
                {0, 6 * Block}, false, "", false, -1, {0, 1, 2, 3, 6}},
        JobCase{"the whole check fails once: the full flash runs", {Block}, 0, std::nullopt, true, false, false,
                JobOutcome::Succeeded, {Block, 0}, true},
        JobCase{"the whole check fails again after the full flash", {Block}, 0, std::nullopt, false, true, false,
                JobOutcome::Failed, {Block, 0}, true,
                "ERROR, CRC32 on flash from box not equal local CRC32!!\r\n\r\nThe box will not start its firmware until "
                "it is flashed again; its boot monitor is intact (its blocks were locked again before the flash). Press "
                "Disconnect, then Connect, switch the box off and on, and flash again."},
        JobCase{"the image file changes during the upload, elsewhere", {3 * Block + 5}, 0, std::nullopt, false, false,
                false, JobOutcome::Failed, {}, false, "", false, 100},
        JobCase{"the image file changes during the upload, in the block sent", {3 * Block + 5}, 0, std::nullopt, false,
                false, false, JobOutcome::Failed, {}, false, "", false, 3 * Block + 2000},
        JobCase{"the erase fails", {Block}, 0, std::nullopt, false, false, true, JobOutcome::Failed, {Block}, false,
                "ERROR, flash-erase failed\r\n\r\nThe box will not start its firmware until it is flashed again; its "
                "boot monitor is intact (its blocks were locked again before the flash). Press Disconnect, then Connect, "
                "switch the box off and on, and flash again."}),
    [](const testing::TestParamInfo<JobCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// A model whose loader cannot compare its flash: Flash offers the full
// flash instead; No sends nothing, Yes runs the full flash.
TEST(ChangedOnlyOffer, WhereTheLoaderCannotCompareTheFullFlashIsOffered)
{
    BuildLocales();
    for (const MsgResult answer : {MsgResult::No, MsgResult::Yes}) {
        SCOPED_TRACE(answer == MsgResult::Yes ? "Yes" : "No");
        JobRig rig("QX220");
        const QString path = rig.writeImage(QStringLiteral("fw.nfi"), 3000);
        rig.form().ChangedOnly1Click();
        rig.rec().fileAnswers = {path};
        rig.rec().answers = {answer};
        rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
        ASSERT_FALSE(rig.rec().boxes.empty());
        EXPECT_EQ(rig.rec().boxes.front().text,
                  QStringLiteral("Flashing only changed blocks is not possible for the QX220: flash the whole image instead?"));
        if (answer == MsgResult::No) {
            EXPECT_TRUE(rig.rec().startedJobs.isEmpty());
            EXPECT_TRUE(rig.box.requestsWith(OP_UPLOAD).empty());
        } else {
            EXPECT_EQ(rig.rec().startedJobs, QStringList{QStringLiteral("flash")});
            EXPECT_EQ(rig.box.requestsWith(OP_UPLOAD).size(), 3u);
            ASSERT_FALSE(rig.rec().finishedJobs.empty());
            EXPECT_EQ(rig.rec().finishedJobs.back().outcome, JobOutcome::Succeeded);
        }
    }
}

} // namespace
