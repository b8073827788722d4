// A station's set-up: slots named on the command line or in a station
// file (INI or JSON), what a station file may not hold, the image's
// CRC-32, and the display of a station running box after box (counters,
// box numbers, the station's line, the exit status).
#include "BoxPlan.h"
#include "CliOptions.h"
#include "MultiBoxDisplay.h"
#include "StreamCapture.h"
#include "MultiBoxRun.h"
#include "StationFile.h"
#include "locale/Catalogue.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdio>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::cli;
using zt::test::Capture;

namespace {

QString Write(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return path;
}

bool Parse(const QStringList& args, CliOptions* o, QString* error)
{
    return ParseCommandLine(args, o, error);
}

} // namespace

TEST(StationSlots, NamesFromTheCommandLine)
{
    struct Case {
        QStringList args;
        QStringList slotNames; // expected; empty: refused
        const char* refusal;
    };
    const Case cases[] = {
        {{"--port", "3=/dev/serial/by-id/usb-A-port0", "--port", "4=/dev/serial/by-id/usb-B-port0"}, {"3", "4"}, ""},
        // Without a name, the port's basename.
        {{"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1"}, {"ttyUSB0", "ttyUSB1"}, ""},
        // Basenames that clash are fine when the slots are named ...
        {{"--port", "a=/x/tty", "--port", "b=/y/tty"}, {"a", "b"}, ""},
        // ... and are the ports' paths when they are not.
        {{"--port", "/x/tty", "--port", "/y/tty"}, {"/x/tty", "/y/tty"}, ""},
        {{"--port", "left=/dev/ttyUSB0", "--port", "/dev/ttyUSB1"}, {"left", "ttyUSB1"}, ""},
        {{"--port", "a=/dev/ttyUSB0", "--port", "a=/dev/ttyUSB1"}, {}, "two slots are named a"},
        {{"--port", "ttyUSB1=/dev/ttyUSB0", "--port", "/dev/ttyUSB1"}, {}, "two slots are named ttyUSB1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        CliOptions o;
        QString error;
        ASSERT_TRUE(Parse(c.args + QStringList{"--box-ip", "10.0.0.20", "detect"}, &o, &error)) << error.toStdString();
        EXPECT_TRUE(StationRun(o)) << "a named or several-port run is a station's";
        std::vector<PlannedBox> boxes;
        const int status = PlanBoxes(o, QString(), QStringLiteral("10.0.0.20"), &boxes, &error);
        if (c.slotNames.isEmpty()) {
            EXPECT_EQ(status, int(ExitUsage));
            EXPECT_TRUE(error.contains(QLatin1String(c.refusal))) << error.toStdString();
            continue;
        }
        ASSERT_EQ(status, int(ExitOk)) << error.toStdString();
        QStringList names;
        for (const PlannedBox& b : boxes)
            names << b.slot;
        EXPECT_EQ(names, c.slotNames);
    }
    // One unnamed port is the one box of old.
    CliOptions one;
    QString error;
    ASSERT_TRUE(Parse({"--port", "/dev/ttyUSB0", "detect"}, &one, &error));
    EXPECT_FALSE(StationRun(one));
}

TEST(StationSlots, BackupNamesUseTheSlot)
{
    EXPECT_EQ(MultiBoxRun::BackupFileFor(QStringLiteral("/b/box.bin"), QStringLiteral("3")), QStringLiteral("/b/box-3.bin"));
    EXPECT_EQ(MultiBoxRun::BackupFileFor(QStringLiteral("/b/box.bin"), QStringLiteral("/dev/ttyUSB0")),
              QStringLiteral("/b/box-ttyUSB0.bin"));
}

TEST(StationFile, ReadsTheWholeSetUp)
{
    QTemporaryDir dir;
    const QByteArray ini = "# line 4\n"
                           "command = flash\n"
                           "image = images/qx110.img\n"
                           "crc32 = 0x1a2b3c4d\n"
                           "net = yes\n"
                           "pc-ip = 10.0.0.1\n"
                           "yes = yes\n"
                           "final-erase = no\n"
                           "timeout = 90\n"
                           "job-timeout = 600\n"
                           "continuous = yes\n"
                           "count = 5\n"
                           "[slot 1]\n"
                           "port = /dev/serial/by-id/usb-A\n"
                           "box-ip = 10.0.0.21\n"
                           "[slot 2]\n"
                           "port = /dev/serial/by-id/usb-B\n"
                           "box-ip = 10.0.0.22\n";
    const QByteArray json = R"({"command": "flash", "image": "images/qx110.img", "crc32": "1A2B3C4D", "net": true,
        "pc-ip": "10.0.0.1", "yes": true, "final-erase": "no", "timeout": 90, "job-timeout": 600,
        "continuous": true, "count": 5, "slots": [
        {"name": "1", "port": "/dev/serial/by-id/usb-A", "box-ip": "10.0.0.21"},
        {"name": "2", "port": "/dev/serial/by-id/usb-B", "box-ip": "10.0.0.22"}]})";
    for (const auto& [name, text] : {std::pair{"station.ini", ini}, std::pair{"station.json", json}}) {
        SCOPED_TRACE(name);
        const QString path = Write(dir, QString::fromLatin1(name), text);
        CliOptions o;
        QString error;
        ASSERT_TRUE(Parse({"--station", path}, &o, &error)) << error.toStdString();
        EXPECT_EQ(o.command, cli::Command::Flash);
        EXPECT_EQ(o.argument, dir.filePath(QStringLiteral("images/qx110.img"))) << "relative to the file's folder";
        ASSERT_TRUE(o.imageCrc);
        EXPECT_EQ(*o.imageCrc, 0x1A2B3C4Du);
        EXPECT_EQ(o.useNet, std::optional<bool>(true));
        EXPECT_EQ(o.pcIp, std::optional<QString>(QStringLiteral("10.0.0.1")));
        EXPECT_TRUE(o.yes);
        EXPECT_EQ(o.finalErase, std::optional<bool>(false));
        EXPECT_EQ(o.timeoutS, std::optional<int>(90));
        EXPECT_EQ(o.jobTimeoutS, std::optional<int>(600));
        EXPECT_TRUE(o.continuous);
        EXPECT_EQ(o.count, 5);
        EXPECT_EQ(o.ports, (QStringList{"/dev/serial/by-id/usb-A", "/dev/serial/by-id/usb-B"}));
        EXPECT_EQ(o.slotNames, (QStringList{"1", "2"}));
        EXPECT_EQ(o.boxIps, (QStringList{"10.0.0.21", "10.0.0.22"}));
    }
    // What the command line gives wins over the file.
    const QString path = Write(dir, QStringLiteral("s.ini"), ini);
    CliOptions o;
    QString error;
    ASSERT_TRUE(Parse({"--station", path, "--timeout", "7", "--no-net", "--port", "x=/dev/ttyS0", "detect"}, &o, &error))
        << error.toStdString();
    EXPECT_EQ(o.command, cli::Command::Detect);
    EXPECT_EQ(o.timeoutS, std::optional<int>(7));
    EXPECT_EQ(o.useNet, std::optional<bool>(false));
    EXPECT_EQ(o.ports, QStringList{"/dev/ttyS0"});
    EXPECT_FALSE(o.imageCrc) << "detect has no image to check";
}

TEST(StationFile, RefusesWhatItMayNotHold)
{
    struct Case {
        const char* name;
        QByteArray text;
        const char* refusal;
    };
    const Case cases[] = {
        {"no slot", "command = detect\n", "no slot"},
        {"unknown key", "command = detect\ncolour = red\n[slot 1]\nport = /dev/a\n", "line 2: unknown key 'colour'"},
        {"unknown slot key", "[slot 1]\nport = /dev/a\nspeed = 9600\n", "line 3: unknown key 'speed' in a slot"},
        {"no port", "command = detect\n[slot 1]\nbox-ip = 10.0.0.2\n", "the slot has no port"},
        {"bad name", "command = detect\n[slot a b]\nport = /dev/a\n", "'a b' is no slot name"},
        {"bad crc", "command = flash\ncrc32 = banana\n[slot 1]\nport = /dev/a\n", "hexadecimal CRC-32"},
        {"bad flag", "command = detect\nyes = perhaps\n[slot 1]\nport = /dev/a\n", "yes needs yes or no"},
        {"bad timeout", "command = detect\ntimeout = -3\n[slot 1]\nport = /dev/a\n", "timeout needs a number"},
        {"some box-ip", "command = detect\n[slot 1]\nport = /dev/a\nbox-ip = 10.0.0.2\n[slot 2]\nport = /dev/b\n",
         "every slot its box-ip, or none"},
        {"bad box-ip", "command = detect\n[slot 1]\nport = /dev/a\nbox-ip = 10.0.0\n", "box-ip needs an IPv4"},
        {"no section end", "[slot 1\nport = /dev/a\n", "closing ]"},
        {"bad json", "{\"command\": \"flash\",", "not valid JSON"},
        {"json slots no list", "{\"slots\": 3}", "\"slots\" must be a list"},
        {"json unknown", "{\"slots\": [{\"port\": \"/dev/a\", \"baud\": 9600}]}", "unknown key 'baud'"},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = Write(dir, QStringLiteral("station"), c.text);
        CliOptions o;
        QString error;
        EXPECT_FALSE(Parse({"--station", path}, &o, &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.refusal))) << error.toStdString();
        EXPECT_TRUE(error.contains(path)) << "the message names the file: " << error.toStdString();
    }
}

TEST(StationFile, FileCrc32IsTheStandardOne)
{
    QTemporaryDir dir;
    struct Case {
        QByteArray bytes;
        quint32 crc;
    };
    QByteArray big(200000, '\x5a'); // more than one read block
    const Case cases[] = {{"", 0x00000000u}, {"123456789", 0xCBF43926u}, {"a", 0xE8B7BE43u}, {big, 0u}};
    for (const Case& c : cases) {
        const QString path = Write(dir, QStringLiteral("img"), c.bytes);
        quint32 crc = 1;
        qint64 size = -1;
        QString error;
        ASSERT_TRUE(FileCrc32(path, &crc, &size, &error)) << error.toStdString();
        EXPECT_EQ(size, c.bytes.size());
        if (c.bytes.size() < 100) {
            EXPECT_EQ(crc, c.crc) << c.bytes.constData();
        } else {
            // The same bytes fed in one piece to a bitwise reference.
            quint32 r = 0xFFFFFFFFu;
            for (const char b : c.bytes) {
                r ^= quint8(b);
                for (int k = 0; k < 8; ++k)
                    r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
            }
            EXPECT_EQ(crc, ~r);
        }
    }
}

// ---------------------------------------------------------------------------
// The display of a station box after box

namespace {


struct StationRig {
    explicit StationRig(bool json)
    {
        BuildLocales();
        LanguageIndex = LangENG;
        options.json = json;
        options.continuous = true;
        options.count = 2;
        options.commandName = QStringLiteral("flash");
        TerminalStreams s;
        s.out = out.file();
        s.err = err.file();
        display = std::make_unique<MultiBoxDisplay>(options, s, QStringList{"1", "2"});
        display->setPorts({"/dev/ttyUSB0", "/dev/ttyUSB1"});
        display->setClock([this] { return now; });
    }
    std::vector<QJsonObject> events()
    {
        std::vector<QJsonObject> list;
        for (const QString& line : out.text().split(u'\n', Qt::SkipEmptyParts))
            list.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
        return list;
    }
    CliOptions options;
    Capture out, err;
    std::int64_t now = 0;
    std::unique_ptr<MultiBoxDisplay> display;
};

BoxIdentity Qx110(const char* mac)
{
    BoxIdentity id;
    id.model = QStringLiteral("QX110");
    id.mac = QString::fromLatin1(mac);
    id.boxIp = QStringLiteral("10.0.0.21");
    id.transport = QStringLiteral("udp");
    id.imageSize = 1048576;
    id.imageCrc = 0x1A2B3C4Du;
    id.durationMs = 30000;
    return id;
}

} // namespace

TEST(StationDisplay, CountsBoxesPerSlotAndForTheStation)
{
    struct Case {
        const char* name;
        bool slot2Fails;
        bool interrupted;
        int status;
    };
    const Case cases[] = {{"all pass", false, false, 0}, {"one fails", true, false, 1}, {"interrupted", false, true, 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationRig rig(true);
        MultiBoxDisplay& d = *rig.display;
        for (int round = 1; round <= 2; ++round) {
            for (const QString slot : {"1", "2"}) {
                d.boxReady(slot, "QX110", "network", true);
                const bool fails = c.slot2Fails && slot == "2" && round == 1;
                const bool last = round == 2;
                if (c.interrupted && round == 2)
                    continue; // the second boxes never came
                d.boxResult(slot, fails ? "failed" : "succeeded", fails ? 1 : 0, fails ? "power lost" : "",
                            Qx110(slot == "1" ? "02-5A-7E-00-00-01" : "02-5A-7E-00-00-02"), last);
                if (!last)
                    d.nextBox(slot);
            }
        }
        rig.now = 3600000 / 2; // half an hour
        if (c.interrupted) {
            d.slotEnded("1");
            d.slotEnded("2");
        }
        EXPECT_EQ(d.finish(c.interrupted), c.status);
        const std::vector<QJsonObject> events = rig.events();
        std::vector<QJsonObject> results;
        for (const QJsonObject& e : events) {
            if (e.value("event") == "summary")
                continue;
            EXPECT_TRUE(e.contains("slot") && e.contains("port") && e.contains("box"))
                << QJsonDocument(e).toJson().toStdString();
            if (e.value("event") == "result")
                results.push_back(e);
        }
        ASSERT_EQ(results.size(), c.interrupted ? 2u : 4u);
        // The second result of slot 2 is its box 2, with the counters so far.
        if (!c.interrupted) {
            const QJsonObject& r = results[3];
            EXPECT_EQ(r.value("slot").toString(), "2");
            EXPECT_EQ(r.value("port").toString(), "/dev/ttyUSB1");
            EXPECT_EQ(r.value("box").toInt(), 2);
            EXPECT_EQ(r.value("passed").toInt(), c.slot2Fails ? 1 : 2);
            EXPECT_EQ(r.value("failed").toInt(), c.slot2Fails ? 1 : 0);
            EXPECT_EQ(r.value("mac").toString(), "02-5A-7E-00-00-02");
            EXPECT_EQ(r.value("box_ip").toString(), "10.0.0.21");
            EXPECT_EQ(r.value("transport").toString(), "udp");
            EXPECT_EQ(r.value("image_size").toInt(), 1048576);
            EXPECT_EQ(r.value("image_crc32").toString(), "0x1A2B3C4D");
            EXPECT_EQ(r.value("duration_ms").toInt(), 30000);
        }
        const QJsonObject summary = events.back();
        ASSERT_EQ(summary.value("event").toString(), "summary");
        const QJsonObject station = summary.value("station").toObject();
        const int boxes = c.interrupted ? 2 : 4;
        const int failed = c.slot2Fails ? 1 : 0;
        EXPECT_EQ(station.value("boxes").toInt(), boxes);
        EXPECT_EQ(station.value("passed").toInt(), boxes - failed);
        EXPECT_EQ(station.value("failed").toInt(), failed);
        EXPECT_DOUBLE_EQ(station.value("yield").toDouble(), double(boxes - failed) / boxes);
        EXPECT_DOUBLE_EQ(station.value("boxes_per_hour").toDouble(), boxes * 2.0);
        const QString human = rig.err.text();
        EXPECT_TRUE(human.contains(QStringLiteral("station: %1 boxes, %2 passed, %3 failed").arg(boxes).arg(boxes - failed).arg(failed)))
            << human.toStdString();
        if (c.slot2Fails) {
            EXPECT_TRUE(human.contains(QStringLiteral("[2] result: flash failed: power lost (QX110, MAC 02-5A-7E-00-00-02, "
                                                      "10.0.0.21 udp, image 1048576 bytes CRC-32 0x1A2B3C4D, 30.0 s) "
                                                      "[box 1: 0 passed, 1 failed]")))
                << human.toStdString();
            EXPECT_TRUE(human.contains(QStringLiteral("2: 2 boxes, 1 passed, 1 failed"))) << human.toStdString();
        }
    }
}

TEST(StationIdentity, AMacThatChangesWithinTheJobIsTold)
{
    const auto id = [](const char* mac, const char* neighbour, const char* transport) {
        BoxIdentity b;
        b.mac = QString::fromLatin1(mac);
        b.neighbourMac = QString::fromLatin1(neighbour);
        b.transport = QString::fromLatin1(transport);
        b.boxIp = QStringLiteral("10.0.0.21");
        return b;
    };
    struct Case {
        const char* name;
        BoxIdentity start, end;
        const char* other; // "" when nothing is told
    };
    const Case cases[] = {
        {"the same box", id("02-5A-7E-00-00-01", "", "udp"), id("02-5A-7E-00-00-01", "02-5A-7E-00-00-01", "udp"), ""},
        {"another box announced", id("02-5A-7E-00-00-01", "", "udp"), id("02-5A-7E-00-00-02", "", "udp"),
         "02-5A-7E-00-00-02"},
        {"another device on the address", id("02-5A-7E-00-00-01", "", "udp"),
         id("02-5A-7E-00-00-01", "0E-5E-4D-00-00-01", "udp"), "0E-5E-4D-00-00-01"},
        // The serial line has no address another device could hold.
        {"serial", id("02-5A-7E-00-00-01", "", "serial"), id("02-5A-7E-00-00-01", "0E-5E-4D-00-00-01", "serial"), ""},
        {"nothing announced", id("", "", "udp"), id("", "0E-5E-4D-00-00-01", "udp"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString other;
        const QString text = MacChange(c.start, c.end, &other);
        EXPECT_EQ(other, QString::fromLatin1(c.other));
        EXPECT_EQ(text.isEmpty(), *c.other == 0) << text.toStdString();
        if (*c.other) {
            EXPECT_TRUE(text.contains(QString::fromLatin1(c.other))) << text.toStdString();
        }
    }
}
