// Flash of a QX110 through the service protocol against the simulated box:
// the upload phase's rate over UDP between two network namespaces against
// the NOP round-trip bound (one 1024-byte block per measured NOP exchange),
// the tool's CPU per block, the same upload over the paced serial line
// (115200 8N1) against its stop-and-wait bound, and the tool's peak memory
// while it flashes (the image is streamed, never held whole).
//
//   bench_qx_flash [udp-image-bytes [paced-image-bytes]]
//
// Defaults: the whole firmware area (7.75 MiB) over UDP, 256 KiB paced (a
// whole area would take twelve minutes at 115200 baud); 0 skips a run.
#include "BenchHarness.h"
#include "common/BoxConstants.h"
#include "qxtest/qxtest.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

using namespace zt;
using namespace zt::bench;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsPair;
using zt::test::RecorderSurfaces;

namespace {

constexpr qint64 FirmwareArea = 0x7C0000;
// Bytes on the line per block at 115200 8N1 (11,520 bytes/s): the upload
// packet (15 + 1024 + checksum bytes of the framing: 1039) and its 11-byte
// acknowledgement, stop-and-wait.
constexpr double LineBytesPerSecond = 11520.0;
constexpr double PacketBytes = 1039.0, AckBytes = 11.0;

QString MakeImage(const QTemporaryDir& dir, qint64 size)
{
    const QString path = dir.filePath(QStringLiteral("image-%1.img").arg(size));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    QByteArray block(64 * 1024, Qt::Uninitialized);
    for (qint64 at = 0; at < size; at += block.size()) {
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(((at + i) * 7 + ((at + i) >> 10)) % 251);
        if (f.write(block.constData(), std::min<qint64>(block.size(), size - at)) < 0)
            return QString();
    }
    return path;
}

struct Run {
    const char* name;
    bool network;
    bool paced;
    qint64 size;
};

bool Measure(const Run& run, const QTemporaryDir& dir)
{
    std::unique_ptr<NetnsPair> pair;
    QStringList args{QStringLiteral("--quiet")};
    if (run.paced)
        args << QStringLiteral("--pace");
    QString netns;
    if (run.network) {
        pair = std::make_unique<NetnsPair>();
        if (!pair->ok()) {
            std::printf("%-7s skipped: %s\n", run.name, qPrintable(pair->error()));
            return true;
        }
        netns = pair->boxNamespace();
        args << QStringLiteral("--net-if") << pair->boxDevice();
    }
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"), args, netns, 50});
    QString error;
    if (!sim.start(&error)) {
        std::printf("%-7s failed: the simulated box did not start: %s\n", run.name, qPrintable(error));
        return false;
    }
    const QString image = MakeImage(dir, run.size);
    if (image.isEmpty()) {
        std::printf("%-7s failed: cannot write the image\n", run.name);
        return false;
    }

    RecorderSurfaces surfaces;
    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    auto form = std::make_unique<TForm1>(surfaces, options);
    surfaces.statusSource = &form->Lb_Status.caption;
    form->FormCreate();
    if (run.network) {
        form->CB_UseNet.checked = true;
        form->PcIP.text = pair->options().toolIp;
        form->BoxIP.text = pair->options().boxIp;
    }
    form->Invoke([&] { form->Bt_StartStopClick(); });
    if (!PumpUntil([&] { return form->session().qx().link_state == 1 && form->session().qx().ping_ok; }, 120000)) {
        std::printf("%-7s failed: the box did not become ready (%s)\n", run.name, qPrintable(form->Lb_Status.caption));
        return false;
    }

    // The round trip of the link, measured with NOPs.
    const int nops = run.paced ? 200 : 2000;
    std::uint8_t nop[QxLenNop];
    double nopWall = WallMs();
    for (int i = 0; i < nops; ++i) {
        qxtest_build_nop(form->session().qx(), nop, sizeof nop);
        if (qxtest_request(form->session().qx(), nop, sizeof nop, -1) != std::int32_t(QxNopAnswer)) {
            std::printf("%-7s failed: a NOP went unanswered\n", run.name);
            return false;
        }
    }
    nopWall = (WallMs() - nopWall) / nops;

    // The upload phase: from its step line to the memory check's.
    double upload0 = 0, upload1 = 0, cpu0 = 0, cpu1 = 0;
    surfaces.onFormChanged = [&](FormPart part) {
        if (part != FormPart::Status)
            return;
        const QString& status = form->Lb_Status.caption;
        if (upload0 == 0 && status == QStringLiteral("Uploading file to box...")) {
            upload0 = WallMs();
            cpu0 = CpuMs();
        } else if (upload0 != 0 && upload1 == 0 && status != QStringLiteral("Uploading file to box...")) {
            upload1 = WallMs();
            cpu1 = CpuMs();
        }
    };
    const long rssBefore = PeakRssKib();
    surfaces.fileAnswers.push_back(image);
    surfaces.answers.push_back(MsgResult::No); // keep what lies behind a short image
    const double flash0 = WallMs();
    form->Invoke([&] { form->Bt_FlashClick(); });
    const double flashMs = WallMs() - flash0;
    const long rssAfter = PeakRssKib();
    surfaces.onFormChanged = nullptr;

    const bool ok = !surfaces.finishedJobs.empty() && surfaces.finishedJobs.back().outcome == JobOutcome::Succeeded;
    if (!ok || upload1 <= upload0) {
        std::printf("%-7s failed: the flash did not succeed (%s)\n", run.name, qPrintable(form->Lb_Status.caption));
        return false;
    }
    const double seconds = (upload1 - upload0) / 1000.0;
    const double blocks = double((run.size + 1023) / 1024);
    const double rate = run.size / seconds;
    std::printf("%-7s %8lld bytes uploaded in %7.2f s: %10.0f bytes/s, %7.1f us per block, tool CPU %5.1f us per block\n",
                run.name, static_cast<long long>(run.size), seconds, rate, seconds * 1e6 / blocks,
                (cpu1 - cpu0) * 1000.0 / blocks);
    if (run.paced) {
        const double bound = 1024.0 * LineBytesPerSecond / (PacketBytes + AckBytes);
        std::printf("%-7s stop-and-wait bound 1024/(%.0f+%.0f) of %.0f bytes/s = %.0f bytes/s: %.1f %% of it (goal 95 %%)\n",
                    run.name, PacketBytes, AckBytes, LineBytesPerSecond, bound, 100.0 * rate / bound);
    } else {
        const double bound = 1024.0 / (nopWall / 1000.0);
        std::printf("%-7s NOP round trip %.1f us: bound %.0f bytes/s, the upload reached %.1f %% of it (goal 10 MB/s)\n",
                    run.name, nopWall * 1000.0, bound, 100.0 * rate / bound);
    }
    std::printf("%-7s whole flash %.1f s; peak RSS of the tool %ld KiB before, %ld KiB after (image %lld KiB)\n", run.name,
                flashMs / 1000.0, rssBefore, rssAfter, static_cast<long long>(run.size / 1024));
    form->Invoke([&] { form->Bt_StartStopClick(); });
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 udpSize = argc > 1 ? std::atoll(argv[1]) : FirmwareArea;
    const qint64 pacedSize = argc > 2 ? std::atoll(argv[2]) : 256 * 1024;
    QTemporaryDir dir;
    bool ok = true;
    if (udpSize > 0)
        ok = Measure(Run{"udp", true, false, std::min(udpSize, FirmwareArea)}, dir) && ok;
    if (pacedSize > 0)
        ok = Measure(Run{"paced", false, true, std::min(pacedSize, FirmwareArea)}, dir) && ok;
    return ok ? 0 : 1;
}
