// Time of the loader upload (QX320, the largest loader) against the pauses
// the console dialogue makes by design.  Measured from the upload command
// (sent after the 300 ms pause that follows "ok") to the last chunk: the
// 1500 ms pause after "loading instr. file" (twice for QX210) and 10 ms
// after every 1024-byte chunk.  With --paced the box holds the line to
// 115200 baud and the line need is shown too.
//
//   bench_loader_upload [--paced] [MODEL]
#include "BenchHarness.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"

#include <QString>
#include <cmath>

using namespace zt;
using namespace zt::bench;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::RecorderSurfaces;

namespace {

// Notes when the status line shows a text.
class TimedSurfaces : public RecorderSurfaces {
public:
    QString started, done;
    double startMs = 0, doneMs = 0;
    void formChanged(FormPart part) override
    {
        RecorderSurfaces::formChanged(part);
        if (part != FormPart::Status || !statusSource)
            return;
        if (*statusSource == started && startMs == 0)
            startMs = WallMs();
        if (*statusSource == done && doneMs == 0)
            doneMs = WallMs();
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool paced = false;
    QString model = QStringLiteral("QX320");
    for (int i = 1; i < argc; ++i) {
        if (QString::fromLatin1(argv[i]) == QLatin1String("--paced"))
            paced = true;
        else
            model = QString::fromLatin1(argv[i]);
    }
    QStringList args{QStringLiteral("--quiet")};
    if (paced)
        args << QStringLiteral("--pace");
    BoxSimProcess sim(BoxSimOptions{model, args, QString(), 50});
    QString error;
    if (!sim.start(&error)) {
        std::printf("failed: the simulated box did not start: %s\n", qPrintable(error));
        return 1;
    }

    TimedSurfaces surfaces;
    surfaces.started = QStringLiteral("initiating flash-loader upload...");
    surfaces.done = QStringLiteral("upload completed, waiting for acknowledge...");
    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    auto form = std::make_unique<TForm1>(surfaces, options);
    surfaces.statusSource = &form->Lb_Status.caption;
    form->FormCreate();
    form->BoxIP.text = QStringLiteral("192.168.0.20");
    form->Invoke([&] { form->Bt_StartStopClick(); });
    if (!PumpUntil([&] { return surfaces.doneMs > 0; }, 180000) || !sim.waitForEvent("loader-accepted", 10000)) {
        std::printf("failed: the upload did not complete (%s)\n", qPrintable(form->Lb_Status.caption));
        return 1;
    }

    const int size = form->session().boxInfo().QX_LOADERSIZE + 4;
    const int chunks = (size + 1023) / 1024;
    const double pauses = 1500 + (model == QLatin1String("QX210") ? 1500 : 0) + chunks * 10.0;
    const double lineNeed = size / 11520.0 * 1000.0;  // 8N1: 10 bits a byte
    const double measured = surfaces.doneMs - surfaces.startMs;
    std::printf("%s loader upload, %d bytes in %d chunks%s\n", qPrintable(model), size, chunks, paced ? ", paced line" : "");
    std::printf("  pauses by design    %8.0f ms\n", pauses);
    std::printf("  line need (115200)  %8.0f ms\n", lineNeed);
    std::printf("  measured            %8.0f ms  (%+.0f ms against the pauses%s)\n", measured, measured - pauses,
                paced ? QStringLiteral(", %1 ms against pauses + line need").arg(measured - pauses - lineNeed, 0, 'f', 0).toLatin1().constData() : "");
    form->Invoke([&] { form->Bt_StartStopClick(); });
    return 0;
}
