// A flashing station from the command line, end to end: named slots in
// every output, the station file and its image check, verify and the dry
// run on several boxes, and box after box (--continuous) with the test
// power-cycling each box to stand for the next one.  Serial boxes on
// pseudo-terminals, the real program as a child of the test.
#include "CliHarness.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace zt::test;

namespace {

QStringList Flash(const QString& image)
{
    return {QStringLiteral("--no-net"), QStringLiteral("--yes"), QStringLiteral("--final-erase"), QStringLiteral("no"),
            QStringLiteral("flash"), image};
}

// The standard CRC-32 of bytes (zlib's), bit by bit: the reference the
// program's table must match.
quint32 Crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QString Hex(quint32 v)
{
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')).toUpper().replace(QLatin1String("0X"), QLatin1String("0x"));
}

int Written(CliBox& box)
{
    int n = 0;
    for (const QString& line : box.sim().eventsNamed(QStringLiteral("flash-written")))
        if (BoxSimProcess::field(line, QStringLiteral("outcome")) == QLatin1String("ok"))
            ++n;
    return n;
}

} // namespace

// Two named slots: every JSON event carries its slot and port, the result
// names the box (model, transport, image size and CRC-32, duration), and
// the summary lists the slots by name.
TEST(CliStation, NamedSlotsInEveryOutput)
{
    ZT_CLI_BOX(a, "QX110", false);
    ZT_CLI_BOX(b, "QX110", false);
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(150000);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    const std::map<QString, QString> ports{{QStringLiteral("left"), a.sim().ptyPath()},
                                           {QStringLiteral("right"), b.sim().ptyPath()}};

    CliProcess cli;
    const int status = cli.run(QStringList{QStringLiteral("--json"), QStringLiteral("--port"),
                                           QStringLiteral("left=") + a.sim().ptyPath(), QStringLiteral("--port"),
                                           QStringLiteral("right=") + b.sim().ptyPath()}
                               + Flash(path));
    ASSERT_EQ(status, 0) << cli.describe();
    const std::vector<QJsonObject> events = cli.jsonLines();
    ASSERT_FALSE(events.empty());
    std::map<QString, QJsonObject> results;
    for (const QJsonObject& e : events) {
        if (e.value("event") == "summary")
            continue;
        const QString slot = e.value("slot").toString();
        ASSERT_TRUE(ports.count(slot)) << "an event without its slot: " << QJsonDocument(e).toJson().toStdString();
        EXPECT_EQ(e.value("port").toString(), ports.at(slot));
        if (e.value("event") == "result")
            results[slot] = e;
    }
    ASSERT_EQ(results.size(), 2u) << cli.describe();
    for (const auto& [slot, r] : results) {
        SCOPED_TRACE(slot.toStdString());
        EXPECT_EQ(r.value("outcome").toString(), "succeeded");
        EXPECT_EQ(r.value("model").toString(), "QX110");
        EXPECT_EQ(r.value("transport").toString(), "serial");
        EXPECT_EQ(qint64(r.value("image_size").toDouble()), image.size());
        EXPECT_EQ(r.value("image_crc32").toString(), Hex(Crc32(image)));
        EXPECT_GT(r.value("duration_ms").toDouble(), 0.0);
        EXPECT_EQ(r.value("box").toInt(), 1);
    }
    const QJsonObject summary = events.back();
    ASSERT_EQ(summary.value("event").toString(), "summary");
    QStringList listed;
    for (const QJsonValue& v : summary.value("boxes").toArray())
        listed << v.toObject().value("slot").toString();
    EXPECT_EQ(listed, (QStringList{QStringLiteral("left"), QStringLiteral("right")}));
    // The people's lines (standard error with --json) carry the names too.
    EXPECT_TRUE(cli.err().contains(QStringLiteral("[left] "))) << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("[right] "))) << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("left: QX110 flash succeeded"))) << cli.describe();
    EXPECT_FALSE(cli.err().contains(u'[' + a.sim().ptyPath() + u']')) << "a line named by its port";
}

// The station file holds the whole set-up; an image that is not the
// station's is refused before any port is opened, the right one flashed.
TEST(CliStation, TheStationFileChecksTheImagesCrc)
{
    struct Case {
        const char* name;
        bool json;
        bool rightCrc;
    };
    const Case cases[] = {{"ini, right CRC", false, true}, {"ini, changed image", false, false},
                          {"json, changed image", true, false}, {"json, right CRC", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZT_CLI_BOX(a, "QX110", false);
        ZT_CLI_BOX(b, "QX110", false);
        QTemporaryDir dir;
        const QByteArray image = CliImageBytes(120000, 3);
        WriteFile(dir.filePath(QStringLiteral("image.img")), image);
        const quint32 crc = c.rightCrc ? Crc32(image) : Crc32(image) ^ 0x10u;
        QString text;
        if (c.json) {
            text = QStringLiteral("{\"command\": \"flash\", \"image\": \"image.img\", \"crc32\": \"%1\", \"net\": false, "
                                  "\"yes\": true, \"final-erase\": \"no\", \"timeout\": 60, \"slots\": ["
                                  "{\"name\": \"1\", \"port\": \"%2\"}, {\"name\": \"2\", \"port\": \"%3\"}]}\n")
                       .arg(Hex(crc), a.sim().ptyPath(), b.sim().ptyPath());
        } else {
            text = QStringLiteral("# the line's set-up\ncommand = flash\nimage = image.img\ncrc32 = %1\nnet = no\n"
                                  "yes = yes\nfinal-erase = no\ntimeout = 60\n\n[slot 1]\nport = %2\n\n[slot 2]\n"
                                  "port = %3\n")
                       .arg(Hex(crc), a.sim().ptyPath(), b.sim().ptyPath());
        }
        const QString station = WriteFile(dir.filePath(c.json ? QStringLiteral("station.json") : QStringLiteral("station.ini")),
                                          text.toUtf8());
        CliProcess cli;
        const int status = cli.run({QStringLiteral("--station"), station});
        if (c.rightCrc) {
            EXPECT_EQ(status, 0) << cli.describe();
            EXPECT_TRUE(cli.outLines().contains(QStringLiteral("1: QX110 flash succeeded"))) << cli.describe();
            EXPECT_TRUE(cli.outLines().contains(QStringLiteral("2: QX110 flash succeeded"))) << cli.describe();
            EXPECT_TRUE(a.flash().left(image.size()) == image);
            EXPECT_TRUE(b.flash().left(image.size()) == image);
        } else {
            EXPECT_EQ(status, 2) << cli.describe();
            EXPECT_TRUE(cli.err().contains(QStringLiteral("has CRC-32 ") + Hex(Crc32(image)))) << cli.describe();
            EXPECT_TRUE(cli.err().contains(QStringLiteral("expects ") + Hex(crc))) << cli.describe();
            EXPECT_TRUE(a.sim().eventsNamed(QStringLiteral("port-opened")).isEmpty()) << "a port was opened";
            EXPECT_TRUE(b.sim().eventsNamed(QStringLiteral("port-opened")).isEmpty()) << "a port was opened";
        }
    }
}

// verify and the dry run on several boxes: each slot gives its own result.
TEST(CliStation, VerifyAndDryRunOnSeveralBoxes)
{
    ZT_CLI_BOX(a, "QX110", false);
    ZT_CLI_BOX(b, "QX110", false);
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(100000, 5);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    const QStringList named{QStringLiteral("--port"), QStringLiteral("A=") + a.sim().ptyPath(), QStringLiteral("--port"),
                            QStringLiteral("B=") + b.sim().ptyPath(), QStringLiteral("--no-net")};
    {
        CliProcess dry;
        ASSERT_EQ(dry.run(named + QStringList{QStringLiteral("--dry-run"), QStringLiteral("flash"), path}), 0)
            << dry.describe();
        for (const char* slot : {"A", "B"}) {
            const QString prefix = QStringLiteral("[%1] dry run: ").arg(QLatin1String(slot));
            EXPECT_TRUE(dry.outLines().contains(prefix + QStringLiteral("checksum CRC-32 ") + Hex(Crc32(image))))
                << dry.describe();
            EXPECT_TRUE(dry.outLines().contains(prefix + QStringLiteral("nothing was sent that changes the box")))
                << dry.describe();
        }
        for (CliBox* box : {&a, &b})
            for (const QString& line : box->sim().eventsNamed(QStringLiteral("request")))
                EXPECT_NE(BoxSimProcess::field(line, QStringLiteral("op")), QStringLiteral("UPLOAD")) << line.toStdString();
    }
    // A flashes the image first: then A matches and B (never flashed) differs.
    // Each box's loader runs after the dry run: it is switched off and on
    // again once the next run has opened its port (a banner before that
    // would go unseen).
    const auto cycleOnceOpened = [](CliBox& box, int opened) {
        ASSERT_TRUE(box.sim().waitForEventCount(QStringLiteral("port-opened"), opened, 20000));
        box.sim().powerCycle();
    };
    {
        CliProcess flash;
        flash.start({QStringLiteral("--port"), a.sim().ptyPath(), QStringLiteral("--no-net"), QStringLiteral("--yes"),
                     QStringLiteral("--final-erase"), QStringLiteral("no"), QStringLiteral("flash"), path});
        cycleOnceOpened(a, 2);
        ASSERT_TRUE(flash.wait(120000)) << flash.describe();
        ASSERT_EQ(flash.status(), 0) << flash.describe();
    }
    // A flashed the image: A matches and B (never flashed) differs.
    CliProcess verify;
    verify.start(named + QStringList{QStringLiteral("verify"), path});
    cycleOnceOpened(a, 3);
    cycleOnceOpened(b, 2);
    ASSERT_TRUE(verify.wait(120000)) << verify.describe();
    EXPECT_EQ(verify.status(), 1) << verify.describe();
    EXPECT_TRUE(verify.outLines().contains(QStringLiteral("A: QX110 verify matches"))) << verify.describe();
    const QStringList lines = verify.outLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const QString& l) { return l.startsWith(QStringLiteral("B: QX110 verify differs")); }))
        << verify.describe();
}

// Box after box: two slots, three boxes each, the test power-cycling a box
// when its slot has told its result (the next box comes).  The second box
// of slot 2 loses its power mid-upload: it fails, the slot goes on.
TEST(CliStation, ContinuousFlashesBoxAfterBox)
{
    ZT_CLI_BOX(a, "QX110", false);
    // Its power fails once, well into the upload of its first image.
    ZT_CLI_BOX(b, "QX110", false, {QStringLiteral("--power-cycle-after-requests"), QStringLiteral("40")});
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(400000, 7);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    std::map<QString, CliBox*> boxes{{QStringLiteral("1"), &a}, {QStringLiteral("2"), &b}};

    CliProcess cli;
    cli.start({QStringLiteral("--json"), QStringLiteral("--continuous"), QStringLiteral("--count"),
               QStringLiteral("3"), QStringLiteral("--port"), QStringLiteral("1=") + a.sim().ptyPath(),
               QStringLiteral("--port"), QStringLiteral("2=") + b.sim().ptyPath(), QStringLiteral("--no-net"),
               QStringLiteral("--yes"), QStringLiteral("--final-erase"), QStringLiteral("no"), QStringLiteral("flash"),
               path});
    std::vector<QJsonObject> results;
    const bool ended = OnEachJsonLine(cli, 400000, [&](const QJsonObject& e) {
        if (e.value("event") != "result")
            return;
        results.push_back(e);
        if (e.value("box").toInt() < 3)
            boxes.at(e.value("slot").toString())->sim().powerCycle();
    });
    ASSERT_TRUE(ended) << cli.describe();
    EXPECT_EQ(cli.status(), 1) << cli.describe();
    ASSERT_EQ(results.size(), 6u) << cli.describe();
    std::map<QString, std::vector<QString>> outcomes;
    for (const QJsonObject& r : results) {
        const QString slot = r.value("slot").toString();
        outcomes[slot].push_back(r.value("outcome").toString());
        EXPECT_EQ(r.value("box").toInt(), int(outcomes[slot].size())) << "the box's number in its slot";
    }
    EXPECT_EQ(outcomes[QStringLiteral("1")], (std::vector<QString>{"succeeded", "succeeded", "succeeded"}));
    EXPECT_EQ(outcomes[QStringLiteral("2")], (std::vector<QString>{"failed", "succeeded", "succeeded"}));
    // Three flashes on the first box's flash, two on the second's.
    EXPECT_EQ(Written(a), 3);
    EXPECT_EQ(Written(b), 2);
    EXPECT_TRUE(a.flash().left(image.size()) == image);
    EXPECT_TRUE(b.flash().left(image.size()) == image);

    const std::vector<QJsonObject> events = cli.jsonLines();
    ASSERT_FALSE(events.empty());
    const QJsonObject summary = events.back();
    ASSERT_EQ(summary.value("event").toString(), "summary") << cli.describe();
    const QJsonObject station = summary.value("station").toObject();
    EXPECT_EQ(station.value("boxes").toInt(), 6);
    EXPECT_EQ(station.value("passed").toInt(), 5);
    EXPECT_EQ(station.value("failed").toInt(), 1);
    for (const QJsonValue& v : summary.value("boxes").toArray()) {
        const QJsonObject slot = v.toObject();
        EXPECT_EQ(slot.value("boxes").toInt(), 3);
        EXPECT_EQ(slot.value("passed").toInt(), slot.value("slot") == "1" ? 3 : 2);
    }
}

// Ctrl-C while the second boxes are being flashed: every slot ends, each
// box mid-job is reported aborted, the run ends with 130.
TEST(CliStation, InterruptInTheSecondRoundEndsEverySlot)
{
    ZT_CLI_BOX(a, "QX110", false);
    ZT_CLI_BOX(b, "QX110", false);
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(600000, 9);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    std::map<QString, CliBox*> boxes{{QStringLiteral("1"), &a}, {QStringLiteral("2"), &b}};

    CliProcess cli;
    cli.start({QStringLiteral("--json"), QStringLiteral("--continuous"), QStringLiteral("--port"),
               QStringLiteral("1=") + a.sim().ptyPath(), QStringLiteral("--port"), QStringLiteral("2=") + b.sim().ptyPath(),
               QStringLiteral("--no-net"), QStringLiteral("--yes"), QStringLiteral("--final-erase"), QStringLiteral("no"),
               QStringLiteral("flash"), path});
    int firstResults = 0, uploading = 0;
    bool signalled = false;
    std::set<QString> secondBegun; // slots whose second box sent its banner
    const bool ended = OnEachJsonLine(
        cli, 300000,
        [&](const QJsonObject& e) {
            if (e.value("event") == "result" && e.value("box").toInt() == 1) {
                ++firstResults;
                boxes.at(e.value("slot").toString())->sim().powerCycle();
            }
            if (e.value("event") != "step" || e.value("box").toInt() != 2)
                return;
            // The loader's upload follows the banner: the second box is there.
            if (e.value("text") == "initiating flash-loader upload...")
                secondBegun.insert(e.value("slot").toString());
            if (e.value("text") == "Uploading file to box...")
                ++uploading;
        },
        [&] {
            if (!signalled && firstResults == 2 && uploading > 0) {
                cli.signal(SIGINT);
                signalled = true;
            }
        });
    ASSERT_TRUE(signalled) << cli.describe();
    ASSERT_TRUE(ended) << cli.describe();
    EXPECT_EQ(cli.status(), 130) << cli.describe();
    int succeeded = 0;
    std::set<QString> aborted;
    for (const QJsonObject& e : cli.jsonLines()) {
        if (e.value("event") != "result")
            continue;
        if (e.value("box").toInt() == 1)
            succeeded += e.value("outcome") == "succeeded";
        else if (e.value("outcome") == "aborted")
            aborted.insert(e.value("slot").toString());
        EXPECT_LE(e.value("box").toInt(), 2) << "a third box in the second round";
    }
    EXPECT_EQ(succeeded, 2) << cli.describe();
    // Every second box that was there is reported aborted (the one whose
    // upload was seen at least); a slot whose box had not come has none.
    EXPECT_FALSE(secondBegun.empty());
    EXPECT_EQ(aborted, secondBegun) << cli.describe();
    EXPECT_EQ(cli.jsonLines().back().value("event").toString(), "summary") << cli.describe();
}

// A slot's port goes (the adapter pulled) after its first box and comes
// back with the next box on it: the slot says so, waits, and flashes the
// box; the slot beside it goes on all the while.  The ports are links in
// a folder of the test's, as /dev/serial/by-id holds them.
TEST(CliStation, APortThatGoesAndComesBackResumesItsSlot)
{
    ZT_CLI_BOX(a, "QX110", false);
    ZT_CLI_BOX(b, "QX110", false);
    // The adapter plugged in again, with the next box behind it.
    ZT_CLI_BOX(c, "QX110", false);
    QTemporaryDir dir;
    const QString byId = dir.filePath(QStringLiteral("by-id"));
    ASSERT_TRUE(QDir().mkpath(byId));
    const QString port1 = byId + QStringLiteral("/usb-A-port0");
    const QString port2 = byId + QStringLiteral("/usb-B-port0");
    ASSERT_TRUE(QFile::link(a.sim().ptyPath(), port1));
    ASSERT_TRUE(QFile::link(b.sim().ptyPath(), port2));
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(120000, 11));

    CliProcess cli;
    cli.start({QStringLiteral("--json"), QStringLiteral("--continuous"), QStringLiteral("--count"), QStringLiteral("2"),
               QStringLiteral("--port"), QStringLiteral("1=") + port1, QStringLiteral("--port"),
               QStringLiteral("2=") + port2, QStringLiteral("--no-net"), QStringLiteral("--yes"),
               QStringLiteral("--final-erase"), QStringLiteral("no"), QStringLiteral("flash"), path});
    bool pulled = false, back = false;
    std::vector<QJsonObject> results;
    const bool ended = OnEachJsonLine(
        cli, 300000,
        [&](const QJsonObject& e) {
            if (e.value("event") != "result")
                return;
            results.push_back(e);
            if (e.value("box").toInt() != 1)
                return;
            if (e.value("slot") == "2") {
                b.sim().powerCycle();
            } else {
                // Slot 1's adapter is pulled: its pseudo-terminal and link go.
                a.sim().stop();
                QFile::remove(port1);
                pulled = true;
            }
        },
        [&] {
            if (pulled && !back && cli.err().contains(QStringLiteral("[1] zentaro-cli: the port %1 is gone").arg(port1))) {
                EXPECT_TRUE(QFile::link(c.sim().ptyPath(), port1));
                back = true;
            }
        });
    ASSERT_TRUE(ended) << cli.describe();
    EXPECT_TRUE(back) << cli.describe();
    EXPECT_EQ(cli.status(), 0) << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("[1] zentaro-cli: the port %1 is back").arg(port1))) << cli.describe();
    ASSERT_EQ(results.size(), 4u) << cli.describe();
    for (const QJsonObject& r : results)
        EXPECT_EQ(r.value("outcome").toString(), "succeeded") << cli.describe();
    // The box behind the adapter that came back was flashed.
    EXPECT_EQ(Written(c), 1);
    EXPECT_EQ(Written(b), 2);
}
