// A flash job's first line of its own, before it sends anything to the
// box: the image's name, size and standard CRC-32, so that a user can
// compare it with the figure the maker publishes.
#include "JobRig.h"

#include "locale/Catalogue.h"
#include "loader/LoaderImages.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <functional>

using namespace zt;
using namespace zt::test;

namespace {

// The standard CRC-32 (reflected, preset and inverted), bit by bit.
std::uint32_t ReferenceCrc32(const std::uint8_t* data, std::size_t n)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}


struct LineCase {
    const char* what;
    const char* model;
    bool network;
    bool secondStage;
    std::int64_t size; // of the image file (unused for the second stage)
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.what;
}

class ImageChecksumLine : public testing::TestWithParam<LineCase> {
protected:
    void SetUp() override { BuildLocales(); }
};

TEST_P(ImageChecksumLine, ComesFirstAndBeforeTheUpload)
{
    const LineCase& c = GetParam();
    JobRig rig(c.model, c.network);
    QString name;
    std::vector<std::uint8_t> bytes;
    if (c.secondStage) {
        const EmbeddedImage second = GetEmbeddedImage(LoaderImage::SecondStage);
        bytes.assign(second.data, second.data + second.size);
        name = QStringLiteral("(the built-in second-stage loader)");
        rig.rec().answers = {MsgResult::Yes};
    } else {
        bytes = JobRig::ImageBytes(c.size, -1, 5);
        name = rig.writeImage(QStringLiteral("fw.img"), c.size, -1, 5);
        rig.rec().fileAnswers = {name};
    }
    // What the log held when the first request reached the box.
    QString memoAtFirstRequest;
    bool seen = false;
    rig.box.onRequest = [&](const BoxRequest&) {
        if (!seen)
            memoAtFirstRequest = rig.rec().memo;
        seen = true;
    };
    const int before = int(Lines(rig.rec().memo).size());
    rig.form().Invoke([&] {
        if (c.secondStage)
            rig.form().Bt_Flash2ndClick();
        else
            rig.form().Bt_FlashClick();
    });
    ASSERT_TRUE(seen);

    const QString expected = QStringLiteral("Image %1: %2 bytes, CRC-32 0x%3")
                                 .arg(name)
                                 .arg(qint64(bytes.size()))
                                 .arg(ReferenceCrc32(bytes.data(), bytes.size()), 8, 16, QLatin1Char('0'));
    const QStringList atRequest = Lines(memoAtFirstRequest).mid(before);
    // The job's start summary, then the image line, before anything is sent.
    ASSERT_GE(atRequest.size(), 2) << rig.rec().memo.toStdString();
    EXPECT_TRUE(atRequest[0].startsWith(QStringLiteral("Job ")) && atRequest[0].contains(QStringLiteral(" started: box ")))
        << atRequest[0].toStdString();
    EXPECT_EQ(atRequest[1], expected) << rig.rec().memo.toStdString();
    EXPECT_EQ(Lines(rig.rec().memo).count(expected), 1);
    ASSERT_FALSE(rig.rec().finishedJobs.empty());
    EXPECT_EQ(rig.rec().finishedJobs.back().outcome, JobOutcome::Succeeded) << rig.rec().memo.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Flash, ImageChecksumLine,
    testing::Values(LineCase{"file_over_serial", "QX110", false, false, 0x30000 + 77},
                    // more than one piece of the checksum pass
                    LineCase{"file_over_UDP_several_pieces", "QX110", true, false, 3 * 0x10000 + 5},
                    LineCase{"second_stage", "QX220", false, true, 0}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.what); });

} // namespace
