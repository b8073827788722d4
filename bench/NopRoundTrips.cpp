// NOP round trips per second between the tool and the simulated box, over
// the pseudo-terminal and over UDP between two network namespaces.
//
//   bench_nop_round_trips [count]
#include "BenchHarness.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"
#include "common/BoxConstants.h"


using namespace zt;
using namespace zt::bench;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsPair;
using zt::test::RecorderSurfaces;

namespace {

// Runs one transport end to end: starts the simulated box, connects the tool's form to it, times
// count NOP exchanges and prints one line. A network run without usable namespaces is skipped and
// returns true, so it does not fail the benchmark.
bool Measure(const char* transport, bool network, int count)
{
    // Declared ahead of the simulator, so it is destroyed after it and the namespaces outlive the
    // process running in them.
    std::unique_ptr<NetnsPair> pair;
    QStringList args{QStringLiteral("--quiet")};
    QString netns;
    if (network) {
        pair = std::make_unique<NetnsPair>();
        if (!pair->ok()) {
            std::printf("%-8s skipped: %s\n", transport, qPrintable(pair->error()));
            return true;
        }
        netns = pair->boxNamespace();
        args << QStringLiteral("--net-if") << pair->boxDevice();
    }
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"), args, netns, 50});
    QString error;
    if (!sim.start(&error)) {
        std::printf("%-8s failed: the simulated box did not start: %s\n", transport, qPrintable(error));
        return false;
    }

    RecorderSurfaces surfaces;
    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    auto form = std::make_unique<TForm1>(surfaces, options);
    form->FormCreate();
    if (network) {
        form->CB_UseNet.checked = true;
        form->PcIP.text = pair->options().toolIp;
        form->BoxIP.text = pair->options().boxIp;
    }
    form->Invoke([&] { form->Bt_StartStopClick(); });
    if (!PumpUntil([&] { return form->session().qx().link_state == 1 && form->session().qx().ping_ok; }, 60000)) {
        std::printf("%-8s failed: the box did not become ready (%s)\n", transport, qPrintable(form->Lb_Status.caption));
        return false;
    }
    // Checked before timing, so that a session running on the other transport is never reported
    // under this label.
    if (network != form->session().qx().udp_on) {
        std::printf("%-8s failed: the link is not on the expected transport\n", transport);
        return false;
    }

    std::uint8_t packet[QxLenNop];
    int failures = 0;
    const double wall0 = WallMs();
    const double cpu0 = CpuMs();
    for (int i = 0; i < count; ++i) {
        // Building the packet lies inside the timed span, so its cost is part of both the wall and
        // the CPU figure.
        qxtest_build_nop(form->session().qx(), packet, sizeof packet);
        // A wrong or missing answer is counted and the loop goes on; the time it took stays in the
        // averages.
        if (qxtest_request(form->session().qx(), packet, sizeof packet, -1) != std::int32_t(QxNopAnswer))
            ++failures;
    }
    const double wall = WallMs() - wall0;
    const double cpu = CpuMs() - cpu0;
    // Times are in milliseconds: 5000 NOPs in 1000 ms give 5000 * 1000 / 1000 = 5000 round trips/s
    // and 1000 * 1000 / 5000 = 200 us per exchange.
    std::printf("%-8s %6d NOPs in %7.1f ms: %8.0f round trips/s, %6.1f us per exchange, tool CPU %5.1f us per exchange%s\n",
                transport, count, wall, count * 1000.0 / wall, wall * 1000.0 / count, cpu * 1000.0 / count,
                failures ? qPrintable(QStringLiteral(", %1 FAILED").arg(failures)) : "");
    form->Invoke([&] { form->Bt_StartStopClick(); });
    return failures == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    bool ok = Measure("serial", false, count);
    // Measure stands left of &&, so the UDP run takes place even when the serial one failed.
    ok = Measure("udp", true, count) && ok;
    return ok ? 0 : 1;
}
