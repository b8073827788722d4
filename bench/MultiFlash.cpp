// Several QX110 flashed at once by one zentaro-cli over UDP through one PC
// address: the PC in a namespace holding a bridge, every simulated box in a
// namespace of its own on it (root only).  In the same run one box is
// flashed alone first, then the boxes together, each time with simulators
// just started; it prints
//
// - per box the upload phase (its step line "Uploading file to box..." to
//   the next step's, "calculating CRC32 on STB...") and its rate, and the
//   whole job (its upload step to its result line);
// - the aggregate upload rate of all boxes (every box's image over the time
//   from the first upload's start to the last one's end), and over the
//   whole run;
// - the ratio of the boxes' wall time to the one box's (the program from
//   its start to its end);
// - the peak memory of zentaro-cli (the child's maximum resident set, from
//   wait4).
//
//   bench_multi_flash [image-bytes [boxes]]
//
// Defaults: the whole firmware area (7.75 MiB), four boxes.  MB are 10^6
// bytes.  The program's lines are read as they come and time-stamped here;
// without a terminal it writes each step at once.
#include "BoxSimProcess.h"
#include "ChildRun.h"
#include "NetnsBridge.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsBridge;
using namespace zt::bench;

namespace {

constexpr qint64 FirmwareArea = 0x7C0000;
constexpr int RunBoundMs = 900000;
const char* const UploadStep = "Uploading file to box...";
const char* const AfterUploadStep = "calculating CRC32 on STB...";

// One box's phases, from the run's lines: its own lines carry "[port] "
// when several boxes run, none when one does.
struct Phases {
    double uploadStart = -1, uploadEnd = -1, result = -1;
    QString resultLine;
};

Phases PhasesOf(const ChildRun& run, const QString& prefix)
{
    Phases p;
    for (const ChildLine& line : run.lines) {
        if (!line.text.startsWith(prefix))
            continue;
        const QString text = line.text.mid(prefix.size());
        if (p.uploadStart < 0 && text == QLatin1String(UploadStep))
            p.uploadStart = line.ms;
        else if (p.uploadStart >= 0 && p.uploadEnd < 0 && text == QLatin1String(AfterUploadStep))
            p.uploadEnd = line.ms;
        else if (p.result < 0 && text.startsWith(QLatin1String("result: "))) {
            p.result = line.ms;
            p.resultLine = text;
        }
    }
    return p;
}

double Mbps(double bytes, double ms)
{
    return ms > 0 ? bytes / 1e6 / (ms / 1000.0) : 0;
}

// The simulated boxes of one program run, just started.
class Sims {
public:
    bool start(NetnsBridge& bridge, int count)
    {
        for (int i = 0; i < count; ++i) {
            const QStringList args{QStringLiteral("--quiet"), QStringLiteral("--net-if"), bridge.boxDevice(i)};
            sims_.push_back(std::make_unique<BoxSimProcess>(
                BoxSimOptions{QStringLiteral("QX110"), args, bridge.boxNamespace(i), 50}));
            QString error;
            if (!sims_.back()->start(&error)) {
                std::printf("failed: the simulated box %d did not start: %s\n", i + 1, qPrintable(error));
                return false;
            }
        }
        return true;
    }
    BoxSimProcess& operator[](int i) { return *sims_[size_t(i)]; }

    // The program's arguments for these boxes.
    QStringList args(const NetnsBridge& bridge, const QString& image) const
    {
        QStringList a{QStringLiteral("--net"), QStringLiteral("--pc-ip"), bridge.pcIp()};
        for (const auto& sim : sims_)
            a << QStringLiteral("--port") << sim->ptyPath();
        a << QStringLiteral("--box-ip") << bridge.boxIp(0) << QStringLiteral("--yes") << QStringLiteral("--final-erase")
          << QStringLiteral("no") << QStringLiteral("flash") << image;
        return a;
    }

    bool holds(int i, const QByteArray& image) const
    {
        QFile f(sims_[size_t(i)]->flashFile());
        return f.open(QIODevice::ReadOnly) && f.read(image.size()) == image;
    }

private:
    std::vector<std::unique_ptr<BoxSimProcess>> sims_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 size = std::min(argc > 1 ? std::atoll(argv[1]) : FirmwareArea, FirmwareArea);
    const int count = std::max(2, argc > 2 ? std::atoi(argv[2]) : 4);
    std::printf("%d QX110 flashed at once over UDP through one PC address, %lld bytes each\n", count,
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

    // One box alone.
    ChildRun one;
    Phases onePhases;
    {
        Sims sims;
        if (!sims.start(bridge, 1))
            return 1;
        one = RunChild(QStringLiteral(ZT_CLI_PATH), sims.args(bridge, imagePath), dir.filePath(QStringLiteral("one.err")),
                       RunBoundMs);
        if (one.status != 0 || !sims.holds(0, image)) {
            ShowChildFailure("one box:", one);
            return 1;
        }
        onePhases = PhasesOf(one, QString());
    }
    const double oneUpload = onePhases.uploadEnd - onePhases.uploadStart;
    std::printf("one box:    wall %6.2f s; upload %6.2f s, %6.2f MB/s; job %6.2f s; peak memory of zentaro-cli %ld KiB\n",
                one.wallMs / 1000.0, oneUpload / 1000.0, Mbps(double(size), oneUpload),
                (onePhases.result - onePhases.uploadStart) / 1000.0, one.peakKib);

    // All boxes at once.
    Sims sims;
    if (!sims.start(bridge, count))
        return 1;
    const ChildRun all = RunChild(QStringLiteral(ZT_CLI_PATH), sims.args(bridge, imagePath),
                                  dir.filePath(QStringLiteral("all.err")), RunBoundMs);
    bool flashed = all.status == 0;
    for (int i = 0; i < count; ++i) {
        if (!sims.holds(i, image)) {
            std::printf("box %d on %s does not hold the image\n", i + 1, qPrintable(sims[i].ptyPath()));
            flashed = false;
        }
    }
    if (!flashed) {
        ShowChildFailure("all boxes:", all);
        return 1;
    }
    double firstStart = -1, lastEnd = -1;
    for (int i = 0; i < count; ++i) {
        const QString port = sims[i].ptyPath();
        const Phases p = PhasesOf(all, u'[' + port + QStringLiteral("] "));
        if (p.uploadStart < 0 || p.uploadEnd < 0 || p.result < 0) {
            std::printf("box %d on %s: its step lines are missing\n", i + 1, qPrintable(port));
            ShowChildFailure("all boxes:", all);
            return 1;
        }
        firstStart = firstStart < 0 ? p.uploadStart : std::min(firstStart, p.uploadStart);
        lastEnd = std::max(lastEnd, p.uploadEnd);
        std::printf("  box %d:   upload %6.2f s, %6.2f MB/s; job %6.2f s (%s)\n", i + 1,
                    (p.uploadEnd - p.uploadStart) / 1000.0, Mbps(double(size), p.uploadEnd - p.uploadStart),
                    (p.result - p.uploadStart) / 1000.0, qPrintable(p.resultLine));
    }
    std::printf("%d boxes:    wall %6.2f s; peak memory of zentaro-cli %ld KiB\n", count, all.wallMs / 1000.0,
                all.peakKib);
    std::printf("%d boxes:    aggregate upload %6.2f MB/s (%d x %lld bytes in %.2f s), %6.2f MB/s per box; "
                "%.2f MB/s over the whole run\n",
                count, Mbps(double(size) * count, lastEnd - firstStart), count, static_cast<long long>(size),
                (lastEnd - firstStart) / 1000.0, Mbps(double(size) * count, lastEnd - firstStart) / count,
                Mbps(double(size) * count, all.wallMs));
    std::printf("ratio of the %d boxes' wall time to one box's: %.2f (goal: at most 1.5); of the upload phases: %.2f\n",
                count, all.wallMs / one.wallMs, (lastEnd - firstStart) / oneUpload);
    return 0;
}
