// Rate of the HTTP flash upload's body, and the tool's memory while it runs.
//
//   bench_http_upload [MIB]            a MIB MiB image (1024) to a QX320 over
//                                      TCP between two network namespaces (root)
//   bench_http_upload --serial [KIB]   a KIB KiB image (128) to a QX230 over
//                                      the serial line held to 115200 baud
//
// The body's rate is taken from "Uploading file to box..." to the box's
// note that the whole body has arrived; the peak resident set from the kernel's
// high-water mark, reset just before the job.  The simulated box only
// checksums the large image.
#include "BenchHarness.h"
#include "common/EventPass.h"
#include "loader/BoxInfo.h"

#include <QFile>
#include <QTimer>
#include <QString>
#include <QTemporaryDir>
#include <memory>

using namespace zt;
using namespace zt::bench;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsPair;
using zt::test::RecorderSurfaces;

namespace {

const QString BodyStarts = QStringLiteral("Uploading file to box...");
const QString BodyEnds = QStringLiteral("box is flashing from its memory...");

class TimedSurfaces : public RecorderSurfaces {
public:
    double startMs = 0, doneMs = 0;
    void formChanged(FormPart part) override
    {
        RecorderSurfaces::formChanged(part);
        if (part != FormPart::Status || !statusSource)
            return;
        if (*statusSource == BodyStarts && startMs == 0)
            startMs = WallMs();
        if (*statusSource == BodyEnds && doneMs == 0)
            doneMs = WallMs();
    }
    // As the window pumps.
    bool processPendingMessages() override
    {
        ++pumps;
        return zt::RunPendingEventsOnce();
    }
};

// An image written in pieces, never held whole.
bool MakeImage(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray piece(1024 * 1024, Qt::Uninitialized);
    for (qint64 done = 0; done < size;) {
        for (int i = 0; i < piece.size(); ++i)
            piece[i] = static_cast<char>((done + i) * 7 % 251);
        const qint64 n = std::min<qint64>(piece.size(), size - done);
        if (f.write(piece.constData(), n) != n)
            return false;
        done += n;
    }
    return true;
}

int Run(bool serial, qint64 size)
{
    std::unique_ptr<NetnsPair> pair;
    QStringList args{QStringLiteral("--quiet"), QStringLiteral("--http-flash-ms"), QStringLiteral("100")};
    QString model = QStringLiteral("QX230");
    if (serial) {
        args << QStringLiteral("--pace");
    } else {
        pair = std::make_unique<NetnsPair>();
        if (!pair->ok()) {
            std::printf("skipped: %s\n", qPrintable(pair->error()));
            return 0;
        }
        model = QStringLiteral("QX320");
        args << QStringLiteral("--http-keep") << QStringLiteral("checksum") << QStringLiteral("--net-if") << pair->boxDevice();
    }
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("image.nfi"));
    if (!MakeImage(image, size)) {
        std::printf("failed: cannot write the %lld-byte image in %s\n", static_cast<long long>(size), qPrintable(dir.path()));
        return 1;
    }
    BoxSimProcess sim(BoxSimOptions{model, args, pair ? pair->boxNamespace() : QString(), 50});
    QString error;
    if (!sim.start(&error)) {
        std::printf("failed: the simulated box did not start: %s\n", qPrintable(error));
        return 1;
    }
    TimedSurfaces surfaces;
    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    auto form = std::make_unique<TForm1>(surfaces, options);
    surfaces.statusSource = &form->Lb_Status.caption;
    form->FormCreate();
    if (pair) {
        form->CB_UseNet.checked = true;
        form->PcIP.text = pair->options().toolIp;
        form->BoxIP.text = pair->options().boxIp;
    } else {
        form->BoxIP.text = QStringLiteral("192.168.0.20");
    }
    form->Invoke([&] { form->Bt_StartStopClick(); });
    const QString ready = serial ? QStringLiteral("Box is in serial HTTP mode") : QStringLiteral("Box is in networked HTTP mode");
    const double connectMs = WallMs();
    if (!PumpUntil([&] { return form->Lb_Status.caption == ready; }, 300000)) {
        std::printf("failed: the box did not become ready (%s)\n%s\n", qPrintable(form->Lb_Status.caption),
                    qPrintable(sim.events().mid(sim.events().size() - 10).join(QLatin1Char('\n'))));
        return 1;
    }
    std::printf("box ready after %.1f s\n", (WallMs() - connectMs) / 1000.0);
    const bool resetOk = ResetPeakRss();
    surfaces.fileAnswers.push_back(image);
    // The box's side: when its whole body had arrived (what the tool wrote
    // last may still wait in the line's or the socket's buffers when the
    // tool is done writing).
    double boxDoneMs = 0;
    QTimer watch;
    // Often enough for the serial line's seconds; over TCP, where a look
    // costs the tool's event passes time, less often.
    watch.setInterval(serial ? 2 : 20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (boxDoneMs == 0 && sim.eventCount(QStringLiteral("http-body")) > 0)
            boxDoneMs = WallMs();
    });
    watch.start();
    form->Invoke([&] { form->Bt_FlashClick(); });
    watch.stop();
    const long peakKib = PeakRssKib();
    const bool ok = !surfaces.finishedJobs.empty() && surfaces.finishedJobs.back().outcome == JobOutcome::Succeeded;
    if (!ok || surfaces.doneMs <= surfaces.startMs) {
        std::printf("failed: the flash did not succeed (%s)\n", qPrintable(form->Lb_Status.caption));
        return 1;
    }
    if (boxDoneMs < surfaces.startMs) {
        std::printf("failed: the box's end of the body was not seen\n");
        return 1;
    }
    const double seconds = (boxDoneMs - surfaces.startMs) / 1000.0;
    const double rate = size / seconds;
    const double toolSeconds = (surfaces.doneMs - surfaces.startMs) / 1000.0;
    if (serial) {
        const double line = 11520.0;
        std::printf("QX230 over the paced serial line, %lld-byte image\n", static_cast<long long>(size));
        std::printf("  body               %8.2f s until the box had it (the tool's writes: %.2f s)\n", seconds, toolSeconds);
        std::printf("  rate               %8.0f B/s  (%.1f %% of %.0f B/s; goal >= 97 %%)\n", rate, rate / line * 100, line);
    } else {
        std::printf("QX320 over TCP between namespaces, %lld MiB image\n", static_cast<long long>(size >> 20));
        std::printf("  body               %8.2f s until the box had it (the tool's writes: %.2f s)\n", seconds, toolSeconds);
        std::printf("  rate               %8.1f MB/s  (%.1f MiB/s; goal >= 40 MB/s)\n", rate / 1e6, rate / 1048576.0);
    }
    std::printf("  tool's peak RSS    %8.1f MB  (%s; goal < 64 MB)\n", peakKib / 1024.0,
                resetOk ? "during the job" : "whole run: the high-water mark could not be reset");
    form->Invoke([&] { form->Bt_StartStopClick(); });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool serial = false;
    qint64 amount = -1;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLatin1(argv[i]);
        if (arg == QLatin1String("--serial"))
            serial = true;
        else
            amount = arg.toLongLong();
    }
    if (amount <= 0)
        amount = serial ? 128 : 1024;
    return Run(serial, serial ? amount * 1024 : amount * 1024 * 1024);
}
