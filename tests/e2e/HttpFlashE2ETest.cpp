// Flashing the newer models over TCP port 80 and over the serial line
// against the simulated box.
#include "HttpE2E.h"

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

class HttpFlashSmoke : public testing::TestWithParam<bool> {};

TEST_P(HttpFlashSmoke, FlashesAQx230)
{
    const bool network = GetParam();
    ZT_E2E(e, HttpBox("QX230", network));
    ASSERT_TRUE(MakeReady(e, network));
    ImageFiles images;
    const QString image = images.make(300000);
    Flash(e, image);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << LastJob(e)->detail.toStdString() << e.rec.memo.toStdString();
    EXPECT_EQ(ReadFile(e.sim().flashFile()), ReadFile(image));
}

INSTANTIATE_TEST_SUITE_P(Links, HttpFlashSmoke, testing::Values(true, false), LinkName);

// The serial port cannot be opened again after the upload over TCP (the
// adapter went while the port was let go): the log says so and the
// connection ends, as for a port that is lost; the flash itself succeeded.
TEST(HttpFlashTcp, APortThatCannotBeOpenedAgainEndsTheConnection)
{
    ZT_E2E(e, HttpBox("QX230", true));
    ASSERT_TRUE(MakeReady(e, true));
    ImageFiles images;
    const QString image = images.make(100000);
    // What Open finds once the job gives the port back.
    e.form().session().comPort().Port = QStringLiteral("/dev/zt-no-such-port");
    Flash(e, image);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    EXPECT_EQ(ReadFile(e.sim().flashFile()), ReadFile(image));
    EXPECT_TRUE(e.rec.memo.contains(QStringLiteral("ERROR: serial port /dev/zt-no-such-port is gone")))
        << e.rec.memo.toStdString();
    EXPECT_FALSE(e.form().connected());
    EXPECT_EQ(e.form().Bt_StartStop.tag, 0);
    EXPECT_FALSE(e.form().Bt_Flash.enabled);
}

TEST(HttpFlashChecksum, OfAbcIsTheBzip2CheckValue)
{
    // The tests' own reckoning against the published check values, so that
    // the checksums compared below mean what they should.
    EXPECT_EQ(Bzip2Crc("abc"), 1686944627u);
    EXPECT_EQ(Bzip2Crc("123456789"), 0xFC891918u);
    EXPECT_EQ(Bzip2Crc(QByteArray()), 0u);
}

// ---- every model, both ways ----

struct ModelCase {
    const char* model;
    bool network;
    qint64 size;
};

void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.model << (c.network ? " over TCP, " : " over the serial line, ") << c.size << " bytes";
}

std::string ModelCaseName(const testing::TestParamInfo<ModelCase>& info)
{
    std::string name = info.param.model;
    for (char& c : name) {
        if (c == '+')
            c = 'P';
    }
    return name + LinkSuffix(info.param.network) + (info.param.size > 1024 * 1024 ? "_Large" : "");
}

class HttpFlashModels : public testing::TestWithParam<ModelCase> {};

// The box keeps exactly the file, was told its checksum in exactly the
// header the loader expects, and the report lines reached bar and log.
TEST_P(HttpFlashModels, BoxKeepsTheImageItWasToldTheChecksumOf)
{
    const ModelCase& c = GetParam();
    E2EOptions options = HttpBox(c.model, c.network, {QStringLiteral("--http-flash-ms"), QStringLiteral("300")});
    options.debugLevel = 1;
    ZT_E2E(e, options);
    ASSERT_TRUE(MakeReady(e, c.network));
    EXPECT_EQ(e.rec.readyBoxes.value(0), QString::fromLatin1(c.model) + (c.network ? " network" : " serial"));
    ImageFiles images;
    const QString image = images.make(c.size, static_cast<int>(c.size % 97));
    const QByteArray bytes = ReadFile(image);
    const std::uint32_t checksum = Bzip2Crc(bytes);

    // Where the bar's positions of the body and of the flashing phase begin.
    std::size_t bodyFrom = 0;
    std::size_t flashingFrom = 0;
    WhenThen mark([&] { return Status(e) == "box is flashing from its memory..."; },
                  [&] { flashingFrom = e.rec.positions.size(); });
    std::size_t bodyTo = 0;
    e.rec.onFormChanged = [&](FormPart part) {
        if (part != FormPart::Status)
            return;
        if (Status(e) == "Uploading file to box...")
            bodyFrom = e.rec.positions.size();
        else if (Status(e) == "box is flashing from its memory..." && bodyTo == 0)
            bodyTo = e.rec.positions.size();
    };
    Flash(e, image);
    e.rec.onFormChanged = nullptr;
    ASSERT_NE(LastJob(e), nullptr);
    ASSERT_TRUE(mark.fired());
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    EXPECT_EQ(e.rec.boxes.size(), 1u) << e.rec.boxTexts().join("|").toStdString();
    EXPECT_EQ(WithoutSummary(BoxesOf(e, MsgType::Information)), QStringList{"Box was flashed successfully"});
    EXPECT_EQ(Status(e), "OK, flash-copy succeeded");

    QString written;
    ASSERT_TRUE(e.sim().waitForEvent("flash-written", 5000, &written)) << e.sim().events().join("\n").toStdString();
    EXPECT_EQ(BoxSimProcess::field(written, "bytes"), QString::number(c.size));
    EXPECT_EQ(BoxSimProcess::field(written, "crc"), QString::number(checksum));
    EXPECT_TRUE(ReadFile(e.sim().flashFile()) == bytes) << "the box's copy differs from the file";
    EXPECT_EQ(FlashRequestsSeen(e.sim()), QList<QByteArray>{ExpectedHeader(c.size, checksum)});
    EXPECT_TRUE(e.rec.memo.contains("CRC32: " + QString::number(checksum)));
    if (!c.network) {
        // The dummy request went first, on the same line.
        EXPECT_EQ(EventsWhere(e.sim(), "http-request", "path", "/FAKE").size(), 1);
        EXPECT_TRUE(e.rec.memo.contains("send fake..."));
    }
    // The box's "+++" lines are in the log with their time, the progress
    // lines moved the bar (the total of the first line became its maximum)
    // and the success put it at the end.
    EXPECT_EQ(e.rec.memo.count(QStringLiteral("Log +++ ")), 3) << e.rec.memo.toStdString();
    EXPECT_TRUE(e.rec.memo.contains(QStringLiteral("Log +++ erasing flash")));
    EXPECT_EQ(e.form().PB_Progress.max, c.size);
    EXPECT_EQ(e.form().PB_Progress.position, c.size);
    int flashingPositions = 0;
    for (std::size_t i = flashingFrom; i < e.rec.positions.size(); ++i) {
        if (e.rec.positions[i] > 0 && e.rec.positions[i] < c.size)
            ++flashingPositions;
    }
    EXPECT_GE(flashingPositions, 5);
    // The body moved the bar block by block, each block once it had gone
    // out whole (1024 bytes over TCP, 512 over the serial line), the last
    // one shorter, however the writes gathered them.
    const int block = c.network ? 1024 : 512;
    std::vector<int> expected;
    for (qint64 at = block; at < c.size + block; at += block)
        expected.push_back(static_cast<int>(std::min<qint64>(at, c.size)));
    std::vector<int> body;
    for (std::size_t i = bodyFrom; i < bodyTo && i < e.rec.positions.size(); ++i) {
        if (e.rec.positions[i] != 0)
            body.push_back(e.rec.positions[i]);
    }
    EXPECT_EQ(body, expected);
    // The console listens again.
    EXPECT_TRUE(e.form().session().comPort().Connected());
    EXPECT_TRUE(e.form().Bt_Flash.enabled);
}

INSTANTIATE_TEST_SUITE_P(EveryModel, HttpFlashModels,
                         testing::Values(ModelCase{"QX230", true, 200003}, ModelCase{"QX230", false, 70001},
                                         ModelCase{"QX310", true, 310001}, ModelCase{"QX310", false, 31001},
                                         ModelCase{"QX320", true, 320003}, ModelCase{"QX320", false, 32003},
                                         ModelCase{"QX110+", true, 110007}, ModelCase{"QX110+", false, 11007},
                                         ModelCase{"QX150PVR", true, 150001}, ModelCase{"QX150PVR", false, 15001},
                                         // More than the sockets' buffers hold: writes the
                                         // kernel takes only in part.
                                         ModelCase{"QX320", true, 8 * 1024 * 1024 + 3}),
                         ModelCaseName);

// ---- sizes at the edges ----

class HttpFlashSizes : public testing::TestWithParam<bool> {};

// An empty image: length 0 and checksum 0 in the header, no body, and the
// job goes straight on to the box's lines (the simulated box refuses an
// empty image with its error line).  The box's line comes a moment after
// its answer: bytes that arrive together with the answer, behind its blank
// line, are not used.
TEST_P(HttpFlashSizes, EmptyImageSendsAHeaderOnly)
{
    const bool network = GetParam();
    ZT_E2E(e, HttpBox("QX230", network, {QStringLiteral("--http-report-delay"), QStringLiteral("300")}));
    ASSERT_TRUE(MakeReady(e, network));
    ImageFiles images;
    Flash(e, images.make(0));
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(FlashRequestsSeen(e.sim()), QList<QByteArray>{ExpectedHeader(0, 0)});
    ASSERT_TRUE(e.sim().waitForEvent("http-body", 5000));
    EXPECT_EQ(BoxSimProcess::field(e.sim().eventsNamed("http-body").value(0), "bytes"), "0");
    EXPECT_TRUE(e.rec.statusHistory.contains("box is flashing from its memory..."));
    const QString text = "Flashing failed (!!! 004 no image data), box will be unusable now!!";
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Failed);
    EXPECT_EQ(Status(e), text);
    // One error box, over the serial line too.
    EXPECT_EQ(e.rec.boxTexts(), QStringList{text});
}

// One byte more than the firmware area is refused before anything goes to
// the box.
TEST_P(HttpFlashSizes, OneByteTooManyIsRefusedWithoutAConnection)
{
    const bool network = GetParam();
    ZT_E2E(e, HttpBox("QX230", network));
    ASSERT_TRUE(MakeReady(e, network));
    ASSERT_EQ(e.form().session().boxInfo().QX_FLASHOSSIZE, 32 * 1024 * 1024);
    ImageFiles images;
    const QString path = images.path("big.nfi");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(32 * 1024 * 1024 + 1));
    }
    Flash(e, path);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Failed);
    EXPECT_EQ(Status(e), "file to big!");
    EXPECT_EQ(e.rec.boxTexts(), QStringList{"file to big!"});
    PumpFor(300);
    EXPECT_EQ(e.sim().eventCount("http-connection"), 0);
    EXPECT_EQ(e.sim().eventCount("http-request"), 0);
    EXPECT_TRUE(e.form().session().comPort().Connected());
}

INSTANTIATE_TEST_SUITE_P(BothWays, HttpFlashSizes, testing::Values(true, false), LinkName);

// Exactly the firmware area (32 MiB for a QX230) is taken whole.
TEST(HttpFlashSizesTcp, ExactlyTheFirmwareAreaIsFlashed)
{
    ZT_E2E(e, HttpBox("QX230", true));
    ASSERT_TRUE(MakeReady(e, true));
    ImageFiles images;
    const qint64 size = e.form().session().boxInfo().QX_FLASHOSSIZE;
    const QString image = images.make(size, 5);
    Flash(e, image);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    QString written;
    ASSERT_TRUE(e.sim().waitForEvent("flash-written", 5000, &written));
    EXPECT_EQ(BoxSimProcess::field(written, "bytes"), QString::number(size));
    EXPECT_TRUE(ReadFile(e.sim().flashFile()) == ReadFile(image));
}

// A box that stops reading for a while half-way through the body: the
// writes stall and come back short (a pseudo-terminal takes a 512-byte
// write whole or not at all, so there they come back empty), and still
// every byte arrives once, in order.
class HttpFlashBusyBox : public testing::TestWithParam<bool> {};

TEST_P(HttpFlashBusyBox, ShortWritesLoseNoByte)
{
    const bool network = GetParam();
    ZT_E2E(e, HttpBox("QX230", network, {QStringLiteral("--http-read-pause"), QStringLiteral("1500")}));
    ASSERT_TRUE(MakeReady(e, network));
    ImageFiles images;
    const QString image = images.make(network ? 16 * 1024 * 1024 : 1024 * 1024 + 77, 3);
    JobGuard guard(e, 60000);
    Flash(e, image);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    EXPECT_EQ(e.sim().eventsNamed("fault").filter("kind=http-read-pause").size(), 1);
    QString body;
    ASSERT_TRUE(e.sim().waitForEvent("http-body", 5000, &body));
    EXPECT_EQ(BoxSimProcess::field(body, "crc-ok"), "1");
    EXPECT_TRUE(ReadFile(e.sim().flashFile()) == ReadFile(image));
}

INSTANTIATE_TEST_SUITE_P(BothWays, HttpFlashBusyBox, testing::Values(true, false), LinkName);

// The serial line held to 115200 baud (the loader alone takes half a
// minute): the job reopens the port and speaks first, and the image still
// arrives whole.
TEST(HttpFlashPaced, SerialAtLineSpeed)
{
    ZT_E2E(e, HttpBox("QX230", false, {QStringLiteral("--pace")}));
    e.press();
    ASSERT_TRUE(e.waitStatus(QStringLiteral("Box is in serial HTTP mode"), 150000)) << Status(e).toStdString();
    ImageFiles images;
    const QString image = images.make(6000, 4);
    JobGuard guard(e, 60000);
    Flash(e, image);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << e.rec.memo.toStdString();
    EXPECT_EQ(FlashRequestsSeen(e.sim()), QList<QByteArray>{ExpectedHeader(6000, Bzip2Crc(ReadFile(image)))});
    EXPECT_TRUE(ReadFile(e.sim().flashFile()) == ReadFile(image));
}

} // namespace
