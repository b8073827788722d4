// The service loader's hostile switches over the serial line: downloads,
// progress values, stale junk, scheduled power failures, and the whole
// firmware area read back and erased.
#include "BoxSimProcess.h"
#include "SimBoxes.h"
#include "SimClient.h"
#include "TestSupport.h"
#include "common/BoxConstants.h"
#include "sim/DownloadPlan.h"
#include "sim/EventLog.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <set>

using namespace simtest;
using boxsim::Bytes;

namespace {

// A booted and attached QX110 with these options.
bool Attached(QxBox& box, const QStringList& args, std::string* why)
{
    if (!box.boot(args, why) || !box.waitForDiscover(why))
        return false;
    if (box.attach() != 0) {
        *why = "attach failed";
        return false;
    }
    return true;
}

// The flash file's bytes from address on.
Bytes FlashFileBytes(const zt::test::BoxSimProcess& sim, std::uint32_t address, std::uint32_t length)
{
    QFile file(sim.flashFile());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(address - Flash))
        return {};
    const QByteArray data = file.read(length);
    return Bytes(data.begin(), data.end());
}

Bytes Lock(std::uint8_t mode, std::uint32_t address)
{
    Bytes operands{mode};
    boxsim::PutU32(operands, address);
    boxsim::PutU32(operands, 1);
    return operands;
}

} // namespace

TEST(BoxSimHostileDownload, EachModeOverTheSerialLine)
{
    constexpr std::uint32_t Length = 5000;
    struct Case {
        const char* mode;
        std::function<void(const QxClient&, std::int32_t answer)> check;
    };
    const std::uint64_t start = Flash, end = std::uint64_t(Flash) + Length;
    const Case cases[] = {
        {"out-of-range",
         [&](const QxClient& qx, std::int32_t answer) {
             EXPECT_EQ(answer, std::int32_t(Length)) << "the box claims the whole range";
             bool below = false, above = false;
             for (const auto& u : qx.uploadLog) {
                 below = below || u.address < start;
                 above = above || std::uint64_t(u.address) + u.count > end;
             }
             EXPECT_TRUE(below);
             EXPECT_TRUE(above);
         }},
        {"overlap",
         [&](const QxClient& qx, std::int32_t answer) {
             EXPECT_EQ(answer, std::int32_t(Length));
             int overlaps = 0;
             for (std::size_t i = 0; i < qx.uploadLog.size(); ++i) {
                 for (std::size_t k = 0; k < i; ++k) {
                     const auto& a = qx.uploadLog[k];
                     const auto& b = qx.uploadLog[i];
                     const std::uint32_t from = std::max(a.address, b.address);
                     const std::uint32_t to = std::min(a.address + a.count, b.address + b.count);
                     for (std::uint32_t at = from; at < to; ++at) {
                         if (a.data[at - a.address] != b.data[at - b.address]) {
                             ++overlaps;
                             break;
                         }
                     }
                 }
             }
             EXPECT_GE(overlaps, 2) << "blocks overlap earlier ones with other data";
         }},
        {"more",
         [&](const QxClient& qx, std::int32_t answer) {
             EXPECT_GT(answer, std::int32_t(Length));
             std::uint64_t bytes = 0;
             for (const auto& u : qx.uploadLog)
                 bytes += u.data.size();
             EXPECT_EQ(bytes, std::uint64_t(answer)) << "and delivers what it answers";
         }},
        {"short-packet",
         [&](const QxClient& qx, std::int32_t answer) {
             EXPECT_EQ(answer, std::int32_t(Length));
             int beyond = 0, negative = 0;
             for (const auto& u : qx.uploadLog) {
                 beyond += u.count > u.data.size() && std::int32_t(u.count) > 0 ? 1 : 0;
                 negative += std::int32_t(u.count) < 0 ? 1 : 0;
             }
             EXPECT_EQ(beyond, 1);
             EXPECT_EQ(negative, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        QxBox box;
        std::string why;
        ASSERT_TRUE(Attached(box, {QStringLiteral("--download-hostile"), QString::fromLatin1(c.mode)}, &why)) << why;
        const auto answer = box.qx->request(QxClient::Op(zt::OP_DOWNLOAD, 1, {Flash, Length}));
        ASSERT_TRUE(answer.has_value());
        c.check(*box.qx, *answer);
        const QStringList faults = EventsWith(*box.sim, "fault", "kind", QStringLiteral("download-hostile"));
        EXPECT_FALSE(faults.isEmpty());
        for (const QString& f : faults)
            EXPECT_EQ(Field(f, "mode"), QString::fromLatin1(c.mode));
        EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_NOP, 2, {})), std::int32_t(zt::QxNopAnswer)) << "still serving";
    }
}

TEST(BoxSimHostileDownload, EndlessNeverAnswersUntilThePowerGoes)
{
    QxBox box;
    std::string why;
    ASSERT_TRUE(Attached(box, {QStringLiteral("--download-hostile"), QStringLiteral("endless")}, &why)) << why;
    EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_DOWNLOAD, 1, {Flash, 3000}), 1500), std::nullopt);
    std::uint64_t bytes = 0;
    for (const auto& u : box.qx->uploadLog) {
        EXPECT_GE(u.address, Flash);
        EXPECT_LE(u.address + u.count, Flash + 3000) << "every block inside the range";
        bytes += u.data.size();
    }
    EXPECT_GT(bytes, 3u * 3000) << "the range comes again and again";
    EXPECT_GE(EventsWith(*box.sim, "fault", "kind", QStringLiteral("download-hostile")).size(), 3);

    box.sim->powerCycle();
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("powered-on"), 5000));
    ASSERT_TRUE(box.pty.waitFor(Qx110Banner, 5000)) << "the box boots again";
    EXPECT_EQ(box.sim->eventCount(QStringLiteral("download-done")), 1);
}

TEST(BoxSimHostileDownload, SlowBlocksKeepComing)
{
    QxBox box;
    std::string why;
    ASSERT_TRUE(Attached(box, {QStringLiteral("--download-block-ms"), QStringLiteral("400")}, &why)) << why;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_DOWNLOAD, 1, {Flash, 3000})), 3000);
    EXPECT_GE(timer.elapsed(), 1200) << "a pause before each of the three blocks";
    EXPECT_EQ(box.qx->uploadLog.size(), 3u);
}

TEST(BoxSimWholeArea, ReadBackAndEraseOverTheSerialLine)
{
    QxBox box;
    std::string why;
    ASSERT_TRUE(Attached(box, {QStringLiteral("--quiet")}, &why)) << why;
    QxClient& qx = *box.qx;

    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(qx.request(QxClient::Op(zt::OP_DOWNLOAD, 1, {Flash, FirmwareArea}), 60000), std::int32_t(FirmwareArea));
    const qint64 ms = timer.elapsed();
    std::printf("whole firmware area over the serial line: %lld ms (%.0f KiB/s)\n", static_cast<long long>(ms),
                FirmwareArea / 1024.0 / (std::max<qint64>(ms, 1) / 1000.0));
    ASSERT_EQ(qx.uploads.size(), FirmwareArea / 1024);
    Bytes image;
    image.reserve(FirmwareArea);
    for (const auto& [address, data] : qx.uploads) {
        ASSERT_EQ(address, Flash + image.size());
        image.insert(image.end(), data.begin(), data.end());
    }
    EXPECT_TRUE(image == FlashFileBytes(*box.sim, Flash, FirmwareArea)) << "the backup is what the flash holds";
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_CALCCRC32, 2, {Flash, FirmwareArea}), 20000), std::int32_t(Crc(image)));

    // Flash Erase: clear the lock bits, lock the boot blocks, erase the area.
    EXPECT_GT(*qx.request(boxsim::BuildPacket(zt::OP_FLASHLOCK, 3, Lock(0, Flash))), 0);
    EXPECT_EQ(qx.request(boxsim::BuildPacket(zt::OP_FLASHLOCK, 4, Lock(1, 0x7FFC0000))), 1);
    EXPECT_EQ(qx.request(boxsim::BuildPacket(zt::OP_FLASHLOCK, 5, Lock(1, 0x7FFE0000))), 1);
    qx.progress.clear();
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_FLASHERASE, 6, {Flash, FirmwareArea}), 20000), std::int32_t(FirmwareArea));
    ASSERT_EQ(qx.progress.size(), 21u) << "every third of the 62 blocks, and the last";
    for (std::size_t i = 1; i < qx.progress.size(); ++i)
        EXPECT_GE(qx.progress[i], qx.progress[i - 1]);
    EXPECT_EQ(qx.progress.back(), 100u);
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_CALCCRC32, 7, {Flash, FirmwareArea}), 20000),
              std::int32_t(Crc(Bytes(FirmwareArea, 0xFF))));
    EXPECT_NE(FlashFileBytes(*box.sim, 0x7FFC0000, 13), Bytes(13, 0xFF)) << "the boot blocks stay";
}

TEST(BoxSimProgressValues, EraseAndCopyReportHostileValues)
{
    struct Case {
        const char* mode;
        std::function<bool(std::uint32_t)> fits;
    } cases[] = {
        {"negative", [](std::uint32_t v) { return std::int32_t(v) < 0; }},
        {"past-max", [](std::uint32_t v) { return v > 100 && std::int32_t(v) > 0; }},
        {"garbage", [](std::uint32_t) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        QxBox box;
        std::string why;
        ASSERT_TRUE(Attached(box, {QStringLiteral("--progress-values"), QString::fromLatin1(c.mode)}, &why)) << why;
        EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_FLASHERASE, 1, {Flash, 0x100000})), 0x100000)
            << "the erase itself works";
        const Bytes image = Pattern(2000, 5);
        ASSERT_EQ(box.qx->request(Upload(2, Ram, image)), 2000);
        EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_FLASHCOPY, 3, {Flash, Ram, 2000})), 2000);
        const QStringList reports = box.sim->eventsNamed(QStringLiteral("progress"));
        int shorts = 0;
        for (const QString& r : reports)
            shorts += Field(r, "value") == QStringLiteral("-") ? 1 : 0;
        ASSERT_EQ(reports.size(), 9) << "eight for the erase's blocks, one for the copy's";
        EXPECT_EQ(shorts, std::string(c.mode) == "garbage" ? 2 : 0) << "the erase's third and sixth are short";
        std::size_t full = 0;
        for (std::uint32_t v : box.qx->progress) {
            EXPECT_TRUE(c.fits(v)) << v;
            ++full;
        }
        EXPECT_EQ(full, std::size_t(reports.size() - shorts));
        EXPECT_EQ(EventsWith(*box.sim, "fault", "kind", QStringLiteral("progress-values")).size(), reports.size());
    }
}

TEST(BoxSimStaleJunk, SerialLineWhileIdle)
{
    QxBox box;
    std::string why;
    ASSERT_TRUE(Attached(box, {QStringLiteral("--stale-junk"), QStringLiteral("--seed"), QStringLiteral("3")}, &why))
        << why;
    QxClient& qx = *box.qx;
    ASSERT_EQ(qx.request(QxClient::Op(zt::OP_NOP, 5, {})), std::int32_t(zt::QxNopAnswer));

    // Idle: the junk piles up.
    ASSERT_TRUE(box.sim->waitForEventCount(QStringLiteral("fault"), 8, 15000));
    std::set<std::string> items;
    for (const QString& f : EventsWith(*box.sim, "fault", "kind", QStringLiteral("stale-junk"))) {
        items.insert((Field(f, "item") + Field(f, "variant")).toStdString());
        EXPECT_EQ(Field(f, "transport"), QStringLiteral("serial")) << "no PC address: all on the serial line";
    }
    std::set<int> ackSeqs;
    for (const Bytes& p : qx.drain(300)) {
        if (p[4] == zt::OP_ACK)
            ackSeqs.insert(p[5]);
    }
    EXPECT_GE(items.size(), 3u);
    if (items.count("early-ack")) {
        EXPECT_TRUE(ackSeqs.count(6)) << "an answer to the next request before it was sent";
    }
    if (items.count("stale-ack")) {
        EXPECT_TRUE(ackSeqs.count(5) || ackSeqs.count(4) || ackSeqs.count(3) || ackSeqs.count(2));
    }
    if (items.count("noise") || items.count("bad-datagramtiny-length")) {
        EXPECT_GT(box.link->skippedBytes, 0u);
    }
    if (items.count("bad-datagrambad-checksum")) {
        EXPECT_GT(box.link->badFrames, 0);
    }

    // A client that drains before it asks gets true answers: the box sends
    // no junk while a request is on its way or running.
    const int junkBefore = EventsWith(*box.sim, "fault", "kind", QStringLiteral("stale-junk")).size();
    for (std::uint8_t seq = 6; seq < 16; ++seq) {
        qx.drain(20);
        ASSERT_EQ(qx.request(QxClient::Op(zt::OP_NOP, seq, {})), std::int32_t(zt::QxNopAnswer)) << int(seq);
    }
    EXPECT_EQ(EventsWith(*box.sim, "fault", "kind", QStringLiteral("stale-junk")).size(), junkBefore)
        << "nothing while the tool is busy";
}

TEST(BoxSimStaleJunk, TheSameSeedGivesTheSameJunk)
{
    auto junk = [](const char* seed, std::string* why) {
        QxBox box;
        QStringList out;
        if (!Attached(box, {QStringLiteral("--stale-junk"), QStringLiteral("--seed"), QString::fromLatin1(seed)}, why))
            return out;
        box.qx->request(QxClient::Op(zt::OP_NOP, 1, {}));
        box.sim->waitForEventCount(QStringLiteral("fault"), 5, 15000);
        for (QString f : EventsWith(*box.sim, "fault", "kind", QStringLiteral("stale-junk")).mid(0, 5))
            out << f;
        return out;
    };
    std::string why;
    const QStringList a = junk("11", &why);
    ASSERT_EQ(a.size(), 5) << why;
    const QStringList b = junk("11", &why);
    const QStringList c = junk("12", &why);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(BoxSimPowerCycle, AfterTheNthRequestOnce)
{
    QxBox box;
    std::string why;
    ASSERT_TRUE(Attached(box, {QStringLiteral("--power-cycle-after-requests"), QStringLiteral("3")}, &why)) << why;
    EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_NOP, 1, {})), std::int32_t(zt::QxNopAnswer));
    EXPECT_EQ(box.qx->request(Upload(2, Ram, Pattern(500, 1))), 500);
    // The third is lost with the power (sent, not awaited, so that the boot
    // text stays unread for the boot dialogue).
    box.link->send(Upload(3, Ram + 500, Pattern(500, 2)));
    QString line;
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("powered-off"), 3000, &line));
    EXPECT_EQ(box.sim->eventsNamed(QStringLiteral("answer")).size(), 3) << "ATTACH and the first two";
    EXPECT_EQ(Field(line, "reason"), QStringLiteral("cycle"));
    EXPECT_EQ(EventsWith(*box.sim, "fault", "trigger", QStringLiteral("requests")).size(), 1);

    ASSERT_TRUE(box.reboot(&why)) << why;
    ASSERT_TRUE(box.waitForDiscover(&why)) << why;
    ASSERT_EQ(box.attach(), 0);
    EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_NOP, 1, {})), std::int32_t(zt::QxNopAnswer));
    EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_NOP, 2, {})), std::int32_t(zt::QxNopAnswer));
    EXPECT_EQ(box.qx->request(QxClient::Op(zt::OP_CALCCRC32, 3, {Ram, 500})), std::int32_t(Crc(Bytes(500, 0))))
        << "once per run; RAM was cleared by the power cycle";
    EXPECT_EQ(box.sim->eventCount(QStringLiteral("powered-off")), 1);
}

TEST(BoxSimPowerCycle, MidEraseWithJunkAndHostileValues)
{
    QxBox box;
    std::string why;
    ASSERT_TRUE(Attached(box,
                         {QStringLiteral("--stale-junk"), QStringLiteral("--progress-values"), QStringLiteral("garbage"),
                          QStringLiteral("--download-hostile"), QStringLiteral("overlap"),
                          QStringLiteral("--erase-block-ms"), QStringLiteral("30"), QStringLiteral("--seed"),
                          QStringLiteral("77")},
                         &why))
        << why;
    QxClient& qx = *box.qx;
    ASSERT_TRUE(box.sim->waitForEventCount(QStringLiteral("fault"), 2, 10000)) << "junk while idle";

    // Power goes while the whole area is being erased.
    qx.drain(20);
    box.link->send(QxClient::Op(zt::OP_FLASHERASE, 1, {Flash, FirmwareArea}));
    QDeadlineTimer deadline(10000);
    while (box.sim->eventCount(QStringLiteral("progress")) < 3 && !deadline.hasExpired())
        qx.drain(20, 100); // acknowledges the progress reports
    ASSERT_GE(box.sim->eventCount(QStringLiteral("progress")), 3);
    box.sim->powerCycle();
    ASSERT_TRUE(box.sim->waitForEvent(QStringLiteral("powered-off"), 3000));
    const int junkAtPowerOff = EventsWith(*box.sim, "fault", "kind", QStringLiteral("stale-junk")).size();
    EXPECT_EQ(box.sim->eventCount(QStringLiteral("flash-erased")), 0) << "the erase never finished";

    ASSERT_TRUE(box.reboot(&why)) << why;
    ASSERT_TRUE(box.waitForDiscover(&why)) << why;
    EXPECT_EQ(EventsWith(*box.sim, "fault", "kind", QStringLiteral("stale-junk")).size(), junkAtPowerOff)
        << "no junk before the next attach";
    ASSERT_EQ(box.attach(), 0);
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_FLASHERASE, 1, {Flash, FirmwareArea}), 20000), std::int32_t(FirmwareArea));
    qx.uploadLog.clear();
    EXPECT_EQ(qx.request(QxClient::Op(zt::OP_DOWNLOAD, 2, {Flash, 4096})), 4096);
    EXPECT_GT(qx.uploadLog.size(), 4u) << "still hostile after the power cycle";
}
