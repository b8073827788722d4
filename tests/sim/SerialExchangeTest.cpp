// Short exchanges with the running simulator over a real pseudo-terminal:
// the boot dialogue, the service loader's requests and the second stage's
// HTTP upload, with the test playing the tool's part.
#include "BoxSimProcess.h"
#include "SimBoxes.h"
#include "SimClient.h"
#include "TestSupport.h"
#include "common/BoxConstants.h"
#include "loader/Crc32.h"
#include "sim/EventLog.h"

#include <QFile>
#include <QThread>
#include <chrono>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <optional>

using namespace simtest;
using boxsim::Bytes;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;

namespace {

using namespace std::string_literals;

// The fixture hands every test a box that is already announced and attached. The raw pointers are
// only shortcuts into box, which owns the process and the client, so they live exactly as long as
// the fixture.
class AttachedQx110 : public ::testing::Test {
protected:
    QxBox box;
    BoxSimProcess* sim = nullptr;
    QxClient* qx = nullptr;
    Bytes discover;

    // A failed assertion here keeps the test body from running, so the tests can use sim and qx
    // without checking them. The order is fixed: the announcement has to be captured before the
    // attach ends it.
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(box.boot({}, &why)) << why;
        ASSERT_TRUE(box.waitForDiscover(&why)) << why;
        // attach() gives an optional, so a timeout fails this comparison just as a refusal does.
        ASSERT_EQ(box.attach(), 0);
        sim = box.sim.get();
        qx = box.qx.get();
        discover = box.discover;
    }
};

} // namespace

TEST_F(AttachedQx110, AnnouncesItselfAndTakesTheAttach)
{
    // The length is asserted first because the checks below read up to byte 17 of the packet.
    ASSERT_EQ(discover.size(), std::size_t(zt::QxLenDiscover));
    EXPECT_EQ(boxsim::GetU24(discover.data() + 5), 115200u);
    EXPECT_EQ(Bytes(discover.begin() + 8, discover.begin() + 14), (Bytes{0x02, 0x5A, 0x7E, 0x00, 0x00, 0x01}));
    EXPECT_EQ(Bytes(discover.begin() + 14, discover.begin() + 18), (Bytes{192, 168, 0, 20}));

    QString line;
    ASSERT_TRUE(sim->waitForEvent(QStringLiteral("attached"), 2000, &line));
    EXPECT_EQ(Field(line, "transport"), QStringLiteral("serial"));
    // The mac field is the tool's address that the attach carried (ToolMac, ending in ff), while
    // the announcement above ends in 01. The ip field is the box address from the same request.
    EXPECT_EQ(Field(line, "mac"), QStringLiteral("02:5a:7e:00:00:ff"));
    EXPECT_EQ(Field(line, "ip"), QStringLiteral("192.168.0.20"));
    EXPECT_EQ(Field(line, "baud"), QStringLiteral("115200"));

    // Once attached it stops announcing itself.
    const int discovers = sim->eventCount(QStringLiteral("discover"));
    // Silence cannot be waited for as an event, so the test lets a fixed time pass and compares
    // with a count taken after the attached event. Announcements sent before the attach therefore
    // do not matter.
    zt::test::PumpFor(1300);
    EXPECT_EQ(sim->eventCount(QStringLiteral("discover")), discovers);
}

TEST_F(AttachedQx110, AnswersNopAndReacknowledgesARepeatWithoutExecutingAgain)
{
    // Answers are signed 32-bit values, so the unsigned constant is cast; the same goes for the
    // CRCs below, which come back negative when their top bit is set.
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_NOP, 1, {})), std::int32_t(zt::QxNopAnswer));
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_NOP, 1, {})), std::int32_t(zt::QxNopAnswer));

    // A repeated upload is answered, not stored again: the second copy
    // carries other data under the same sequence number.
    const Bytes first = Pattern(100, 1);
    // Both patterns have the same length, so the answer 100 cannot tell them apart. Only the CRC
    // of the RAM shows which one was stored.
    const Bytes second = Pattern(100, 99);
    EXPECT_EQ(qx->request(Upload(2, Ram, first)), 100);
    EXPECT_EQ(qx->request(Upload(2, Ram, second)), 100);
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_CALCCRC32, 3, {Ram, 100})), std::int32_t(Crc(first)));

    const QStringList requests = sim->eventsNamed(QStringLiteral("request"));
    // The log has to show both NOPs under sequence number 1, so a repeat is still recorded as a
    // request. The two repeats expected are the second NOP and the second upload.
    int nopSeq1 = 0, repeats = 0;
    for (const QString& r : requests) {
        if (Field(r, "op") == QStringLiteral("NOP") && Field(r, "seq") == QStringLiteral("1"))
            ++nopSeq1;
        if (Field(r, "repeat") == QStringLiteral("1"))
            ++repeats;
    }
    EXPECT_EQ(nopSeq1, 2);
    EXPECT_EQ(repeats, 2);
}

TEST_F(AttachedQx110, DownloadComesAsTheBoxsOwnUploadsOf1024Bytes)
{
    const Bytes data = Pattern(1000, 7);
    ASSERT_EQ(qx->request(Upload(1, Ram, data)), 1000);
    // The request reaches past the 1000 bytes stored, so the answer covers the pattern and 1500
    // untouched bytes. It splits as 1024 + 1024 + 452 = 2500.
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_DOWNLOAD, 2, {Ram, 2500})), 2500);

    // The uploads are looked up by address, and looking up a missing one would add an empty entry,
    // so the count is settled first.
    ASSERT_EQ(qx->uploads.size(), 3u);
    EXPECT_EQ(qx->uploads[Ram].size(), 1024u);
    EXPECT_EQ(qx->uploads[Ram + 1024].size(), 1024u);
    EXPECT_EQ(qx->uploads[Ram + 2048].size(), 452u);
    EXPECT_EQ(Bytes(qx->uploads[Ram].begin(), qx->uploads[Ram].begin() + 1000), data);
    EXPECT_EQ(qx->uploads[Ram + 2048], Bytes(452, 0)) << "RAM never written reads 0";
    // The box numbers its own requests separately: the test has used 1 and 2 by now, yet the box's
    // three uploads also start at 1.
    EXPECT_EQ(qx->boxSeqs, (std::vector<std::uint8_t>{1, 2, 3})) << "the box counts from 1 after the attach";

    // Out of every memory: refused at once, nothing sent.
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_DOWNLOAD, 3, {0x40000000, 16})), -1);
    EXPECT_EQ(qx->uploads.size(), 3u);
}

TEST_F(AttachedQx110, LockBitsEraseWithProgressAndProgramming)
{
    // The tool's lock-bit routine: clear all, then set the two boot blocks.
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_FLASHLOCK, 2, {})), -1) << "a 7-byte FLASHLOCK is refused";
    // The packet is built by hand because the mode takes a single byte, ahead of two 32-bit
    // values.
    auto lock = [this](std::uint8_t seq, std::uint8_t mode, std::uint32_t address) {
        // With braces this is a list of one byte holding mode; parentheses would make a buffer of
        // mode zero bytes.
        Bytes operands{mode};
        boxsim::PutU32(operands, address);
        boxsim::PutU32(operands, 1);
        return qx->request(boxsim::BuildPacket(zt::OP_FLASHLOCK, seq, operands));
    };
    EXPECT_GT(*lock(3, 0, Flash), 0);
    // The flash spans 0x7F800000 to 0x80000000. With blocks of 0x20000 bytes, 0x7FFC0000 and
    // 0x7FFE0000 are the last two.
    EXPECT_EQ(lock(4, 1, 0x7FFC0000), 1);
    EXPECT_EQ(lock(5, 1, 0x7FFE0000), 1);

    // Erase two blocks: OP_PROGRESS up to the model's maximum (100).
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_FLASHERASE, 6, {Flash, 0x40000})), 0x40000);
    ASSERT_FALSE(qx->progress.empty());
    EXPECT_EQ(qx->progress.back(), 100u);
    // A locked boot block is not erased.
    EXPECT_LT(*qx->request(QxClient::Op(zt::OP_FLASHERASE, 7, {0x7FFC0000, 0x20000})), 0x20000);

    // Programme 3000 bytes from RAM, check the flash CRC.
    const Bytes image = Pattern(3000, 3);
    ASSERT_EQ(qx->request(Upload(8, Ram, Bytes(image.begin(), image.begin() + 2000))), 2000);
    // The second part starts where the first ended. The CRC over all 3000 bytes then proves that
    // the two parts join without a gap before anything is written to flash.
    ASSERT_EQ(qx->request(Upload(9, Ram + 2000, Bytes(image.begin() + 2000, image.end()))), 1000);
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_CALCCRC32, 10, {Ram, 3000})), std::int32_t(Crc(image)));
    // Progress left over from the erase would satisfy the check below, so it is dropped first.
    qx->progress.clear();
    // The operands are destination, source and length, in that order.
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_FLASHCOPY, 11, {Flash, Ram, 3000})), 3000);
    EXPECT_FALSE(qx->progress.empty());
    // Ram is a single bit that Flash already has set, so Flash | Ram is again 0x7F800000 and the
    // CRC is taken over the flash.
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_CALCCRC32, 12, {Flash | Ram, 3000})), std::int32_t(Crc(image)));

    // Programming over it again cannot set bits: the copy stops short.
    Bytes other = image;
    // The complement needs a 1 wherever the flash now holds a 0, which NOR programming cannot give
    // without an erase. The first byte is 0x03 and its complement 0xFC, so the cell ends as 0x03 &
    // 0xFC = 0.
    for (auto& b : other)
        b = std::uint8_t(~b);
    ASSERT_EQ(qx->request(Upload(13, Ram, Bytes(other.begin(), other.begin() + 2000))), 2000);
    EXPECT_LT(*qx->request(QxClient::Op(zt::OP_FLASHCOPY, 14, {Flash, Ram, 2000})), 2000);

    // The flash file holds what was programmed.
    QFile file(sim->flashFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file mirrors the flash from its first address, so offset 0 in the file is address Flash
    // and the 3000 bytes programmed are at its head.
    EXPECT_EQ(file.size(), 0x00800000) << "the whole NOR flash";
    const QByteArray head = file.read(3000);
    ASSERT_EQ(head.size(), 3000);
    Bytes stored(head.begin(), head.end());
    // Programming ANDs new data into old. The first 2000 bytes were written twice and must be
    // image & ~image, which is 0; the last 1000 were written once and must still equal the image.
    for (std::size_t i = 0; i < stored.size(); ++i)
        ASSERT_EQ(stored[i], std::uint8_t(image[i] & (i < 2000 ? other[i] : 0xFF))) << "byte " << i;
}

TEST_F(AttachedQx110, UnknownAndMalformedRequestsAreAnsweredMinusOne)
{
    EXPECT_EQ(qx->request(QxClient::Op(12, 1, {})), -1);
    // OP_DISCOVER is the packet the box itself sends to announce itself; coming from the client it
    // is refused like an unknown request.
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_DISCOVER, 2, {})), -1);
    // An upload whose count exceeds the packet.
    Bytes bad = QxClient::Op(zt::OP_UPLOAD, 3, {Ram, 50});
    bad.insert(bad.end() - 1, 10, 0x11);
    bad[2] = 0;
    bad[3] = std::uint8_t(bad.size());
    // The checksum is computed over the whole packet including its own byte, so the old value has
    // to be cleared before the new one is worked out.
    bad.back() = 0;
    bad.back() = boxsim::XorSum(bad.data(), bad.size());
    EXPECT_EQ(qx->request(bad), -1);
    // Still alive.
    EXPECT_EQ(qx->request(QxClient::Op(zt::OP_NOP, 4, {})), std::int32_t(zt::QxNopAnswer));
}

TEST(BoxSimBoot, RefusedLoaderLeavesTheBoxSilent)
{
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"), {}, {}, 50});
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    PtyClient pty;
    ASSERT_TRUE(pty.open(sim.ptyPath()));
    Bytes loader = PrepareLoader(QStringLiteral("QX110"), QString());
    // Changing the last byte leaves the length and everything before it intact, so the upload
    // itself completes and the box can refuse the loader only afterwards.
    loader.back() ^= 0x55;
    std::string why;
    ASSERT_TRUE(BootAndUpload(pty, Qx110Banner, loader, &why)) << why;
    QString line;
    ASSERT_TRUE(sim.waitForEvent(QStringLiteral("loader-rejected"), 10000, &line));
    EXPECT_EQ(Field(line, "reason"), QStringLiteral("trailer"));
    pty.unread().clear();
    pty.pull(0);
    // After the refusal a fixed time has to pass before silence means anything. It is then checked
    // twice, in the bytes on the line and in the box's own event log.
    zt::test::PumpFor(1500);
    pty.pull(0);
    EXPECT_TRUE(pty.unread().empty()) << boxsim::Printable(pty.unread());
    EXPECT_EQ(sim.eventCount(QStringLiteral("discover")), 0);
}

TEST(BoxSimBoot, RestartsAfterTheKeywordAndOnAPowerCycle)
{
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX1420"), {QStringLiteral("--reboots-after-keyword"), QStringLiteral("1")}, {}, 50});
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    PtyClient pty;
    ASSERT_TRUE(pty.open(sim.ptyPath()));
    const std::string banner = "Sylvaran Q\0X1420\r"s;
    ASSERT_TRUE(pty.waitFor(banner, 10000));
    // This first keyword is used up by the single restart asked for in the options; the second one
    // below must be answered.
    pty.write("plinx");
    std::string taken;
    ASSERT_TRUE(pty.waitFor(banner, 5000, &taken)) << "the box restarts instead of answering";
    // The text gathered up to the second banner shows that no answer slipped out before the
    // restart.
    EXPECT_EQ(taken.find("ok\n"), std::string::npos);
    pty.write("plinx");
    ASSERT_TRUE(pty.waitFor("ok\n", 5000));
    EXPECT_EQ(sim.eventCount(QStringLiteral("reboot")), 1);

    sim.powerCycle();
    ASSERT_TRUE(sim.waitForEvent(QStringLiteral("powered-off"), 5000));
    ASSERT_TRUE(pty.waitFor(banner, 5000)) << "boot text and banner again";
    // The first start counts as well, so one power cycle makes two.
    EXPECT_EQ(sim.eventCount(QStringLiteral("powered-on")), 2);
    pty.write("plinx");
    EXPECT_TRUE(pty.waitFor("ok\n", 5000));
}

TEST(BoxSimSecondStage, HttpUploadOverTheSerialLine)
{
    SecondStage box;
    std::string why;
    ASSERT_TRUE(box.boot({}, &why)) << why;

    box.pty.write("PUT /FAKE HTTP/1.1\r\n\n");
    // The box must answer the unknown path and return to its loop before the real upload is sent,
    // which shows that a failed request does not end the dialogue.
    ASSERT_TRUE(box.pty.waitFor("HTTP/1.1 404 Not Found\r\n\r\n", 5000));
    ASSERT_TRUE(box.pty.waitFor("entering serial loop...\r\n", 5000));

    const std::string body = Body(5000);
    box.put(body, Bzip2Crc(body));
    std::string lines;
    ASSERT_TRUE(box.pty.waitFor("HTTP/1.1 200 OK\r\n\r\n", 5000));
    // The 200 line was waited for first, so lines holds the report that follows it, up to the
    // return to the loop.
    ASSERT_TRUE(box.pty.waitFor("entering serial loop...\r\n", 10000, &lines));
    // The numbers are hexadecimal: 0x1388 is the body's 5000 bytes, and 0x271 is 625, an eighth of
    // them.
    EXPECT_NE(lines.find("--- 009 progress: 00000000 / 00001388\r\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("--- 009 progress: 00000271\r\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("+++ "), std::string::npos);
    const std::size_t success = lines.find("*** 999");
    ASSERT_NE(success, std::string::npos) << lines;
    EXPECT_EQ(lines.find("!!!"), std::string::npos);
    EXPECT_LT(lines.rfind("--- 009 progress:"), success) << "success is the last report";

    QString event;
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("http-body"), 2000, &event));
    EXPECT_EQ(Field(event, "crc-ok"), QStringLiteral("1"));
    EXPECT_EQ(Field(event, "transport"), QStringLiteral("serial"));
    QFile file(box.sim->flashFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The comparison covers the file's length too: here it holds just the body, unlike the QX110's
    // file, which spans the whole flash.
    EXPECT_EQ(file.readAll().toStdString(), body) << "the image received is kept";

    // A wrong checksum ends with an error line and the serial loop again.
    box.put(body, Bzip2Crc(body) ^ 1);
    ASSERT_TRUE(box.pty.waitFor("HTTP/1.1 200 OK\r\n\r\n", 5000));
    ASSERT_TRUE(box.pty.waitFor("entering serial loop...\r\n", 10000, &lines));
    EXPECT_NE(lines.find("!!!"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("*** 999"), std::string::npos) << lines;
}

TEST(BoxSimSecondStage, FaultSwitches)
{
    struct Case {
        const char* option;
        const char* expect;    // in what comes after the header
        const char* notExpect; // must not come
    } cases[] = {
        {"--http-error-line", "!!! ", "*** 999"},
        {"--http-no-ok", "HTTP/1.1 500", "200 OK"},
    };
    // Each option gets a fresh box, as it is given when the process starts.
    for (const Case& c : cases) {
        SecondStage box;
        std::string why;
        ASSERT_TRUE(box.boot({QString::fromLatin1(c.option)}, &why)) << c.option << ": " << why;
        const std::string body = Body(3000);
        box.put(body, Bzip2Crc(body));
        std::string lines;
        // Only the return to the loop is waited for, because the second case never sends a 200.
        // The text gathered therefore includes the status line.
        ASSERT_TRUE(box.pty.waitFor("entering serial loop...\r\n", 10000, &lines)) << c.option;
        EXPECT_NE(lines.find(c.expect), std::string::npos) << c.option << ": " << lines;
        EXPECT_EQ(lines.find(c.notExpect), std::string::npos) << c.option << ": " << lines;
    }

    SecondStage noCa;
    std::string why;
    // The last argument tells boot() not to wait for the serial loop, which this box does not
    // reach; otherwise boot() itself would fail.
    ASSERT_TRUE(noCa.boot({QStringLiteral("--no-ca")}, &why, false)) << why;
    std::string text;
    ASSERT_TRUE(noCa.pty.waitFor("NO CA FOUND", 5000, &text));
    EXPECT_EQ(text.find("entering serial loop"), std::string::npos);
}

TEST(BoxSimBoot, PacedLineCarriesTheLoaderIntact)
{
    // 43044 loader bytes at 11520 bytes/s take about four seconds.
    QxBox box;
    std::string why;
    // boot() succeeds only after the simulator reports the loader as accepted, so this line is the
    // check that the bytes arrived intact. Its 30-second limit leaves room for the slow line.
    ASSERT_TRUE(box.boot({QStringLiteral("--pace")}, &why)) << why;
    ASSERT_TRUE(box.waitForDiscover(&why)) << why;
    EXPECT_EQ(box.attach(), 0);
    EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_NOP, 1, {})), std::int32_t(zt::QxNopAnswer));
}

// Every byte of an exchange takes its line time on a paced line, in both
// directions, the first bytes after a pause too: a request and its
// acknowledgement of N bytes in all never complete sooner than N / 11520 s.
TEST(BoxSimBoot, PacedLineChargesEveryByteItsLineTime)
{
    QxBox box;
    std::string why;
    ASSERT_TRUE(box.boot({QStringLiteral("--pace")}, &why)) << why;
    ASSERT_TRUE(box.waitForDiscover(&why)) << why;
    ASSERT_EQ(box.attach(), 0);

    struct Case {
        const char* name;
        int pauseMs;  // quiet line before the exchange
        int requests; // sent back to back, each waiting for its ACK
        int payload;  // 0: NOP, otherwise upload bytes per request
    };
    const Case cases[] = {
        {"one NOP after a pause", 300, 1, 0},
        {"one 1024-byte upload after a pause (1,050 bytes on the line)", 300, 1, 1024},
        {"four uploads back to back", 0, 4, 1024},
        {"twenty NOPs back to back", 0, 20, 0},
    };
    // The number runs on through all the cases, using 1 to 26. Starting again at 1 would risk a
    // repeat, which the box acknowledges without carrying it out.
    std::uint8_t seq = 1;
    for (const Case& c : cases) {
        // The pause would expose a pacer that saves up unused line time and then lets the next
        // bytes through for free.
        QThread::msleep(c.pauseMs);
        double lineBytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < c.requests; ++i, ++seq) {
            const Bytes packet = c.payload == 0 ? QxClient::Op(zt::OP_NOP, seq, {})
                                                : Upload(seq, Ram + std::uint32_t(i * c.payload), Pattern(c.payload, seq));
            const std::optional<std::int32_t> answer = box.qx->request(packet);
            ASSERT_TRUE(answer.has_value()) << c.name;
            // Both directions count: the request and the acknowledgement that comes back. For the
            // single upload that is 1050 bytes, or about 91 ms at 11520 bytes per second.
            lineBytes += double(packet.size() + zt::QxLenAck);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double lineSeconds = lineBytes / (zt::SerialBaud / 10.0); // 8N1: ten bits a byte
        // Only the lower bound is tested, since a busy machine may take longer without the pacing
        // being wrong.
        EXPECT_GE(seconds, lineSeconds) << c.name << ": " << lineBytes << " bytes on the line";
    }
}

// The tool closes and reopens the port (as the serial HTTP job does before
// its request) and speaks first: a paced line must read again at once, not
// only once the box itself has something to send.
TEST(BoxSimBoot, PacedLineReadsAgainAfterTheToolReopensThePort)
{
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"), {QStringLiteral("--pace"), QStringLiteral("--quiet")}, QString(), 50});
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    PtyClient pty;
    ASSERT_TRUE(pty.open(sim.ptyPath()));
    ASSERT_TRUE(sim.waitForEvent(QStringLiteral("banner"), 5000));
    pty.close();
    // Waiting for each event makes sure the simulator has noticed the close before the port opens
    // again; otherwise the two could pass as one unbroken connection.
    ASSERT_TRUE(sim.waitForEvent(QStringLiteral("port-closed"), 2000));
    ASSERT_TRUE(pty.open(sim.ptyPath()));
    ASSERT_TRUE(sim.waitForEvent(QStringLiteral("port-opened"), 2000));
    ASSERT_TRUE(pty.write("plinx"));
    EXPECT_TRUE(sim.waitForEvent(QStringLiteral("keyword"), 2000)) << sim.events().join("\n").toStdString();
    EXPECT_TRUE(pty.waitFor("ok\n", 2000));
}

TEST(BoxSimFaults, AttachRefusedOrIgnored)
{
    QxBox refuse;
    std::string why;
    ASSERT_TRUE(refuse.boot({QStringLiteral("--attach"), QStringLiteral("refuse")}, &why)) << why;
    ASSERT_TRUE(refuse.waitForDiscover(&why)) << why;
    EXPECT_EQ(refuse.attach(), -1);
    EXPECT_TRUE(refuse.waitForDiscover(&why)) << "still announcing itself";
    // A refused attach answers -1, but a request to an unattached box gets no answer at all, hence
    // the empty optional and the shorter timeout.
    EXPECT_EQ(refuse.qx->request(QxClient::Op(zt::OP_NOP, 1, {}), 1500), std::nullopt) << "not attached";

    QxBox ignore;
    ASSERT_TRUE(ignore.boot({QStringLiteral("--attach"), QStringLiteral("ignore")}, &why)) << why;
    ASSERT_TRUE(ignore.waitForDiscover(&why)) << why;
    EXPECT_EQ(ignore.attach(1500), std::nullopt);
    // The event shows that the request arrived and was passed over, which the timeout alone cannot
    // tell from a lost packet.
    EXPECT_TRUE(ignore.sim->waitForEvent(QStringLiteral("attach-ignored"), 1000));
}

TEST(BoxSimFaults, KeepsAnnouncingAfterTheAttach)
{
    QxBox box;
    std::string why;
    ASSERT_TRUE(box.boot({QStringLiteral("--keep-announcing")}, &why)) << why;
    ASSERT_TRUE(box.waitForDiscover(&why)) << why;
    ASSERT_EQ(box.attach(), 0);
    EXPECT_TRUE(box.waitForDiscover(&why, 2500)) << "announces itself though attached";
    EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_NOP, 1, {})), std::int32_t(zt::QxNopAnswer)) << "and stays attached";
}

TEST(BoxSimFaults, RequestFaults)
{
    // A null value marks a switch that takes no argument. Each check receives a box that is
    // already attached and unused, so its sequence numbers can start at 1.
    struct Case {
        const char* option;
        const char* value;
        std::function<void(QxBox&)> check;
    };
    const Bytes data = Pattern(1000, 9);
    const std::uint32_t good = Crc(data);
    const Case cases[] = {
        {"--no-nop", nullptr,
         [](QxBox& b) { EXPECT_EQ(b.qx->request(QxClient::Op(zt::OP_NOP, 1, {}), 1500), std::nullopt); }},
        {"--nop-answer", "12345678",
         [](QxBox& b) { EXPECT_EQ(b.qx->request(QxClient::Op(zt::OP_NOP, 1, {})), 0x12345678); }},
        {"--wrong-mem-crc", nullptr,
         [&](QxBox& b) {
             ASSERT_EQ(b.qx->request(Upload(1, Ram, data)), 1000);
             EXPECT_NE(b.qx->request(QxClient::Op(zt::OP_CALCCRC32, 2, {Ram, 1000})), std::int32_t(good));
         }},
        {"--wrong-flash-crc", nullptr,
         [&](QxBox& b) {
             ASSERT_EQ(b.qx->request(Upload(1, Ram, data)), 1000);
             // The RAM checksum must stay right, which confines the fault to the flash.
             EXPECT_EQ(b.qx->request(QxClient::Op(zt::OP_CALCCRC32, 2, {Ram, 1000})), std::int32_t(good));
             ASSERT_EQ(b.qx->request(QxClient::Op(zt::OP_FLASHERASE, 3, {Flash, 0x20000})), 0x20000);
             ASSERT_EQ(b.qx->request(QxClient::Op(zt::OP_FLASHCOPY, 4, {Flash, Ram, 1000})), 1000);
             EXPECT_NE(b.qx->request(QxClient::Op(zt::OP_CALCCRC32, 5, {Flash, 1000})), std::int32_t(good));
         }},
        {"--download-short", nullptr,
         [](QxBox& b) { EXPECT_EQ(b.qx->request(QxClient::Op(zt::OP_DOWNLOAD, 1, {Flash, 2048})), 2047); }},
        {"--fail-erase", nullptr,
         [](QxBox& b) {
             const auto r = b.qx->request(QxClient::Op(zt::OP_FLASHERASE, 1, {Flash, 0x80000}));
             ASSERT_TRUE(r.has_value());
             EXPECT_GE(*r, 0);
             // A failed erase still answers with a count from 0 up to, but not including, the size
             // asked for, rather than -1.
             EXPECT_LT(*r, 0x80000);
         }},
        {"--fail-copy", nullptr,
         [&](QxBox& b) {
             ASSERT_EQ(b.qx->request(Upload(1, Ram, data)), 1000);
             ASSERT_EQ(b.qx->request(QxClient::Op(zt::OP_FLASHERASE, 2, {Flash, 0x20000})), 0x20000);
             EXPECT_LT(*b.qx->request(QxClient::Op(zt::OP_FLASHCOPY, 3, {Flash, Ram, 1000})), 1000);
         }},
        {"--corrupt-copy", nullptr,
         [&](QxBox& b) {
             ASSERT_EQ(b.qx->request(Upload(1, Ram, data)), 1000);
             ASSERT_EQ(b.qx->request(QxClient::Op(zt::OP_FLASHERASE, 2, {Flash, 0x20000})), 0x20000);
             // The copy reports full success, so only the differing flash CRC gives the damage
             // away; the RAM source is shown to be unharmed.
             EXPECT_EQ(b.qx->request(QxClient::Op(zt::OP_FLASHCOPY, 3, {Flash, Ram, 1000})), 1000);
             EXPECT_EQ(b.qx->request(QxClient::Op(zt::OP_CALCCRC32, 4, {Ram, 1000})), std::int32_t(good));
             EXPECT_NE(b.qx->request(QxClient::Op(zt::OP_CALCCRC32, 5, {Flash, 1000})), std::int32_t(good));
         }},
        {"--detach-after", "2",
         [](QxBox& b) {
             EXPECT_EQ(b.qx->request(QxClient::Op(zt::OP_NOP, 1, {})), std::int32_t(zt::QxNopAnswer));
             EXPECT_EQ(b.qx->request(QxClient::Op(zt::OP_NOP, 2, {})), std::int32_t(zt::QxNopAnswer));
             auto detach = b.qx->waitForPacket(zt::OP_DETACH, 3000);
             ASSERT_TRUE(detach.has_value());
             EXPECT_EQ((*detach)[5], 1) << "the box's first own request";
             // Byte 5 is the sequence number, and the acknowledgement has to carry the same one.
             b.link->send(boxsim::BuildAck((*detach)[5], 0));
             std::string why;
             EXPECT_TRUE(b.waitForDiscover(&why)) << "announcing itself again";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        QxBox box;
        QStringList args{QString::fromLatin1(c.option)};
        if (c.value)
            args << QString::fromLatin1(c.value);
        std::string why;
        ASSERT_TRUE(box.boot(args, &why)) << why;
        ASSERT_TRUE(box.waitForDiscover(&why)) << why;
        ASSERT_EQ(box.attach(), 0);
        // A failed assertion inside a check returns only from that check, so the remaining options
        // are still tried.
        c.check(box);
    }
}

TEST(BoxSimFaults, SerialCorruptionAndLoss)
{
    // Every packet of the box corrupted: no good announcement arrives.
    QxBox corrupt;
    std::string why;
    ASSERT_TRUE(corrupt.boot({QStringLiteral("--serial-corrupt"), QStringLiteral("100%")}, &why)) << why;
    EXPECT_FALSE(corrupt.waitForDiscover(&why, 3500));
    // The box did send its announcements; they were spoiled on the way out. Without this a silent
    // box would pass the test as well.
    EXPECT_GE(corrupt.sim->eventCount(QStringLiteral("discover")), 3);
    EXPECT_GE(corrupt.sim->eventCount(QStringLiteral("fault")), 3);

    // Half of them lost: a client that repeats its request gets through.
    QxBox lossy;
    ASSERT_TRUE(lossy.boot({QStringLiteral("--serial-loss"), QStringLiteral("0.5"), QStringLiteral("--seed"),
                            QStringLiteral("7")},
                           &why))
        << why;
    ASSERT_TRUE(lossy.waitForDiscover(&why, 10000)) << why;
    std::optional<std::int32_t> attached;
    // An empty optional is unequal to 0, so a timeout leads to another try. Thirty tries of 300 ms
    // limit the wait to about nine seconds.
    for (int i = 0; i < 30 && attached != 0; ++i)
        attached = lossy.attach(300);
    EXPECT_EQ(attached, 0);
    EXPECT_GE(lossy.sim->eventCount(QStringLiteral("fault")), 1);
}
