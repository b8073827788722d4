// The verify job against the box in memory: where it finds the difference
// (the first block, a short last block, an image within one block), how it
// fails when the box gives no CRC or contradicts itself, that it refuses
// models without the check, and that it never sends a request that
// changes the box.
#include "JobRig.h"

#include "locale/Catalogue.h"

#include <QFile>
#include <gtest/gtest.h>
#include <functional>
#include <optional>

using namespace zt;
using namespace zt::test;

namespace {

// Requests that change the box.
int ChangingRequests(const FakeQxBox& box)
{
    // The count goes up by one for a request with one of the four codes, as the combined condition
    // is a bool. CRC and download requests leave it at 0.
    int n = 0;
    for (const BoxRequest& r : box.requests)
        n += r.op == OP_UPLOAD || r.op == OP_FLASHERASE || r.op == OP_FLASHCOPY || r.op == OP_FLASHLOCK;
    return n;
}

// Without leading zeros, as the job prints image offsets: 0x20000. toUpper applies to the digits
// alone, so the x stays small.
QString Hex(std::uint32_t value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper();
}

// Padded to eight digits, the form in which the job prints flash addresses.
QString Hex8(std::uint32_t value)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

// Padded to two digits, the form for a single byte: 5 becomes 0x05.
QString Hex2(std::uint8_t value)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

// One row of the table: the image, the flipped byte, the user's answer and an optional fault, then
// the expected result. The defaults describe a failed job without a fault and without a block, so
// a row states only what departs from that.
struct VerifyCase {
    const char* what;
    std::int64_t size;
    std::int64_t changedAt;   // -1: the flash holds the image
    MsgResult readBack;       // the answer to the question
    // Faults: the answer to the n-th CRC request (from 1) instead of the box's.
    int crcRequest = 0;
    // Used only when crcRequest is 1 or more. The count of requests starts at 1, so the default of
    // 0 never matches and the box answers for itself.
    std::optional<std::int32_t> crcAnswer;
    // What the job ends with.
    JobOutcome outcome = JobOutcome::Failed;
    // The offset counts from the start of the image; -1 means that no block is named, so the
    // question must not appear. The size is what a read-back has to fetch, which is less than
    // 0x20000 for a short last block.
    std::int64_t blockOffset = -1, blockSize = 0;
    const char* failure = ""; // the text that ends the job, "" for the figures
};

// googletest finds this by the argument's type and prints the name of the case instead of the raw
// bytes of the struct.
void PrintTo(const VerifyCase& c, std::ostream* os)
{
    *os << c.what;
}

class VerifyJob : public testing::TestWithParam<VerifyCase> {
protected:
    // The test compares message texts, so the language tables have to be built before a job runs.
    void SetUp() override { BuildLocales(); }
};

TEST_P(VerifyJob, FindsTheDifferenceWithoutChangingTheBox)
{
    const VerifyCase& c = GetParam();
    JobRig rig("QX110");
    const std::vector<std::uint8_t> image = JobRig::ImageBytes(c.size, -1, 4);
    const QString path = rig.writeImage(QStringLiteral("fw.img"), c.size, -1, 4);
    std::copy(image.begin(), image.end(), rig.box.flash.begin());
    if (c.changedAt >= 0)
        rig.box.flash[std::size_t(c.changedAt)] ^= 0x81;
    const std::vector<std::uint8_t> flashBefore = rig.box.flash;
    int crcs = 0;
    rig.box.answer = [&](const BoxRequest& r) -> std::optional<std::int32_t> {
        if (r.op == OP_CALCCRC32 && ++crcs == c.crcRequest)
            return c.crcAnswer;
        return std::nullopt;
    };
    rig.rec().fileAnswers = {path};
    rig.rec().answers = {c.readBack};
    rig.form().Invoke([&] { rig.form().Verify1Click(); });

    EXPECT_EQ(rig.rec().dialogTitles, QStringList{QStringLiteral("Verify against image")});
    ASSERT_EQ(rig.rec().finishedJobs.size(), 1u) << rig.rec().memo.toStdString();
    const RecordedJob& job = rig.rec().finishedJobs[0];
    EXPECT_EQ(job.name, QStringLiteral("verify"));
    EXPECT_EQ(job.outcome, c.outcome) << job.detail.toStdString() << "\n" << rig.rec().memo.toStdString();
    const QString question = QStringLiteral("Read this block back to find the first differing byte?");
    // Narrowed down to a block: the question is asked.
    EXPECT_EQ(rig.rec().boxTexts().contains(question), c.blockOffset >= 0);
    if (c.blockOffset >= 0 && !*c.failure) {
        const QString block = QStringLiteral("The box's flash differs from the image in the block at %1 (offset %2 in the image)")
                                  .arg(Hex8(FakeQxBox::FlashBase + std::uint32_t(c.blockOffset)), Hex(std::uint32_t(c.blockOffset)));
        if (c.readBack == MsgResult::Yes) {
            const auto at = std::size_t(c.changedAt);
            const QString byte = QStringLiteral("First differing byte at offset %1 in the image: box %2, image %3")
                                     .arg(Hex(std::uint32_t(at)), Hex2(rig.box.flash[at]), Hex2(image[at]));
            EXPECT_EQ(job.detail, block + QStringLiteral("\r\n") + byte);
        } else {
            EXPECT_EQ(job.detail, block);
        }
        // The difference is what the user asked to find out: its figures
        // come in an information box, not an error.
        const QString result = QStringLiteral("The box differs from the image: first in the block at %1 (offset %2 in the image).")
                                   .arg(Hex8(FakeQxBox::FlashBase + std::uint32_t(c.blockOffset)), Hex(std::uint32_t(c.blockOffset)));
        ASSERT_FALSE(rig.rec().boxes.empty());
        EXPECT_EQ(rig.rec().boxes.back().type, MsgType::Information);
        EXPECT_EQ(rig.rec().boxes.back().text.section(QStringLiteral("\r\n"), 0, 0), result);
        EXPECT_EQ(rig.rec().boxes.back().text.contains(QStringLiteral("First differing byte")), c.readBack == MsgResult::Yes);
    } else if (c.outcome == JobOutcome::Failed && !rig.rec().boxes.empty()) {
        // A verify that could not compare failed.
        EXPECT_EQ(rig.rec().boxes.back().type, MsgType::Error);
    }
    // With Yes the one block was read back, and only it.
    const auto downloads = rig.box.requestsWith(OP_DOWNLOAD);
    ASSERT_EQ(downloads.size(), c.blockOffset >= 0 && c.readBack == MsgResult::Yes ? 1u : 0u);
    if (!downloads.empty()) {
        EXPECT_EQ(downloads[0].a, FakeQxBox::FlashBase + std::uint32_t(c.blockOffset));
        EXPECT_EQ(downloads[0].b, std::uint32_t(c.blockSize));
    }
    if (*c.failure)
        EXPECT_EQ(job.detail, QString::fromUtf8(c.failure));
    if (c.outcome == JobOutcome::Succeeded)
        EXPECT_TRUE(rig.rec().boxTexts().contains(QStringLiteral("OK, the box's flash matches the image")));
    // Every CRC the box was asked for starts on an erase block of the image
    // and ends within it.
    for (const BoxRequest& r : rig.box.requestsWith(OP_CALCCRC32)) {
        EXPECT_EQ((r.a - FakeQxBox::FlashBase) % 0x20000, 0u) << Hex(r.a).toStdString();
        EXPECT_LE(std::int64_t(r.a - FakeQxBox::FlashBase) + r.b, c.size) << Hex(r.a).toStdString();
    }
    EXPECT_EQ(ChangingRequests(rig.box), 0);
    EXPECT_TRUE(rig.box.flash == flashBefore);
    EXPECT_TRUE(rig.form().Verify1.enabled) << "Verify is usable again";
}

// In bytes 393216 + 77 = 393293. The last block starts at 0x60000, and its last byte, Short - 1,
// is at 0x6004C.
constexpr std::int64_t Short = 0x60000 + 77; // three blocks and a short one

// An offset is rounded down to its block: 0x30000 lies in block 1, so 0x20000 is expected. A false
// first CRC with equal flash makes the whole differ while its halves match. A false fourth one
// still names the right block, but the bytes read back do not fit it.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyJob,
    testing::Values(
        VerifyCase{"matches", Short, -1, MsgResult::Yes, 0, std::nullopt, JobOutcome::Succeeded},
        VerifyCase{"first byte, read back", Short, 0, MsgResult::Yes, 0, std::nullopt, JobOutcome::Failed, 0, 0x20000},
        VerifyCase{"in the short last block, read back", Short, Short - 1, MsgResult::Yes, 0, std::nullopt,
                   JobOutcome::Failed, 0x60000, 77},
        VerifyCase{"in the short last block, not read back", Short, 0x60010, MsgResult::No, 0, std::nullopt,
                   JobOutcome::Failed, 0x60000, 77},
        VerifyCase{"image within one block", 1000, 500, MsgResult::Yes, 0, std::nullopt, JobOutcome::Failed, 0, 1000},
        VerifyCase{"no CRC from the box", Short, 0x100, MsgResult::Yes, 1, -1, JobOutcome::Failed, -1, 0,
                   "ERROR while getting flashCRC32 from box!!"},
        VerifyCase{"halves agree where the whole did not", Short, -1, MsgResult::Yes, 1, 0x1234, JobOutcome::Failed, -1, 0,
                   "The box's flash from 0x7F800000 gave another CRC-32 than its two halves: it changed while it was "
                   "compared"},
        // The fourth CRC names block 1 (whole, block 0, blocks 1 to 3, block 1).
        VerifyCase{"block read back disagrees with the box's CRC", Short, 0x30000, MsgResult::Yes, 4, 0x1234,
                   JobOutcome::Failed, 0x20000, 0x20000, "ERROR, CRC32 on flash from box not equal local CRC32!!"}),
    [](const testing::TestParamInfo<VerifyCase>& info) {
        // googletest accepts letters, digits and underscores in these names and needs them to be
        // unique, so two cases must not differ in punctuation alone. "box's CRC" becomes
        // box_s_CRC.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(VerifyJobRefusals, NothingIsSentForAModelWithoutTheCheckOrWithoutAnImage)
{
    BuildLocales();
    {
        SCOPED_TRACE("QX220");
        JobRig rig("QX220");
        rig.rec().fileAnswers = {rig.writeImage(QStringLiteral("fw.img"), 4096)};
        const std::size_t before = rig.box.requests.size();
        EXPECT_FALSE(rig.form().Verify1.enabled);
        rig.form().Invoke([&] { rig.form().Verify1Click(); });
        ASSERT_EQ(rig.rec().finishedJobs.size(), 1u);
        EXPECT_EQ(rig.rec().finishedJobs[0].outcome, JobOutcome::Failed);
        EXPECT_EQ(rig.rec().finishedJobs[0].detail,
                  QStringLiteral("Verify is not offered for the QX220: its loader does not check its flash"));
        EXPECT_TRUE(rig.rec().dialogTitles.isEmpty());
        EXPECT_EQ(rig.box.requests.size(), before);
    }
    {
        SCOPED_TRACE("no file chosen");
        JobRig rig("QX110");
        const std::size_t before = rig.box.requests.size();
        rig.form().Invoke([&] { rig.form().Verify1Click(); });
        ASSERT_EQ(rig.rec().finishedJobs.size(), 1u);
        EXPECT_EQ(rig.rec().finishedJobs[0].outcome, JobOutcome::Cancelled);
        EXPECT_TRUE(rig.rec().boxes.empty());
        EXPECT_EQ(rig.box.requests.size(), before);
    }
    {
        SCOPED_TRACE("a folder");
        JobRig rig("QX110");
        rig.rec().fileAnswers = {rig.dir.path()};
        const std::size_t before = rig.box.requests.size();
        rig.form().Invoke([&] { rig.form().Verify1Click(); });
        ASSERT_EQ(rig.rec().finishedJobs.size(), 1u);
        EXPECT_EQ(rig.rec().finishedJobs[0].detail, QStringLiteral("ERROR opening File 21 (Is a directory)"));
        EXPECT_EQ(rig.box.requests.size(), before);
    }
}

} // namespace
