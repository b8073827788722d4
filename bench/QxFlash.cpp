// Flash of a QX110 through the service protocol against the simulated box:
// the upload phase's rate over UDP between two network namespaces against
// the NOP round-trip bound (one 1024-byte block per measured NOP exchange)
// and against the floor (a minimal blocking stop-and-wait client with the
// same packets, UdpFloor), run alternately with the tool in the same pair of
// namespaces, after one run of each that is not counted; the tool's CPU and
// system calls per block (its own counters,
// common/SysCallCount.h); the same upload over the paced serial line
// (115200 8N1) against its stop-and-wait bound; and the tool's peak memory
// while it flashes (the image is streamed, never held whole).  It ends with
// the medians of the runs as summary lines (RATIO, SYSCALLS).
//
//   bench_qx_flash [udp-image-bytes [paced-image-bytes [runs]]]
//
// Defaults: the whole firmware area (7.75 MiB) over UDP, 256 KiB paced (a
// whole area would take twelve minutes at 115200 baud), three runs of each;
// 0 skips a kind of run.
#include "BenchHarness.h"
#include "ChildRun.h"
#include "UdpFloor.h"
#include "common/SysCallCount.h"
#include "common/BoxConstants.h"
#include "qxtest/qxtest.h"

#include <QFile>
#include <algorithm>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <vector>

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
constexpr double LineBytesPerSecond = SerialBaud / 10.0;
constexpr double PacketBytes = QxLenUploadHeader + 1024, AckBytes = QxLenAck;

double SerialBound()
{
    return 1024.0 * LineBytesPerSecond / (PacketBytes + AckBytes);
}

struct Run {
    const char* name;
    NetnsPair* pair; // the network run's namespaces; nullptr: the serial line
    bool paced;
    qint64 size;
};

// What one run of the tool measured.
struct Figures {
    double rate = 0;          // bytes/s of the upload phase
    double syscallsPerBlock = 0;
    double turnaroundUs = 0;  // from an answer received to the next block sent
};

bool Measure(const Run& run, const QString& image, Figures* figures)
{
    const bool network = run.pair != nullptr;
    NetnsPair* pair = run.pair;
    QStringList args{QStringLiteral("--quiet")};
    if (run.paced)
        args << QStringLiteral("--pace");
    QString netns;
    if (network) {
        netns = pair->boxNamespace();
        args << QStringLiteral("--net-if") << pair->boxDevice();
    }
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"), args, netns, 50});
    QString error;
    if (!sim.start(&error)) {
        std::printf("%-7s failed: the simulated box did not start: %s\n", run.name, qPrintable(error));
        return false;
    }
    RecorderSurfaces surfaces;
    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    auto form = std::make_unique<TForm1>(surfaces, options);
    surfaces.statusSource = &form->Lb_Status.caption;
    form->FormCreate();
    if (network) {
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

    // The upload phase: from its step line to the progress of its last
    // acknowledged block, the span the floor measures (first send to last
    // answer).  The job's pause of 100 ms after the upload, before the
    // memory check's step line, is not part of it.
    double upload0 = 0, upload1 = 0, cpu0 = 0, cpu1 = 0;
    SysCallCounts calls0, calls1;
    surfaces.onFormChanged = [&](FormPart part) {
        if (upload0 == 0 && part == FormPart::Status
            && form->Lb_Status.caption == QStringLiteral("Uploading file to box...")) {
            upload0 = WallMs();
            cpu0 = CpuMs();
            calls0 = SysCallSnapshot();
            turnaround::Start(!run.paced);
        } else if (upload0 != 0 && upload1 == 0 && part == FormPart::Progress
                   && form->PB_Progress.position == run.size) {
            upload1 = WallMs();
            cpu1 = CpuMs();
            calls1 = SysCallSnapshot();
            figures->turnaroundUs = turnaround::MeanUs();
            turnaround::Start(false);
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
    const SysCallCounts calls = calls1 - calls0;
    figures->rate = rate;
    figures->syscallsPerBlock = double(calls.total()) / blocks;
    if (!run.paced)
        std::printf("%-7s turnaround %.2f us: from an answer received to the next block sent\n", run.name,
                    figures->turnaroundUs);
    std::printf("%-7s system calls per block %.2f: datagram send %.2f, receive %.2f, serial write %.2f, read %.2f, "
                "wait %.2f, event read %.2f, event write %.2f, image read %.2f, event passes %.3f\n",
                run.name, figures->syscallsPerBlock, calls[SysCall::DatagramSend] / blocks,
                calls[SysCall::DatagramReceive] / blocks, calls[SysCall::SerialWrite] / blocks,
                calls[SysCall::SerialRead] / blocks, calls[SysCall::EventWait] / blocks,
                calls[SysCall::EventRead] / blocks, calls[SysCall::EventWrite] / blocks,
                calls[SysCall::ImageRead] / blocks, calls[SysCall::EventPass] / blocks);
    if (run.paced) {
        const double bound = SerialBound();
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
    const qint64 udpSize = std::min<qint64>(argc > 1 ? std::atoll(argv[1]) : FirmwareArea, FirmwareArea);
    const qint64 pacedSize = std::min<qint64>(argc > 2 ? std::atoll(argv[2]) : 256 * 1024, FirmwareArea);
    const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    QTemporaryDir dir;
    bool ok = true;

    std::vector<double> toolUdp, floorUdp, calls, toolPaced, toolTurn, floorTurn;
    if (udpSize > 0) {
        const QString image = WriteBenchImage(dir.path(), udpSize);
        NetnsPair pair;
        if (image.isEmpty()) {
            std::printf("udp     failed: cannot write the image\n");
            ok = false;
        } else if (!pair.ok()) {
            std::printf("udp     skipped: %s\n", qPrintable(pair.error()));
        } else {
            // The tool and its floor take turns in the same namespaces, in the
            // order tool-floor, floor-tool, ... so that a machine whose load
            // drifts favours neither.
            const auto tool = [&](bool counted) {
                Figures f;
                if (!Measure(Run{counted ? "udp" : "warm-up", &pair, false, udpSize}, image, &f))
                    return false;
                if (counted) {
                    toolUdp.push_back(f.rate);
                    toolTurn.push_back(f.turnaroundUs);
                    calls.push_back(f.syscallsPerBlock);
                }
                return true;
            };
            const auto floorRun = [&](bool counted) {
                FloorResult floor;
                QString error;
                if (!RunUdpFloor(pair, image, udpSize, &floor, &error)) {
                    std::printf("floor   failed: %s\n", qPrintable(error));
                    return false;
                }
                if (counted)
                {
                    floorUdp.push_back(floor.bytes / floor.seconds);
                    floorTurn.push_back(floor.turnaroundUs);
                }
                const double blocks = double((floor.bytes + 1023) / 1024);
                std::printf("%-7s %8lld bytes uploaded in %7.2f s: %10.0f bytes/s, %7.1f us per block, "
                            "CPU %5.1f us per block, %d blocks sent again, turnaround %.2f us\n",
                            counted ? "floor" : "warm-up", static_cast<long long>(floor.bytes), floor.seconds,
                            floor.bytes / floor.seconds, floor.seconds * 1e6 / blocks, floor.cpuSeconds * 1e6 / blocks,
                            floor.retries, floor.turnaroundUs);
                return true;
            };
            // One run of each first, not counted: a program's first flash
            // pays for what it touches the first time.
            ok = tool(false) && ok;
            ok = floorRun(false) && ok;
            for (int i = 0; i < runs; ++i) {
                const bool toolFirst = i % 2 == 0;
                ok = (toolFirst ? tool(true) : floorRun(true)) && ok;
                ok = (toolFirst ? floorRun(true) : tool(true)) && ok;
            }
        }
    }
    if (pacedSize > 0) {
        const QString image = WriteBenchImage(dir.path(), pacedSize);
        for (int i = 0; i < runs && !image.isEmpty(); ++i) {
            Figures f;
            if (Measure(Run{"paced", nullptr, true, pacedSize}, image, &f))
                toolPaced.push_back(f.rate);
            else
                ok = false;
        }
    }

    // The summary, medians of the runs, in the form scripts read.
    if (!toolTurn.empty() && !floorTurn.empty())
        std::printf("turnaround udp-flash (medians): tool %.2f us, floor %.2f us, from an answer received to the "
                    "next block sent\n",
                    Median(toolTurn), Median(floorTurn));
    if (!toolUdp.empty() && !floorUdp.empty()) {
        const double tool = Median(toolUdp), floor = Median(floorUdp);
        std::printf("RATIO udp-flash: tool %.2f MB/s, floor %.2f MB/s, ratio %.2f\n", tool / 1e6, floor / 1e6,
                    tool / floor);
    }
    if (!toolPaced.empty()) {
        const double tool = Median(toolPaced), bound = SerialBound();
        std::printf("RATIO serial-flash: tool %.0f B/s, bound %.0f B/s, ratio %.3f\n", tool, bound, tool / bound);
    }
    if (!calls.empty())
        std::printf("SYSCALLS udp-flash: %.2f per block\n", Median(calls));
    return ok ? 0 : 1;
}
