// zentaro-cli with several boxes at once, end to end: one program, one
// command, four simulated boxes.  Over the network the PC sits in a
// namespace of its own holding a bridge with its one address, and every box
// in a namespace of its own joined to the bridge (root; skipped, saying
// why, without it); the serial-only boxes need no namespaces.  The program
// is a child of the test, started from the PC namespace.
//
// Every run has a generous bound, so that a hang fails instead of stalling
// the suite; nothing here measures speed.
#include "CliHarness.h"
#include "NetnsBridge.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>
#include <QRegularExpression>
#include <algorithm>
#include <csignal>
#include <sys/types.h>

using namespace zt;
using namespace zt::test;

namespace {

// Bound of one whole run: four flashes, each with its loader upload over
// the serial line, under the sanitizers and a loaded machine.
constexpr int RunBoundMs = 480000;

struct SimBox {
    const char* model;
    QStringList args; // further simulator options
};

// The simulated boxes of one run and, for the network cases, the bridge
// that joins them to the PC.  Box i hangs on port(i); over the network it
// lives in the bridge's namespace i, whose address is the i-th counted up
// from the first box's.
class Boxes {
public:
    Boxes(bool network, std::vector<SimBox> boxes) : network_(network), boxes_(std::move(boxes)) {}

    // False, with the reason, when namespaces cannot be made at all; any
    // other failure of the set-up is a test failure.
    bool setUp(QString* skipReason)
    {
        {
            QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
            s.clear();
        }
        if (network_) {
            NetnsBridge::Options o;
            o.boxCount = int(boxes_.size());
            bridge_ = std::make_unique<NetnsBridge>(o);
            if (!bridge_->ok()) {
                if (bridge_->unavailable()) {
                    *skipReason = QStringLiteral("network namespaces unavailable: ") + bridge_->error();
                    return false;
                }
                ADD_FAILURE() << "the bridge: " << bridge_->error().toStdString();
                return true;
            }
        }
        for (int i = 0; i < int(boxes_.size()); ++i) {
            QStringList args = boxes_[size_t(i)].args;
            QString netns;
            if (network_) {
                netns = bridge_->boxNamespace(i);
                args << QStringLiteral("--net-if") << bridge_->boxDevice(i);
            }
            args << QStringLiteral("--quiet");
            sims_.push_back(std::make_unique<BoxSimProcess>(
                BoxSimOptions{QString::fromLatin1(boxes_[size_t(i)].model), args, netns, 100}));
            QString error;
            EXPECT_TRUE(sims_.back()->start(&error)) << "box " << i + 1 << ": " << error.toStdString();
        }
        return true;
    }

    int count() const { return int(sims_.size()); }
    BoxSimProcess& sim(int i) { return *sims_[size_t(i)]; }
    QString port(int i) const { return sims_[size_t(i)]->ptyPath(); }
    QString model(int i) const { return QString::fromLatin1(boxes_[size_t(i)].model); }
    NetnsBridge* bridge() { return bridge_.get(); }

    // The ports in order and, over the network, the PC's address and the
    // first box's: the next boxes count up from it, as the bridge's do.
    QStringList linkArgs() const
    {
        QStringList args;
        for (int i = 0; i < count(); ++i)
            args << QStringLiteral("--port") << port(i);
        if (network_)
            args << QStringLiteral("--net") << QStringLiteral("--pc-ip") << bridge_->pcIp() << QStringLiteral("--box-ip")
                 << bridge_->boxIp(0);
        else
            args << QStringLiteral("--no-net");
        return args;
    }

    QByteArray flash(int i) const { return ReadAll(sims_[size_t(i)]->flashFile()); }

private:
    bool network_;
    std::vector<SimBox> boxes_;
    std::unique_ptr<NetnsBridge> bridge_;
    std::vector<std::unique_ptr<BoxSimProcess>> sims_;
};

#define ZT_BOXES(var, network, ...)                       \
    Boxes var(network, __VA_ARGS__);                      \
    do {                                                  \
        QString zt_skip_reason;                           \
        if (!var.setUp(&zt_skip_reason))                  \
            GTEST_SKIP() << zt_skip_reason.toStdString(); \
        if (HasFailure())                                 \
            return;                                       \
    } while (0)

// One image for boxes of both families in some runs: its name cannot end as
// both families' images do, so it is flashed as --force-image says.
QStringList FlashArgs(const QString& image)
{
    return {QStringLiteral("--yes"), QStringLiteral("--final-erase"), QStringLiteral("no"), QStringLiteral("--force-image"),
            QStringLiteral("flash"), image};
}

// The summary line of a box: "<port>: <model> <command> <outcome>...".
// The box's own lines are prefixed "[<port>] " instead.
QString SummaryOf(const QStringList& lines, const QString& port)
{
    QString found;
    for (const QString& line : lines)
        if (line.startsWith(port + QStringLiteral(": ")))
            found = line;
    return found;
}

// Which transport the box saw the image come over: "udp", "serial" (the
// service protocol's uploads) or "tcp" (the HTTP body).
QString ImageTransport(BoxSimProcess& sim)
{
    const QStringList bodies = sim.eventsNamed(QStringLiteral("http-body"));
    if (!bodies.isEmpty())
        return BoxSimProcess::field(bodies.last(), QStringLiteral("transport"));
    for (const QString& line : sim.eventsNamed(QStringLiteral("request")))
        if (BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("UPLOAD"))
            return BoxSimProcess::field(line, QStringLiteral("transport"));
    return QString();
}

// ---------------------------------------------------------------------------
// Every box flashed: the same image in all of them, each box's summary
// line says so, and the run's status is 0.

struct AllCase {
    const char* name;
    bool network;
    std::vector<const char*> models;
};

void PrintTo(const AllCase& c, std::ostream* os)
{
    *os << c.name;
}

class MultiBoxFlash : public testing::TestWithParam<AllCase> {};

TEST_P(MultiBoxFlash, EveryBoxHoldsTheImage)
{
    const AllCase& c = GetParam();
    std::vector<SimBox> sims;
    for (const char* model : c.models)
        sims.push_back(SimBox{model, {QStringLiteral("--http-flash-ms"), QStringLiteral("60")}});
    ZT_BOXES(boxes, c.network, sims);

    QTemporaryDir dir;
    // One image for every model: a raw image shorter than the older
    // models' firmware area, which the HTTP models take as it is.
    const QByteArray image = CliImageBytes(1024 * 1024);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);

    CliProcess cli;
    const int status = cli.run(boxes.linkArgs() + FlashArgs(path), RunBoundMs);
    ASSERT_NE(status, -1) << "the run did not end\n" << cli.describe();
    EXPECT_EQ(status, 0) << cli.describe();

    const QStringList lines = cli.outLines();
    for (int i = 0; i < boxes.count(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i + 1) + " " + boxes.model(i).toStdString() + " on " +
                     boxes.port(i).toStdString());
        const bool http = boxes.model(i) == QLatin1String("QX230");
        const QByteArray flash = boxes.flash(i);
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(flash.left(image.size()) == image) << "the box's flash differs from the image";
        if (http) {
            EXPECT_EQ(flash.size(), image.size());
        }
        EXPECT_EQ(ImageTransport(boxes.sim(i)).toStdString(), !c.network ? "serial" : http ? "tcp" : "udp")
            << boxes.sim(i).events().join('\n').toStdString();

        // Over the network the older models are told their address in the
        // attach: the address the box's namespace has, counted up from the
        // first box's.  (The HTTP models answer on theirs: their namespace
        // has no other.  On the serial line the attach carries none.)
        if (c.network && !http) {
            QString attached;
            EXPECT_TRUE(boxes.sim(i).waitForEvent(QStringLiteral("attached"), 1000, &attached)) << "never attached";
            EXPECT_EQ(BoxSimProcess::field(attached, QStringLiteral("ip")).toStdString(), boxes.bridge()->boxIp(i).toStdString())
                << attached.toStdString();
            EXPECT_EQ(BoxSimProcess::field(attached, QStringLiteral("pc")).toStdString(), boxes.bridge()->pcIp().toStdString())
                << attached.toStdString();
        }

        // Without a terminal each box's lines carry its port.
        EXPECT_TRUE(lines.contains(u'[' + boxes.port(i) + QStringLiteral("] Uploading file to box..."))) << cli.describe();
        // The box's result line names the box: its model first.
        const QString resultLine = u'[' + boxes.port(i) + QStringLiteral("] result: flash succeeded (") + boxes.model(i);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(resultLine); }))
            << cli.describe();
        EXPECT_TRUE(SummaryOf(lines, boxes.port(i)).startsWith(boxes.port(i) + QStringLiteral(": ") + boxes.model(i) +
                                                                QStringLiteral(" flash succeeded")))
            << cli.describe();
        // The port was let go at the end.
        EXPECT_TRUE(boxes.sim(i).waitForEvent(QStringLiteral("port-closed"), 5000));
    }
    // At the same time, not one after the other: every box had begun
    // (its first line) before the first box had its result.
    int firstResult = -1, lastBegun = -1;
    for (int i = 0; i < boxes.count(); ++i) {
        const QString prefix = u'[' + boxes.port(i) + QStringLiteral("] ");
        int begun = -1;
        for (int n = 0; n < lines.size(); ++n) {
            if (!lines[n].startsWith(prefix))
                continue;
            if (begun < 0)
                begun = n;
            if (lines[n].startsWith(prefix + QStringLiteral("result: "))) {
                firstResult = firstResult < 0 ? n : std::min(firstResult, n);
                break;
            }
        }
        lastBegun = std::max(lastBegun, begun);
    }
    EXPECT_LT(lastBegun, firstResult) << cli.describe();
    EXPECT_FALSE(lines.contains(QStringLiteral("Uploading file to box..."))) << "a step line without its port";
    EXPECT_FALSE(cli.out().contains(u'\r')) << "no redrawn line without a terminal";
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("result: flash succeeded"))) << cli.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MultiBoxFlash,
    testing::Values(AllCase{"FourQx110OverUdp", true, {"QX110", "QX110", "QX110", "QX110"}},
                    AllCase{"FourQx110OnTheSerialLine", false, {"QX110", "QX110", "QX110", "QX110"}},
                    AllCase{"TwoQx230OverTcpBesideTwoQx110OverUdp", true, {"QX230", "QX230", "QX110", "QX110"}}),
    [](const testing::TestParamInfo<AllCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Three boxes go wrong in the middle of their flash, each its own way; the
// fourth is flashed as if it were alone.  The three fail with their
// reasons, the run's status is 1 (a box that fails in its job) and its last
// line names the three.

enum class Fate { Succeeds, PowerCycled, PortRemoved, Silent };

const char* FateName(Fate f)
{
    switch (f) {
    case Fate::Succeeds: return "succeeds";
    case Fate::PowerCycled: return "power-cycled";
    case Fate::PortRemoved: return "port removed";
    case Fate::Silent: return "stops answering";
    }
    return "?";
}

// The box that succeeds is not the last, so that no box's failure can
// pass for the end of the run.
const Fate Fates[] = {Fate::PowerCycled, Fate::Succeeds, Fate::PortRemoved, Fate::Silent};

// Requests of the box's job it has seen when its fault strikes: well into
// the upload of the image (4096 blocks), far from its end.
constexpr int StrikeAtRequest = 40;

// The reason of an upload the box stopped answering.
const QString UploadAborted = QStringLiteral("ERROR [the box stopped answering], upload aborted!");

class MultiBoxFaults : public testing::TestWithParam<bool> {};

TEST_P(MultiBoxFaults, ThreeFailAloneAndTheFourthIsFlashed)
{
    const bool network = GetParam();
    std::vector<SimBox> sims;
    for (size_t i = 0; i < std::size(Fates); ++i)
        sims.push_back(SimBox{"QX110", {}});
    ZT_BOXES(boxes, network, sims);
    // A stopped simulator goes on at the end, whatever happened, so that
    // it can clean up when it is stopped for good.
    std::vector<qint64> stopped;
    struct Resume {
        std::vector<qint64>& pids;
        ~Resume()
        {
            for (qint64 pid : pids)
                ::kill(pid_t(pid), SIGCONT);
        }
    } resume{stopped};

    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(4 * 1024 * 1024);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    std::vector<QByteArray> before;
    for (int i = 0; i < boxes.count(); ++i)
        before.push_back(boxes.flash(i));

    CliProcess cli;
    cli.start(boxes.linkArgs() + FlashArgs(path));
    for (int i = 0; i < boxes.count(); ++i) {
        const Fate fate = Fates[i];
        if (fate == Fate::Succeeds)
            continue;
        BoxSimProcess& sim = boxes.sim(i);
        // (A run that ended before leaves nothing to wait for.)
        WaitUntil([&] { return sim.eventCount(QStringLiteral("request")) >= StrikeAtRequest || !cli.running(); },
                  RunBoundMs);
        ASSERT_GE(sim.eventCount(QStringLiteral("request")), StrikeAtRequest)
            << "box " << i + 1 << " (" << FateName(fate) << ") never came that far\n" << cli.describe()
            << sim.events().join('\n').toStdString();
        // Still uploading: nothing of the flash changed yet.
        ASSERT_EQ(sim.eventCount(QStringLiteral("flash-erased")), 0) << "box " << i + 1 << " was too far already";
        switch (fate) {
        case Fate::PowerCycled:
            sim.powerCycle();
            break;
        case Fate::PortRemoved:
            // The adapter is pulled: the pseudo-terminal and its link go.
            sim.stop();
            break;
        case Fate::Silent:
            // The box hangs: no answer on any line from now on.
            ASSERT_GT(sim.processId(), 0);
            stopped.push_back(sim.processId());
            ASSERT_EQ(::kill(pid_t(sim.processId()), SIGSTOP), 0);
            break;
        case Fate::Succeeds:
            break;
        }
    }
    ASSERT_TRUE(cli.wait(RunBoundMs)) << "the run did not end\n" << cli.describe();
    EXPECT_EQ(cli.status(), 1) << cli.describe();

    const QStringList lines = cli.outLines();
    ASSERT_FALSE(lines.isEmpty());
    const QString last = lines.last();
    EXPECT_TRUE(last.startsWith(QStringLiteral("result: flash failed"))) << cli.describe();
    for (int i = 0; i < boxes.count(); ++i) {
        const Fate fate = Fates[i];
        SCOPED_TRACE("box " + std::to_string(i + 1) + " on " + boxes.port(i).toStdString() + ", " + FateName(fate));
        const QString port = boxes.port(i);
        const QString summary = SummaryOf(lines, port);
        const QString failed = port + QStringLiteral(": QX110 flash failed: ");
        switch (fate) {
        case Fate::Succeeds:
            EXPECT_TRUE(summary.startsWith(port + QStringLiteral(": QX110 flash succeeded"))) << cli.describe();
            EXPECT_TRUE(boxes.flash(i).left(image.size()) == image) << "the box's flash differs from the image";
            EXPECT_FALSE(last.contains(port)) << cli.describe();
            break;
        case Fate::PowerCycled:
            // The box came back with its boot monitor, which knows nothing
            // of the upload: it stopped answering it.
            EXPECT_EQ(boxes.sim(i).eventCount(QStringLiteral("powered-on")), 2);
            EXPECT_EQ(summary.toStdString(), (failed + UploadAborted).toStdString()) << cli.describe();
            break;
        case Fate::PortRemoved:
            // Said in the box's log at once.  On the serial line it ends the
            // job with that reason; over the network the job goes on until
            // the box, which went with its simulator, fails to answer.
            EXPECT_TRUE(cli.err().contains(QRegularExpression(
                QStringLiteral("\\[%1\\] \\d\\d:\\d\\d:\\d\\d ERROR: serial port %1 lost\\r?\\n")
                    .arg(QRegularExpression::escape(port)))))
                << cli.describe();
            EXPECT_EQ(summary.toStdString(),
                      (failed + (network ? UploadAborted : QStringLiteral("ERROR: serial port %1 lost").arg(port))).toStdString())
                << cli.describe();
            break;
        case Fate::Silent:
            EXPECT_EQ(summary.toStdString(), (failed + UploadAborted).toStdString()) << cli.describe();
            break;
        }
        if (fate != Fate::Succeeds) {
            EXPECT_TRUE(last.contains(port)) << cli.describe();
            // The job stopped in its upload: the box's flash was never touched.
            EXPECT_EQ(boxes.sim(i).eventCount(QStringLiteral("flash-erased")), 0);
            EXPECT_TRUE(boxes.flash(i) == before[size_t(i)]) << "the flash changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, MultiBoxFaults, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OverUdp" : "OnTheSerialLine");
                         });


// ---------------------------------------------------------------------------
// A station: four slots box after box (--continuous --count 3), each box
// power-cycled by the test once its slot has told the result, standing for
// the next box.  Twelve flashes, every box holds the image, each result
// names its slot, box number and the box (MAC as its loader announced it),
// the counters and the summary add up, and the run ends by itself with 0.

// The link's arguments with each --port a named slot: s1, s2, ... (the
// simulators' ports would all be slot "tty").
QStringList NamedSlots(const QStringList& link)
{
    QStringList args;
    int slot = 0;
    for (int n = 0; n < link.size(); ++n) {
        args << link[n];
        if (link[n] == QLatin1String("--port") && n + 1 < link.size()) {
            ++slot;
            ++n;
            args << QStringLiteral("s%1=").arg(slot) + link[n];
        }
    }
    return args;
}

class MultiBoxStation : public testing::TestWithParam<bool> {};

TEST_P(MultiBoxStation, FourSlotsThreeBoxesEach)
{
    const bool network = GetParam();
    constexpr int Count = 3;
    std::vector<SimBox> sims;
    for (int i = 0; i < 4; ++i)
        sims.push_back(SimBox{"QX110", {QStringLiteral("--mac"), QStringLiteral("02:5a:7e:00:00:%1").arg(i + 11)}});
    ZT_BOXES(boxes, network, sims);

    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(256 * 1024, 4);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    const QStringList args = QStringList{QStringLiteral("--json"), QStringLiteral("--continuous"),
                                         QStringLiteral("--count"), QString::number(Count)}
                             + NamedSlots(boxes.linkArgs());
    CliProcess cli;
    cli.start(args + FlashArgs(path));
    std::vector<QJsonObject> results;
    const bool ended = OnEachJsonLine(cli, RunBoundMs, [&](const QJsonObject& e) {
        if (e.value("event") != "result")
            return;
        results.push_back(e);
        const int i = e.value("slot").toString().mid(1).toInt() - 1;
        ASSERT_TRUE(i >= 0 && i < 4) << QJsonDocument(e).toJson().toStdString();
        if (e.value("box").toInt() < Count)
            boxes.sim(i).powerCycle();
    });
    ASSERT_TRUE(ended) << "the run did not end\n" << cli.describe();
    EXPECT_EQ(cli.status(), 0) << cli.describe();
    ASSERT_EQ(results.size(), size_t(4 * Count)) << cli.describe();
    std::map<QString, int> count;
    for (const QJsonObject& r : results) {
        const QString name = r.value("slot").toString();
        const int i = name.mid(1).toInt() - 1;
        SCOPED_TRACE(QJsonDocument(r).toJson().toStdString());
        EXPECT_EQ(r.value("outcome").toString(), "succeeded");
        EXPECT_EQ(r.value("box").toInt(), ++count[name]);
        EXPECT_EQ(r.value("port").toString(), boxes.port(i));
        EXPECT_EQ(r.value("model").toString(), "QX110");
        EXPECT_EQ(r.value("mac").toString(), QStringLiteral("02-5A-7E-00-00-%1").arg(i + 11));
        EXPECT_EQ(r.value("transport").toString(), network ? "udp" : "serial");
        if (network) {
            EXPECT_EQ(r.value("box_ip").toString(), boxes.bridge()->boxIp(i));
        }
        EXPECT_EQ(qint64(r.value("image_size").toDouble()), image.size());
    }
    for (int i = 0; i < boxes.count(); ++i) {
        SCOPED_TRACE("slot s" + std::to_string(i + 1));
        int written = 0;
        for (const QString& line : boxes.sim(i).eventsNamed(QStringLiteral("flash-written")))
            written += BoxSimProcess::field(line, QStringLiteral("outcome")) == QLatin1String("ok");
        EXPECT_EQ(written, Count) << "a flash per box";
        EXPECT_TRUE(boxes.flash(i).left(image.size()) == image) << "the box's flash differs from the image";
    }
    const std::vector<QJsonObject> events = cli.jsonLines();
    ASSERT_FALSE(events.empty());
    const QJsonObject summary = events.back();
    ASSERT_EQ(summary.value("event").toString(), "summary") << cli.describe();
    EXPECT_EQ(summary.value("status").toInt(), 0);
    const QJsonObject station = summary.value("station").toObject();
    EXPECT_EQ(station.value("boxes").toInt(), 4 * Count);
    EXPECT_EQ(station.value("passed").toInt(), 4 * Count);
    EXPECT_EQ(station.value("failed").toInt(), 0);
    EXPECT_DOUBLE_EQ(station.value("yield").toDouble(), 1.0);
    EXPECT_GT(station.value("boxes_per_hour").toDouble(), 0.0);
    for (const QJsonValue& v : summary.value("boxes").toArray()) {
        EXPECT_EQ(v.toObject().value("boxes").toInt(), Count);
        EXPECT_EQ(v.toObject().value("passed").toInt(), Count);
    }
    // For people: the station's line in the summary.
    EXPECT_TRUE(cli.err().contains(QStringLiteral("station: 12 boxes, 12 passed, 0 failed, yield 100.0%")))
        << cli.describe();
}

INSTANTIATE_TEST_SUITE_P(Links, MultiBoxStation, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OverUdp" : "OnTheSerialLine");
                         });


// A device that is not the slot's box answers on the slot's address (its
// interface's MAC is not the one the loader announced): that slot's result
// says so with the other MAC; the slot beside it is untouched.
TEST(MultiBoxStationMac, AnotherDeviceOnTheSlotsAddressIsNamedOverUdp)
{
    ZT_BOXES(boxes, true, std::vector<SimBox>{SimBox{"QX110", {}}, SimBox{"QX110", {QStringLiteral("--foreign-mac")}}});
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(64 * 1024, 6));
    const QStringList args = QStringList{QStringLiteral("--json")} + NamedSlots(boxes.linkArgs());
    CliProcess cli;
    ASSERT_NE(cli.run(args + FlashArgs(path), RunBoundMs), -1) << cli.describe();
    std::map<QString, QJsonObject> results;
    for (const QJsonObject& e : cli.jsonLines())
        if (e.value("event") == "result")
            results[e.value("slot").toString()] = e;
    ASSERT_EQ(results.size(), 2u) << cli.describe();
    EXPECT_FALSE(results["s1"].contains("other_mac")) << cli.describe();
    EXPECT_EQ(results["s2"].value("mac").toString(), "02-5A-7E-00-00-01") << cli.describe();
    EXPECT_TRUE(results["s2"].value("other_mac").toString().startsWith(QStringLiteral("0E-5E-4D-"))) << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("[s2] zentaro-cli: the address %1 answers with MAC 0E-5E-4D-")
                                       .arg(boxes.bridge()->boxIp(1))))
        << cli.describe();
    EXPECT_FALSE(cli.err().contains(QStringLiteral("[s1] zentaro-cli: the address"))) << cli.describe();
}

} // namespace
