// Several QX110 uploaded to at once over UDP through one PC address, the tool
// against its floor: the PC in a namespace holding a bridge, every
// simulated box in a namespace of its own on it (root only).
//
// - The tool: one zentaro-cli flashes all boxes (--json); its upload window
//   runs from the first box's upload step (its first block follows at
//   once) to the progress of the last acknowledged block of every box, and
//   its processor time in that window is the sum of its threads' run times
//   (/proc/PID/task/*/schedstat) at the two ends.
// - The floor (bench_multi_udp_floor): the same boxes, attached for the
//   network over their serial lines by the test client, get the same image
//   from a program with a thread and a connected socket per box; its window
//   runs from its first block sent to its last acknowledgement.  The boxes'
//   memories are checked with their own CRC afterwards.
// - The tool with one box alone, for its processor time per block.
//
// Tool and floor take turns, the order alternating; each run has
// simulators just started.  It ends with the medians as summary lines
// (RATIO udp-N: the aggregate upload rates; CPU udp-N: the tool's
// processor time per block with N boxes and with one).
//
//   bench_multi_udp [image-bytes [boxes [runs]]]
//
// Defaults: the whole firmware area (7.75 MiB) to each of 16 boxes, three
// runs of each.  MB are 10^6 bytes.
#include "BoxSimProcess.h"
#include "ChildRun.h"
#include "NetnsBridge.h"
#include "SimBoxes.h"
#include "common/BoxConstants.h"
#include "loader/Crc32.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

using namespace zt::bench;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsBridge;

namespace {

constexpr qint64 FirmwareArea = 0x7C0000;
constexpr int RunBoundMs = 900000;
const QString UploadStep = QStringLiteral("Uploading file to box...");

double Mbps(double bytes, double ms)
{
    return ms > 0 ? bytes / 1e6 / (ms / 1000.0) : 0;
}

struct Window {
    bool ok = false;
    double ms = 0;     // the upload window
    double lastStartMs = 0; // from its start to the last box's upload start (the tool's)
    double longestMs = 0;   // the longest upload of one box (the tool's)
    double cpuUs = 0;  // the uploader's processor time in it
    int retries = -1;  // the floor's
};

// One zentaro-cli run flashing the first count boxes of the bridge.
Window ToolRun(NetnsBridge& bridge, int count, const QString& imagePath, const QByteArray& image,
               const QTemporaryDir& dir)
{
    Window w;
    std::vector<std::unique_ptr<BoxSimProcess>> sims;
    QStringList args{QStringLiteral("--net"), QStringLiteral("--pc-ip"), bridge.pcIp(), QStringLiteral("--json")};
    for (int i = 0; i < count; ++i) {
        sims.push_back(std::make_unique<BoxSimProcess>(BoxSimOptions{
            QStringLiteral("QX110"), {QStringLiteral("--quiet"), QStringLiteral("--net-if"), bridge.boxDevice(i)},
            bridge.boxNamespace(i), 50}));
        QString error;
        if (!sims.back()->start(&error)) {
            std::printf("failed: the simulated box %d did not start: %s\n", i + 1, qPrintable(error));
            return w;
        }
        args << QStringLiteral("--port") << sims.back()->ptyPath();
    }
    args << QStringLiteral("--box-ip") << bridge.boxIp(0) << QStringLiteral("--yes") << QStringLiteral("--final-erase")
         << QStringLiteral("no") << QStringLiteral("flash") << imagePath;

    // Per port: 0 before its upload, 1 in it, 2 after its last block.
    std::map<QString, int> phase;
    std::map<QString, double> began;
    double lastStart = -1, longest = 0;
    int ended = 0;
    double t0 = -1, t1 = -1, cpu0 = -1, cpu1 = -1;
    const auto onLine = [&](const ChildLine& line, pid_t pid) {
        const QJsonObject o = QJsonDocument::fromJson(line.text.toUtf8()).object();
        const QString event = o.value(QStringLiteral("event")).toString();
        const QString port = o.value(QStringLiteral("port")).toString();
        if (event == QLatin1String("step") && o.value(QStringLiteral("text")).toString() == UploadStep
            && phase[port] == 0) {
            phase[port] = 1;
            began[port] = line.ms;
            lastStart = line.ms;
            if (t0 < 0) {
                cpu0 = ProcessCpuUs(pid);
                t0 = line.ms;
            }
        } else if (event == QLatin1String("progress") && phase[port] == 1) {
            // The upload's progress counts the image's bytes; its last
            // value is shown at once.
            const int position = o.value(QStringLiteral("position")).toInt();
            const int maximum = o.value(QStringLiteral("maximum")).toInt();
            if (maximum == image.size() && position >= maximum) {
                phase[port] = 2;
                longest = std::max(longest, line.ms - began[port]);
                if (++ended == count) {
                    cpu1 = ProcessCpuUs(pid);
                    t1 = line.ms;
                }
            }
        }
    };
    const ChildRun run = RunChild(QStringLiteral(ZT_CLI_PATH), args, dir.filePath(QStringLiteral("tool.err")),
                                  RunBoundMs, onLine);
    bool flashed = run.status == 0;
    for (int i = 0; i < count; ++i) {
        QFile f(sims[std::size_t(i)]->flashFile());
        if (!f.open(QIODevice::ReadOnly) || f.read(image.size()) != image) {
            std::printf("box %d does not hold the image\n", i + 1);
            flashed = false;
        }
    }
    if (!flashed || t1 < 0 || cpu0 < 0 || cpu1 < 0) {
        if (std::getenv("ZT_BENCH_DEBUG"))
            for (const ChildLine& line : run.lines)
                std::printf("%9.3f %s\n", line.ms, qPrintable(line.text));
        std::printf("tool: %d of %d boxes past their upload; window start %.1f, end %.1f\n", ended, count, t0, t1);
        ShowChildFailure("the tool", run);
        return w;
    }
    w.ok = true;
    w.ms = t1 - t0;
    w.cpuUs = cpu1 - cpu0;
    w.lastStartMs = lastStart - t0;
    w.longestMs = longest;
    return w;
}

// The floor program against the first count boxes, attached beforehand.
Window FloorRun(NetnsBridge& bridge, int count, const QString& imagePath, const QByteArray& image,
                const QTemporaryDir& dir)
{
    Window w;
    std::vector<std::unique_ptr<simtest::QxBox>> boxes;
    QStringList args{imagePath, QString::number(image.size()), QString::number(simtest::Ram)};
    std::uint8_t pcIp[4];
    simtest::Octets(bridge.pcIp(), pcIp);
    for (int i = 0; i < count; ++i) {
        boxes.push_back(std::make_unique<simtest::QxBox>());
        std::string why;
        std::uint8_t boxIp[4];
        simtest::Octets(bridge.boxIp(i), boxIp);
        if (!boxes.back()->boot({QStringLiteral("--quiet"), QStringLiteral("--net-if"), bridge.boxDevice(i)}, &why,
                                QStringLiteral("QX110"), simtest::Qx110Banner, bridge.boxNamespace(i))
            || !boxes.back()->waitForDiscover(&why)) {
            std::printf("failed: box %d did not boot: %s\n", i + 1, why.c_str());
            return w;
        }
        if (boxes.back()->attach(5000, pcIp, boxIp) != 0) {
            std::printf("failed: box %d did not take the ATTACH\n", i + 1);
            return w;
        }
        args << bridge.boxIp(i);
    }
    const ChildRun run = RunChild(QStringLiteral(ZT_FLOOR_PATH), args, dir.filePath(QStringLiteral("floor.err")),
                                  RunBoundMs);
    std::map<QString, double> figures;
    for (const ChildLine& line : run.lines) {
        const QStringList parts = line.text.split(u' ');
        if (parts.size() == 2)
            figures[parts[0]] = parts[1].toDouble();
    }
    if (run.status != 0 || !figures.count(QStringLiteral("window-ms"))) {
        ShowChildFailure("the floor", run);
        return w;
    }
    // What arrived, as each box computes it.
    const auto* data = reinterpret_cast<const std::uint8_t*>(image.constData());
    const std::uint32_t expected = zt::CalcCrc32Pieces(0xFFFFFFFFu, data, std::size_t(image.size()));
    const std::uint8_t seq = std::uint8_t(1 + (image.size() + 1023) / 1024);
    for (int i = 0; i < count; ++i) {
        simtest::UdpLink udp;
        QString error;
        if (!udp.open(bridge.boxIp(i), &error)) {
            std::printf("failed: UDP to box %d: %s\n", i + 1, qPrintable(error));
            return w;
        }
        boxes[std::size_t(i)]->qx->setLink(udp);
        const auto crc = boxes[std::size_t(i)]->qx->request(
            simtest::QxClient::Op(zt::OP_CALCCRC32, seq, {simtest::Ram, std::uint32_t(image.size())}), 20000);
        if (!crc || std::uint32_t(*crc) != expected) {
            std::printf("failed: box %d's CRC of the uploaded bytes differs\n", i + 1);
            return w;
        }
    }
    w.ok = true;
    w.ms = figures[QStringLiteral("window-ms")];
    w.cpuUs = figures[QStringLiteral("cpu-us")];
    w.retries = int(figures[QStringLiteral("retries")]);
    return w;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qint64 size = std::min(argc > 1 ? std::atoll(argv[1]) : FirmwareArea, FirmwareArea);
    const int count = std::max(2, argc > 2 ? std::atoi(argv[2]) : 16);
    const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    const double blocks = double((size + 1023) / 1024);
    std::printf("%d QX110 uploaded to at once over UDP through one PC address, %lld bytes each\n", count,
                static_cast<long long>(size));

    NetnsBridge::Options options;
    options.boxCount = count;
    NetnsBridge bridge(options);
    QTemporaryDir dir;
    QString imagePath;
    QByteArray image;
    int exitStatus = 0;
    if (!BridgeAndImageReady(bridge, dir.path(), size, &imagePath, &image, &exitStatus))
        return exitStatus;

    std::vector<double> toolRates, floorRates, toolCpu, floorCpu, oneCpu;
    bool ok = true;
    const auto tool = [&](int k) {
        const Window w = ToolRun(bridge, count, imagePath, image, dir);
        if (!w.ok)
            return false;
        toolRates.push_back(Mbps(double(size) * count, w.ms));
        toolCpu.push_back(w.cpuUs / (blocks * count));
        std::printf("tool  %d: window %7.3f s, %7.2f MB/s in all; CPU %6.1f us per block; the last box began "
                    "%.3f s into it, the longest upload of one box %.3f s\n",
                    k, w.ms / 1000.0, toolRates.back(), toolCpu.back(), w.lastStartMs / 1000.0, w.longestMs / 1000.0);
        return true;
    };
    const auto floorRun = [&](int k) {
        const Window w = FloorRun(bridge, count, imagePath, image, dir);
        if (!w.ok)
            return false;
        floorRates.push_back(Mbps(double(size) * count, w.ms));
        floorCpu.push_back(w.cpuUs / (blocks * count));
        std::printf("floor %d: window %7.3f s, %7.2f MB/s in all; CPU %6.1f us per block; %d blocks sent again\n", k,
                    w.ms / 1000.0, floorRates.back(), floorCpu.back(), w.retries);
        return true;
    };
    for (int k = 1; k <= runs; ++k) {
        const bool toolFirst = k % 2 == 1;
        ok = (toolFirst ? tool(k) : floorRun(k)) && ok;
        ok = (toolFirst ? floorRun(k) : tool(k)) && ok;
    }
    for (int k = 1; k <= runs; ++k) {
        const Window w = ToolRun(bridge, 1, imagePath, image, dir);
        if (!w.ok) {
            ok = false;
            continue;
        }
        oneCpu.push_back(w.cpuUs / blocks);
        std::printf("one box %d: window %7.3f s, %7.2f MB/s; CPU %6.1f us per block\n", k, w.ms / 1000.0,
                    Mbps(double(size), w.ms), oneCpu.back());
    }

    if (!toolRates.empty() && !floorRates.empty()) {
        const double t = Median(toolRates), f = Median(floorRates);
        std::printf("floor udp-%d: CPU %.1f us per block (median)\n", count, Median(floorCpu));
        std::printf("RATIO udp-%d: tool %.2f MB/s, floor %.2f MB/s, ratio %.2f\n", count, t, f, t / f);
    }
    if (!toolCpu.empty() && !oneCpu.empty())
        std::printf("CPU udp-%d: %.1f us per block, one box %.1f us per block\n", count, Median(toolCpu),
                    Median(oneCpu));
    return ok ? 0 : 1;
}
