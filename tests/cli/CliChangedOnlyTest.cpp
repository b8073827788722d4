// zentaro-cli flash --changed-only end to end: a simulated QX110 whose flash
// holds an older image (the new one with bytes changed in some erase
// blocks) gets only the differing blocks uploaded, erased and written, and
// holds the new image afterwards; its boot monitor's blocks stay as they
// were.  A power failure during the partial write fails as the full flash
// fails, and the next flash repairs the box.  Where it cannot apply the
// program says so and runs nothing.
#include "CliHarness.h"
#include "loader/Crc32.h"

#include <QTemporaryDir>
#include <set>

using namespace zt::test;

namespace {

constexpr quint32 FlashBase = 0x7F800000;
constexpr quint32 LoadAddr = 0x00800000;
constexpr int FlashSize = 0x800000;      // the QX110's flash, the simulator's flash file
constexpr int FirmwareArea = 0x7C0000;
constexpr int EraseBlock = 0x20000;
constexpr qint64 ImageSize = 0x500000 + 1234; // 41 blocks, the last a short one
constexpr int Blocks = 41;

quint32 Number(const QString& text)
{
    return text.toUInt(nullptr, 0);
}

// A flash file: `content` from the flash base, erased behind it, and the
// boot monitor's blocks as a recognisable pattern.
QByteArray FlashWith(const QByteArray& content)
{
    QByteArray flash(FlashSize, char(0xFF));
    flash.replace(0, content.size(), content);
    for (int i = FirmwareArea; i < FlashSize; ++i)
        flash[i] = char("SYLVARAN BMON "[i % 14]);
    return flash;
}

struct Range {
    qint64 offset, length;
    bool operator<(const Range& o) const { return offset < o.offset; }
    bool operator==(const Range& o) const { return offset == o.offset && length == o.length; }
};

// The byte ranges of the image that the blocks cover, neighbours merged.
std::vector<Range> RangesOf(const std::set<int>& blocks)
{
    std::vector<Range> out;
    for (int b : blocks) {
        const qint64 from = qint64(b) * EraseBlock, to = std::min<qint64>(from + EraseBlock, ImageSize);
        if (!out.empty() && out.back().offset + out.back().length == from)
            out.back().length += to - from;
        else
            out.push_back({from, to - from});
    }
    return out;
}

std::string Describe(const std::vector<Range>& ranges)
{
    std::string s;
    for (const Range& r : ranges)
        s += QStringLiteral("[0x%1 +0x%2] ").arg(r.offset, 0, 16).arg(r.length, 0, 16).toStdString();
    return s;
}

struct ChangedCase {
    const char* what;
    std::vector<qint64> changedAt; // bytes of the box's flash that differ from the image
};

void PrintTo(const ChangedCase& c, std::ostream* os)
{
    *os << c.what;
}

class CliChanged : public testing::TestWithParam<ChangedCase> {};

TEST_P(CliChanged, OnlyTheDifferingBlocksAreUploadedErasedAndWritten)
{
    const ChangedCase& c = GetParam();
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(ImageSize, 7);
    QByteArray old = image;
    std::set<int> blocks;
    for (qint64 at : c.changedAt) {
        old[at] = char(old[at] ^ 0x3C);
        blocks.insert(int(at / EraseBlock));
    }
    const QByteArray before = FlashWith(old);
    const QString flashFile = WriteFile(dir.filePath(QStringLiteral("flash.bin")), before);
    ZT_CLI_BOX(box, "QX110", false, {QStringLiteral("--flash-file"), flashFile});
    const QString path = WriteFile(dir.filePath(QStringLiteral("fw.img")), image);

    QTemporaryDir data; // the records file's folder
    CliProcess cli;
    cli.env = {QStringLiteral("XDG_DATA_HOME=") + data.path()};
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--json"), QStringLiteral("--final-erase"),
                                                   QStringLiteral("no"), QStringLiteral("flash"), path,
                                                   QStringLiteral("--changed-only")}),
              0)
        << cli.describe();
    ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000));

    // The box holds the image; nothing else of its flash changed (the boot
    // monitor's blocks included).
    QByteArray expected = before;
    expected.replace(0, image.size(), image);
    const QByteArray after = ReadAll(flashFile);
    ASSERT_EQ(after.size(), FlashSize);
    EXPECT_TRUE(after.left(int(ImageSize)) == image) << "the box does not hold the image";
    EXPECT_TRUE(after == expected) << "bytes outside the image changed";
    EXPECT_TRUE(after.mid(FirmwareArea) == before.mid(FirmwareArea)) << "the boot monitor's blocks changed";

    // The record: only the differing blocks went up, each at its own
    // offset from the load address, and were erased and written, adjacent
    // blocks as one range.
    const std::vector<Range> ranges = RangesOf(blocks);
    std::vector<Range> uploaded;
    for (const QString& line : box.sim().eventsNamed(QStringLiteral("request"))) {
        if (BoxSimProcess::field(line, QStringLiteral("op")) != QLatin1String("UPLOAD"))
            continue;
        const qint64 at = qint64(Number(BoxSimProcess::field(line, QStringLiteral("addr")))) - LoadAddr;
        const qint64 len = BoxSimProcess::field(line, QStringLiteral("len")).toLongLong();
        if (!uploaded.empty() && uploaded.back().offset + uploaded.back().length == at)
            uploaded.back().length += len;
        else
            uploaded.push_back({at, len});
    }
    EXPECT_EQ(Describe(uploaded), Describe(ranges));
    std::vector<Range> erased, written;
    for (const QString& line : box.sim().eventsNamed(QStringLiteral("flash-erased")))
        erased.push_back({qint64(Number(BoxSimProcess::field(line, QStringLiteral("addr")))) - FlashBase,
                          BoxSimProcess::field(line, QStringLiteral("len")).toLongLong()});
    for (const QString& line : box.sim().eventsNamed(QStringLiteral("flash-written"))) {
        const qint64 dest = qint64(Number(BoxSimProcess::field(line, QStringLiteral("dest")))) - FlashBase;
        EXPECT_EQ(qint64(Number(BoxSimProcess::field(line, QStringLiteral("src")))) - LoadAddr, dest) << line.toStdString();
        EXPECT_EQ(BoxSimProcess::field(line, QStringLiteral("outcome")), QStringLiteral("ok"));
        written.push_back({dest, BoxSimProcess::field(line, QStringLiteral("len")).toLongLong()});
    }
    EXPECT_EQ(Describe(erased), Describe(ranges));
    EXPECT_EQ(Describe(written), Describe(ranges));
    if (blocks.empty()) {
        EXPECT_EQ(box.sim().changingEvents(), 0) << box.sim().events().join('\n').toStdString();
    } else {
        // The lock bits as the full flash sets them: cleared, then the two
        // boot blocks locked again, before the first erase.
        const QStringList locks = box.sim().eventsNamed(QStringLiteral("flash-lock"));
        ASSERT_EQ(locks.size(), 3) << locks.join('\n').toStdString();
        EXPECT_EQ(BoxSimProcess::field(locks[0], QStringLiteral("mode")), QStringLiteral("0"));
        EXPECT_EQ(Number(BoxSimProcess::field(locks[1], QStringLiteral("addr"))), 0x7FFC0000u);
        EXPECT_EQ(Number(BoxSimProcess::field(locks[2], QStringLiteral("addr"))), 0x7FFE0000u);
    }
    // The comparison asked far fewer CRCs than one per block where few
    // differ, and the job ended with the full flash's check of the whole
    // image in flash.
    const QStringList crcs = box.sim().eventsNamed(QStringLiteral("crc"));
    ASSERT_FALSE(crcs.isEmpty());
    int flashCrcs = 0;
    for (const QString& line : crcs)
        flashCrcs += BoxSimProcess::field(line, QStringLiteral("area")) == QLatin1String("flash");
    if (blocks.size() <= 2)
        EXPECT_LE(flashCrcs - 1, 1 + 13 * int(blocks.size())) << crcs.join('\n').toStdString();
    EXPECT_EQ(Number(BoxSimProcess::field(crcs.last(), QStringLiteral("addr"))), FlashBase);
    EXPECT_EQ(BoxSimProcess::field(crcs.last(), QStringLiteral("len")).toLongLong(), ImageSize);

    // The log and the result say how many blocks differed and what was sent.
    qint64 sent = 0;
    for (const Range& r : ranges)
        sent += r.length;
    const QString summary = QStringLiteral("%1 of %2 blocks differed: %3 KiB sent instead of 5122 KiB")
                                .arg(blocks.size())
                                .arg(Blocks)
                                .arg((sent + 1023) / 1024);
    EXPECT_TRUE(cli.err().contains(QStringLiteral("result: flash succeeded: ") + summary + u'\n')) << cli.describe();
    if (blocks.empty())
        EXPECT_TRUE(cli.err().contains(QStringLiteral("the box already holds this image"))) << cli.describe();
    const std::vector<QJsonObject> events = cli.jsonLines();
    ASSERT_FALSE(events.empty());
    const QJsonObject& result = events.back();
    EXPECT_EQ(result.value(QStringLiteral("event")).toString(), QStringLiteral("result"));
    EXPECT_EQ(result.value(QStringLiteral("blocks")).toInt(), Blocks);
    EXPECT_EQ(result.value(QStringLiteral("blocks_differed")).toInt(), int(blocks.size()));
    EXPECT_EQ(result.value(QStringLiteral("ranges")).toInt(), int(ranges.size()));
    EXPECT_EQ(qint64(result.value(QStringLiteral("bytes_sent")).toDouble()), sent);
    EXPECT_EQ(qint64(result.value(QStringLiteral("bytes_image")).toDouble()), ImageSize);
    EXPECT_FALSE(result.value(QStringLiteral("fell_back")).toBool());

    // The job's record names it by its own name and carries the same
    // figures, in `records --json` and in `records --csv`.
    CliProcess records;
    records.env = cli.env;
    ASSERT_EQ(records.run({QStringLiteral("--json"), QStringLiteral("records")}), 0) << records.describe();
    const std::vector<QJsonObject> kept = records.jsonLines();
    ASSERT_EQ(kept.size(), 1u) << records.describe();
    EXPECT_EQ(kept[0].value(QStringLiteral("job")).toString(), QStringLiteral("flash-changed"));
    EXPECT_EQ(kept[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("succeeded"));
    const std::pair<const char*, QJsonValue> figures[] = {
        {"blocks_differed", qint64(blocks.size())},
        {"blocks_total", qint64(Blocks)},
        {"bytes_sent", sent},
        {"fell_back", false},
    };
    for (const auto& [name, value] : figures)
        EXPECT_EQ(kept[0].value(QLatin1String(name)), value) << name << "\n" << records.describe();

    CliProcess csv;
    csv.env = cli.env;
    ASSERT_EQ(csv.run({QStringLiteral("records"), QStringLiteral("--csv")}), 0) << csv.describe();
    // Its lines end with CR LF.
    const QStringList lines = csv.out().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << csv.describe();
    const QStringList header = lines[0].split(u',');
    const QStringList row = lines[1].split(u',');
    ASSERT_EQ(row.size(), header.size()) << csv.describe();
    for (const auto& [name, value] : figures) {
        const qsizetype at = header.indexOf(QLatin1String(name));
        ASSERT_GE(at, 0) << name << " is not a column: " << lines[0].toStdString();
        const QString expected = value.isBool() ? (value.toBool() ? QStringLiteral("true") : QStringLiteral("false"))
                                                : QString::number(qint64(value.toDouble()));
        EXPECT_EQ(row[at], expected) << name << "\n" << csv.describe();
    }
}

std::vector<qint64> EveryBlock()
{
    std::vector<qint64> at;
    for (int b = 0; b < Blocks; ++b)
        at.push_back(qint64(b) * EraseBlock + 99);
    return at;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, CliChanged,
    testing::Values(ChangedCase{"the first block", {0x10}}, ChangedCase{"a middle block", {0x345678}},
                    ChangedCase{"the short last block", {ImageSize - 1}},
                    ChangedCase{"two blocks far apart", {0x20100, 0x4E0010}},
                    ChangedCase{"two neighbouring blocks", {0x14FFFF, 0x160000}},
                    ChangedCase{"everything", EveryBlock()}, ChangedCase{"nothing", {}}),
    [](const testing::TestParamInfo<ChangedCase>& info) {
        QString name = QString::fromLatin1(info.param.what);
        name.replace(u' ', u'_');
        return name.toStdString();
    });

// The power fails while the box writes the changed block: the job fails as
// the full flash fails there (the copy's message, and what to do next), and
// the next changed-only flash finds the half-written block and repairs it.
TEST(CliChangedPower, APowerFailureDuringTheWriteFailsAsTheFullFlashAndTheNextFlashRepairs)
{
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(ImageSize, 9);
    QByteArray old = image;
    for (qint64 at = 0x200000; at < 0x240000; at += 4096)
        old[at] = char(old[at] ^ 0x55); // blocks 16 and 17
    const QByteArray before = FlashWith(old);
    const QString flashFile = WriteFile(dir.filePath(QStringLiteral("flash.bin")), before);
    // Slow writing, so that the power can fail in the middle of it.
    ZT_CLI_BOX(box, "QX110", false,
               {QStringLiteral("--flash-file"), flashFile, QStringLiteral("--program-block-ms"), QStringLiteral("1500")});
    const QString path = WriteFile(dir.filePath(QStringLiteral("fw.img")), image);
    const QStringList args = box.linkArgs() + QStringList{QStringLiteral("--yes"), QStringLiteral("--final-erase"),
                                                          QStringLiteral("no"), QStringLiteral("flash"), path,
                                                          QStringLiteral("--changed-only")};
    {
        CliProcess cli;
        cli.start(args);
        const auto copying = [&] {
            for (const QString& line : box.sim().eventsNamed(QStringLiteral("request")))
                if (BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("FLASHCOPY"))
                    return true;
            return false;
        };
        ASSERT_TRUE(WaitUntil(copying, 60000)) << box.sim().events().join('\n').toStdString();
        // The first of the two blocks is written, the second not yet.
        WaitUntil([] { return false; }, 700);
        box.sim().powerCycle();
        // The copy's request goes unanswered: its transmissions time out
        // one after another, as in the full flash.
        ASSERT_TRUE(cli.wait(180000));
        EXPECT_EQ(cli.status(), 1) << cli.describe();
        EXPECT_TRUE(cli.out().contains(QStringLiteral("result: flash failed: ERROR, flash-copy failed (the box stopped answering)")))
            << cli.describe();
        EXPECT_FALSE(cli.err().contains(QStringLiteral("unusable"))) << cli.describe();
        EXPECT_TRUE(cli.err().contains(QStringLiteral("its boot monitor is intact"))) << cli.describe();
        EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-written")), 0);
    }
    ASSERT_TRUE(box.sim().waitForEvent(QStringLiteral("port-closed"), 5000));
    const QByteArray broken = ReadAll(flashFile);
    EXPECT_FALSE(broken.left(int(ImageSize)) == image) << "the write was not cut short";
    EXPECT_TRUE(broken.mid(FirmwareArea) == before.mid(FirmwareArea)) << "the boot monitor's blocks changed";

    // As the user does: Connect, then the box is switched off and on; the
    // next flash repairs it.
    CliProcess again;
    again.start(args);
    ASSERT_TRUE(box.sim().waitForEventCount(QStringLiteral("port-opened"), 2, 10000));
    box.sim().powerCycle();
    ASSERT_TRUE(again.wait(120000)) << again.describe();
    ASSERT_EQ(again.status(), 0) << again.describe();
    // The block written before the power failed is left alone; the one
    // it left erased is written again.
    EXPECT_TRUE(again.out().contains(QStringLiteral("result: flash succeeded: 1 of 41 blocks differed: 128 KiB sent instead of 5122 KiB")))
        << again.describe();
    const QByteArray repaired = ReadAll(flashFile);
    QByteArray expected = before;
    expected.replace(0, image.size(), image);
    EXPECT_TRUE(repaired.left(int(ImageSize)) == image) << "the box was not repaired";
    EXPECT_TRUE(repaired == expected) << "bytes outside the image changed";
    EXPECT_TRUE(repaired.mid(FirmwareArea) == before.mid(FirmwareArea)) << "the boot monitor's blocks changed";
}

// Where it cannot apply: refused once the box is known, with nothing sent
// that changes it (exit 4).
TEST(CliChangedRefused, WhereTheLoaderCannotCompareOrForTheSecondStage)
{
    const struct {
        const char* model;
        const char* command;
        const char* why;
    } cases[] = {
        {"QX230", "flash",
         "the QX230 does not offer flash --changed-only: its second-stage loader takes the image whole and has no "
         "checksum request"},
        {"QX220", "flash", "the QX220 does not offer flash --changed-only: its loader does not check its flash"},
        {"QX220", "restore-2nd-stage",
         "--changed-only does not apply to restore-2nd-stage: the built-in second stage is always written whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.command);
        ZT_CLI_BOX(box, c.model);
        QTemporaryDir dir;
        const QString path = WriteFile(dir.filePath(QStringLiteral("fw.nfi")), CliImageBytes(4096));
        QStringList args = box.linkArgs() + QStringList{QStringLiteral("--yes"), QString::fromLatin1(c.command)};
        if (QLatin1String(c.command) == QLatin1String("flash"))
            args << path;
        args << QStringLiteral("--changed-only");
        CliProcess cli;
        EXPECT_EQ(cli.run(args), 4) << cli.describe();
        EXPECT_EQ(cli.outLines().value(cli.outLines().size() - 1),
                  QStringLiteral("result: %1 not-offered: %2").arg(QString::fromLatin1(c.command), QString::fromLatin1(c.why)))
            << cli.describe();
        EXPECT_EQ(box.sim().changingEvents(), 0) << box.sim().events().join('\n').toStdString();
    }
}

} // namespace
