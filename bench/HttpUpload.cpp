// Rate of the HTTP flash upload's body, and the tool's memory while it runs.
//
//   bench_http_upload [MIB]            a MIB MiB image (1024) to a QX320 over
//                                      TCP between two network namespaces
//                                      (root): the tool and its floor, a
//                                      sendfile sender (bench_sendfile_floor),
//                                      three times each, alternating
//   bench_http_upload --serial [KIB]   a KIB KiB image (128) to a QX230 over
//                                      the serial line held to 115200 baud
//
// The body's rate is taken from its start ("Uploading file to box..." for
// the tool, the floor's own note) to the box's note that the whole body has
// arrived, seen the same way for both; the peak resident set from the
// kernel's high-water mark, reset just before the job.  Every run has a box
// of its own, made ready by the tool's Connect.  The simulated box only
// checksums the large image.
#include "BenchHarness.h"
#include "common/EventPass.h"
#include "http/FlashRequest.h"
#include "loader/BoxInfo.h"

#include <QFile>
#include <QProcess>
#include <QTimer>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <vector>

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
    // The bar's last state only: the test recorder's history of every
    // position would grow with the image and count as the tool's memory.
    void progress(int position, int maximum, const QString&, const QString& figures) override
    {
        lastPosition = position;
        lastMaximum = maximum;
        if (figures != lastFigures)
            lastFigures = figures;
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

// The image's CRC-32/BZIP2, for the floor's header.
std::uint32_t ImageChecksum(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    FlashChecksum sum;
    QByteArray piece;
    while (!(piece = f.read(64 * 1024)).isEmpty())
        sum.add(piece.constData(), static_cast<std::size_t>(piece.size()));
    return sum.value();
}

// One box and the tool's form connected to it, ready to take an image.
class ReadyBox {
public:
    ReadyBox(bool serial, NetnsPair* pair) : serial_(serial), pair_(pair) {}

    bool start()
    {
        QStringList args{QStringLiteral("--quiet"), QStringLiteral("--http-flash-ms"), QStringLiteral("100")};
        QString model = QStringLiteral("QX230");
        if (serial_) {
            args << QStringLiteral("--pace");
        } else {
            model = QStringLiteral("QX320");
            args << QStringLiteral("--http-keep") << QStringLiteral("checksum") << QStringLiteral("--net-if") << pair_->boxDevice();
        }
        sim = std::make_unique<BoxSimProcess>(BoxSimOptions{model, args, pair_ ? pair_->boxNamespace() : QString(), 50});
        QString error;
        if (!sim->start(&error)) {
            std::printf("failed: the simulated box did not start: %s\n", qPrintable(error));
            return false;
        }
        TForm1Options options;
        options.extraPorts = {sim->ptyPath()};
        form = std::make_unique<TForm1>(surfaces, options);
        surfaces.statusSource = &form->Lb_Status.caption;
        form->FormCreate();
        if (pair_) {
            form->CB_UseNet.checked = true;
            form->PcIP.text = pair_->options().toolIp;
            form->BoxIP.text = pair_->options().boxIp;
        } else {
            form->BoxIP.text = QStringLiteral("192.168.0.20");
        }
        form->Invoke([&] { form->Bt_StartStopClick(); });
        const QString ready = serial_ ? QStringLiteral("Box is in serial HTTP mode") : QStringLiteral("Box is in networked HTTP mode");
        const double connectMs = WallMs();
        if (!PumpUntil([&] { return form->Lb_Status.caption == ready; }, 300000)) {
            std::printf("failed: the box did not become ready (%s)\n%s\n", qPrintable(form->Lb_Status.caption),
                        qPrintable(sim->events().mid(sim->events().size() - 10).join(QLatin1Char('\n'))));
            return false;
        }
        readySeconds = (WallMs() - connectMs) / 1000.0;
        return true;
    }

    // Watches for the box's note that it has the whole body while events
    // run: often enough for the serial line's seconds; over TCP, where a look
    // costs the tool's event passes time, less often.
    void watchBody()
    {
        watch_.setInterval(serial_ ? 2 : 20);
        QObject::connect(&watch_, &QTimer::timeout, [this] {
            if (boxDoneMs == 0 && sim->eventCount(QStringLiteral("http-body")) > 0)
                boxDoneMs = WallMs();
        });
        watch_.start();
    }
    void stopWatching() { watch_.stop(); }

    ~ReadyBox()
    {
        if (form && form->Bt_StartStop.tag != 0)
            form->Invoke([&] { form->Bt_StartStopClick(); });
        form.reset();
        sim.reset();
    }

    TimedSurfaces surfaces;
    std::unique_ptr<BoxSimProcess> sim;
    std::unique_ptr<TForm1> form;
    double readySeconds = 0;
    double boxDoneMs = 0; // when the box had the whole body (WallMs)

private:
    bool serial_;
    NetnsPair* pair_;
    QTimer watch_;
};

struct Figures {
    double seconds = 0;     // from the body's start until the box had it
    double toolSeconds = 0; // until the sender was done writing
    long peakKib = -1;
    bool peakReset = false;
};

// The tool's flash job, as the Flash button starts it.
bool ToolRun(bool serial, NetnsPair* pair, const QString& image, Figures* out)
{
    ReadyBox box(serial, pair);
    if (!box.start())
        return false;
    out->peakReset = ResetPeakRss();
    box.surfaces.fileAnswers.push_back(image);
    box.watchBody();
    box.form->Invoke([&] { box.form->Bt_FlashClick(); });
    box.stopWatching();
    out->peakKib = PeakRssKib();
    const TimedSurfaces& s = box.surfaces;
    const bool ok = !s.finishedJobs.empty() && s.finishedJobs.back().outcome == JobOutcome::Succeeded;
    if (!ok || s.doneMs <= s.startMs) {
        std::printf("failed: the flash did not succeed (%s)\n", qPrintable(box.form->Lb_Status.caption));
        return false;
    }
    if (box.boxDoneMs < s.startMs) {
        std::printf("failed: the box's end of the body was not seen\n");
        return false;
    }
    out->seconds = (box.boxDoneMs - s.startMs) / 1000.0;
    out->toolSeconds = (s.doneMs - s.startMs) / 1000.0;
    return true;
}

// The floor: bench_sendfile_floor in the tool's namespace (this thread's,
// which a child inherits), against a box the tool has made ready.
bool FloorRun(NetnsPair* pair, const QString& image, std::uint32_t checksum, Figures* out)
{
    ReadyBox box(false, pair);
    if (!box.start())
        return false;
    QProcess floor;
    floor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    box.watchBody();
    floor.start(QStringLiteral(ZT_FLOOR_PATH),
                {pair->options().toolIp, pair->options().boxIp, image, QString::number(checksum)});
    QByteArray said;
    const bool ended = PumpUntil(
        [&] {
            said += floor.readAllStandardOutput();
            return floor.state() == QProcess::NotRunning;
        },
        600000);
    box.stopWatching();
    said += floor.readAllStandardOutput();
    if (!ended || floor.exitStatus() != QProcess::NormalExit || floor.exitCode() != 0) {
        std::printf("failed: the floor's flash did not succeed (exit %d): %s\n", floor.exitCode(), said.constData());
        return false;
    }
    double startMs = 0, sentMs = 0;
    for (const QByteArray& line : said.split('\n')) {
        if (line.startsWith("body-start "))
            startMs = line.mid(11).toDouble();
        else if (line.startsWith("body-sent "))
            sentMs = line.mid(10).toDouble();
    }
    if (startMs == 0 || box.boxDoneMs < startMs) {
        std::printf("failed: the floor's body was not timed (%s)\n", said.constData());
        return false;
    }
    out->seconds = (box.boxDoneMs - startMs) / 1000.0;
    out->toolSeconds = (sentMs - startMs) / 1000.0;
    return true;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int RunSerial(qint64 size, const QString& image)
{
    Figures f;
    if (!ToolRun(true, nullptr, image, &f))
        return 1;
    const double rate = size / f.seconds;
    const double line = 11520.0;
    std::printf("QX230 over the paced serial line, %lld-byte image\n", static_cast<long long>(size));
    std::printf("  body               %8.2f s until the box had it (the tool's writes: %.2f s)\n", f.seconds, f.toolSeconds);
    std::printf("  rate               %8.0f B/s  (%.1f %% of %.0f B/s; goal >= 97 %%)\n", rate, rate / line * 100, line);
    std::printf("  tool's peak RSS    %8.1f MB  (%s)\n", f.peakKib / 1024.0,
                f.peakReset ? "during the job" : "whole run: the high-water mark could not be reset");
    return 0;
}

// Three runs of the tool and three of the floor, alternating, so that both
// see the same machine; the medians and their ratio.
int RunTcp(qint64 size, const QString& image)
{
    NetnsPair pair;
    if (!pair.ok()) {
        std::printf("skipped: %s\n", qPrintable(pair.error()));
        return 0;
    }
    const std::uint32_t checksum = ImageChecksum(image);
    std::printf("QX320 over TCP between namespaces, %lld MiB image\n", static_cast<long long>(size >> 20));
    std::vector<double> toolRates, floorRates;
    long peakKib = -1;
    bool peakReset = true;
    for (int run = 1; run <= 3; ++run) {
        Figures tool, floor;
        if (!ToolRun(false, &pair, image, &tool) || !FloorRun(&pair, image, checksum, &floor))
            return 1;
        toolRates.push_back(size / tool.seconds / 1e6);
        floorRates.push_back(size / floor.seconds / 1e6);
        peakKib = std::max(peakKib, tool.peakKib);
        peakReset = peakReset && tool.peakReset;
        std::printf("  run %d  tool  %7.1f MB/s  (%.2f s until the box had it, writes %.2f s, peak RSS %.1f MB)\n", run,
                    toolRates.back(), tool.seconds, tool.toolSeconds, tool.peakKib / 1024.0);
        std::printf("  run %d  floor %7.1f MB/s  (%.2f s until the box had it, writes %.2f s)\n", run, floorRates.back(),
                    floor.seconds, floor.toolSeconds);
    }
    const double toolRate = Median(toolRates);
    const double floorRate = Median(floorRates);
    std::printf("  medians            tool %.1f MB/s, floor %.1f MB/s: %.2f of the floor (goal >= 0.8)\n", toolRate, floorRate,
                toolRate / floorRate);
    std::printf("  tool's peak RSS    %8.1f MB  (the largest of the three; %s; goal < 32 MB)\n", peakKib / 1024.0,
                peakReset ? "during the job" : "whole run: the high-water mark could not be reset");
    std::printf("RATIO tcp-body: tool %.1f MB/s, floor %.1f MB/s, ratio %.2f\n", toolRate, floorRate, toolRate / floorRate);
    std::printf("PEAK tcp-body: %.1f MB\n", peakKib / 1024.0);
    return 0;
}

int Run(bool serial, qint64 size)
{
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("image.nfi"));
    if (!MakeImage(image, size)) {
        std::printf("failed: cannot write the %lld-byte image in %s\n", static_cast<long long>(size), qPrintable(dir.path()));
        return 1;
    }
    return serial ? RunSerial(size, image) : RunTcp(size, image);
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
