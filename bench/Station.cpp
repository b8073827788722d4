// A station of many QX110 flashed at once by one zentaro-cli over UDP
// through one PC address, against one box flashed alone in the same run:
// the PC in a namespace holding a bridge, every simulated box in a
// namespace of its own on it (root only).
//
// - The station: one zentaro-cli with a named slot per box
//   (--port sN=PATH) flashes all of them; its time is the program's, from
//   its start to its end (the simulators are up before it starts; each
//   announces the MAC of its own interface on the bridge).
// - One box alone: the same command with one unnamed port.
// - The processor time of each is the program's own (user and system time
//   of all its threads, from wait4), per box.
//
// The two take turns, the order alternating; each run has simulators just
// started, and every box's flash file is checked to hold the image.  It
// ends with the medians as summary lines (RATIO station-N: the wall times
// and their ratio; CPU station-N: the processor time per box).
//
//   bench_station [image-bytes [boxes [runs]]]
//
// Defaults: the whole firmware area (7.75 MiB) to each of 32 boxes, three
// runs of each.
#include "BoxSimProcess.h"
#include "ChildRun.h"
#include "NetnsBridge.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace zt::bench;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsBridge;

namespace {

constexpr qint64 FirmwareArea = 0x7C0000;
constexpr int RunBoundMs = 1800000;

struct Run {
    bool ok = false;
    double ms = 0;
    double cpuUs = 0;
    long peakKib = 0;
};

// One zentaro-cli run flashing the first count boxes of the bridge; with
// slots each port is named, else the one box's port is given as it is.
Run StationRun(NetnsBridge& bridge, int count, bool named, const QString& imagePath, const QByteArray& image,
               const QTemporaryDir& dir)
{
    Run r;
    std::vector<std::unique_ptr<BoxSimProcess>> sims;
    QStringList args{QStringLiteral("--net"), QStringLiteral("--pc-ip"), bridge.pcIp()};
    for (int i = 0; i < count; ++i) {
        sims.push_back(std::make_unique<BoxSimProcess>(BoxSimOptions{
            QStringLiteral("QX110"), {QStringLiteral("--quiet"), QStringLiteral("--net-if"), bridge.boxDevice(i), QStringLiteral("--mac"),
                                  bridge.boxMac(i)},
            bridge.boxNamespace(i), 50}));
        QString error;
        if (!sims.back()->start(&error)) {
            std::printf("failed: the simulated box %d did not start: %s\n", i + 1, qPrintable(error));
            return r;
        }
        const QString port = sims.back()->ptyPath();
        args << QStringLiteral("--port") << (named ? QStringLiteral("s%1=%2").arg(i + 1).arg(port) : port);
    }
    args << QStringLiteral("--box-ip") << bridge.boxIp(0) << QStringLiteral("--yes") << QStringLiteral("--final-erase")
         << QStringLiteral("no") << QStringLiteral("flash") << imagePath;
    const ChildRun run = RunChild(QStringLiteral(ZT_CLI_PATH), args, dir.filePath(QStringLiteral("tool.err")),
                                  RunBoundMs);
    if (std::getenv("ZT_BENCH_DEBUG"))
        for (const ChildLine& line : run.lines)
            std::printf("%9.3f %s\n", line.ms, qPrintable(line.text));
    bool flashed = run.status == 0;
    for (int i = 0; i < count; ++i) {
        QFile f(sims[std::size_t(i)]->flashFile());
        if (!f.open(QIODevice::ReadOnly) || f.read(image.size()) != image) {
            std::printf("box %d does not hold the image\n", i + 1);
            flashed = false;
        }
    }
    if (!flashed || run.cpuUs < 0) {
        ShowChildFailure("the tool", run);
        return r;
    }
    r.ok = true;
    r.ms = run.wallMs;
    r.cpuUs = run.cpuUs;
    r.peakKib = run.peakKib;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qint64 size = std::min(argc > 1 ? std::atoll(argv[1]) : FirmwareArea, FirmwareArea);
    const int count = std::max(2, argc > 2 ? std::atoi(argv[2]) : 32);
    const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    std::printf("a station of %d QX110 flashed at once over UDP through one PC address against one box alone, "
                "%lld bytes each\n",
                count, static_cast<long long>(size));

    NetnsBridge::Options options;
    options.boxCount = count;
    NetnsBridge bridge(options);
    QTemporaryDir dir;
    QString imagePath;
    QByteArray image;
    int exitStatus = 0;
    if (!BridgeAndImageReady(bridge, dir.path(), size, &imagePath, &image, &exitStatus))
        return exitStatus;

    std::vector<double> stationMs, oneMs, stationCpu, oneCpu;
    bool ok = true;
    const auto station = [&](int k) {
        const Run r = StationRun(bridge, count, true, imagePath, image, dir);
        if (!r.ok)
            return false;
        stationMs.push_back(r.ms);
        stationCpu.push_back(r.cpuUs / count);
        std::printf("station %d: %8.3f s; CPU %.3f s per box; peak %ld KiB\n", k, r.ms / 1000.0,
                    stationCpu.back() / 1e6, r.peakKib);
        return true;
    };
    const auto one = [&](int k) {
        const Run r = StationRun(bridge, 1, false, imagePath, image, dir);
        if (!r.ok)
            return false;
        oneMs.push_back(r.ms);
        oneCpu.push_back(r.cpuUs);
        std::printf("one box %d: %8.3f s; CPU %.3f s; peak %ld KiB\n", k, r.ms / 1000.0, oneCpu.back() / 1e6,
                    r.peakKib);
        return true;
    };
    for (int k = 1; k <= runs; ++k) {
        const bool stationFirst = k % 2 == 1;
        ok = (stationFirst ? station(k) : one(k)) && ok;
        ok = (stationFirst ? one(k) : station(k)) && ok;
    }
    if (!stationMs.empty() && !oneMs.empty()) {
        const double s = Median(stationMs) / 1000.0, o = Median(oneMs) / 1000.0;
        std::printf("RATIO station-%d: tool %.2f s, one box %.2f s, ratio %.2f\n", count, s, o, s / o);
        std::printf("CPU station-%d: %.3f s per box, one box %.3f s per box\n", count, Median(stationCpu) / 1e6,
                    Median(oneCpu) / 1e6);
    }
    return ok ? 0 : 1;
}
