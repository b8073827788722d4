// Flash of only the changed blocks against the full flash, on the paced
// serial line (115200 8N1, the simulated box's --pace): a QX110 whose flash
// holds a 7.75 MiB image but for one erase block gets the new image by
// Flash with Extras > "Flash only changed blocks", timed from the click on
// Flash to the job's end.  The full flash of that image takes about twelve
// minutes there, so by default it is timed the same way for two shorter
// images of the same kind (one and four erase blocks) in the same run, and
// its time for the whole image is the straight line through those two: its
// every step is a fixed cost plus a cost per byte (the upload, the erase and
// the writing per block, the checksums).  With --full-flash the full flash
// of the whole image is timed as well, and that measured time is the one
// the ratio uses.
//
//   bench_changed_only [--full-flash]
#include "BenchHarness.h"
#include "qxtest/qxtest.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstring>
#include <memory>

using namespace zt;
using namespace zt::bench;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::RecorderSurfaces;

namespace {

constexpr qint64 FirmwareArea = 0x7C0000;
constexpr qint64 EraseBlock = 0x20000;
constexpr int FlashSize = 0x800000;
constexpr qint64 ChangedBlockAt = 30 * EraseBlock; // the block the box's flash lacks

QByteArray Pattern(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[int(i)] = char((i * 7 + (i >> 10)) % 251);
    return bytes;
}

bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// One flash job on a fresh paced box whose flash file is `flash`: the
// seconds from the click on Flash to the job's end, or -1.
double TimeFlash(const char* name, const QString& flash, const QString& image, bool changedOnly)
{
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"),
                                    {QStringLiteral("--quiet"), QStringLiteral("--pace"), QStringLiteral("--flash-file"), flash},
                                    QString(), 50});
    QString error;
    if (!sim.start(&error)) {
        std::printf("%-13s failed: the simulated box did not start: %s\n", name, qPrintable(error));
        return -1;
    }
    RecorderSurfaces surfaces;
    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    auto form = std::make_unique<TForm1>(surfaces, options);
    surfaces.statusSource = &form->Lb_Status.caption;
    form->FormCreate();
    if (form->ChangedOnly1.checked != changedOnly)
        form->ChangedOnly1Click();
    form->Invoke([&] { form->Bt_StartStopClick(); });
    if (!PumpUntil([&] { return form->session().qx().link_state == 1 && form->session().qx().ping_ok; }, 180000)) {
        std::printf("%-13s failed: the box did not become ready (%s)\n", name, qPrintable(form->Lb_Status.caption));
        return -1;
    }
    surfaces.fileAnswers.push_back(image);
    surfaces.answers.push_back(MsgResult::No); // keep what lies behind the image
    const double t0 = WallMs();
    form->Invoke([&] { form->Bt_FlashClick(); });
    const double seconds = (WallMs() - t0) / 1000.0;
    const bool ok = !surfaces.finishedJobs.empty() && surfaces.finishedJobs.back().outcome == JobOutcome::Succeeded;
    form->Invoke([&] { form->Bt_StartStopClick(); });
    if (!ok) {
        std::printf("%-13s failed: the flash did not succeed (%s)\n", name, qPrintable(form->Lb_Status.caption));
        return -1;
    }
    std::printf("%-13s %8lld-byte image: %8.2f s from the click on Flash to the job's end\n", name,
                static_cast<long long>(QFileInfo(image).size()), seconds);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each run's line as it ends
    const bool fullFlash = argc > 1 && std::strcmp(argv[1], "--full-flash") == 0;
    QTemporaryDir dir;
    const QByteArray image = Pattern(FirmwareArea);
    QByteArray held = image;
    held[int(ChangedBlockAt + 1000)] = char(held[int(ChangedBlockAt + 1000)] ^ 0x5A);
    QByteArray flash(FlashSize, char(0xFF));
    flash.replace(0, held.size(), held);
    const QString imagePath = dir.filePath(QStringLiteral("new.img"));
    const QString flashPath = dir.filePath(QStringLiteral("flash.bin"));
    if (!WriteBytes(imagePath, image) || !WriteBytes(flashPath, flash)) {
        std::printf("failed: cannot write the image\n");
        return 1;
    }

    const double tool = TimeFlash("changed-only", flashPath, imagePath, true);
    double full = -1;
    if (fullFlash) {
        full = TimeFlash("full flash", flashPath, imagePath, false);
    } else {
        // The full flash of one and of four erase blocks of the same image.
        const qint64 small = EraseBlock, large = 4 * EraseBlock;
        const QString smallPath = dir.filePath(QStringLiteral("small.img")), largePath = dir.filePath(QStringLiteral("large.img"));
        if (!WriteBytes(smallPath, image.left(int(small))) || !WriteBytes(largePath, image.left(int(large)))) {
            std::printf("failed: cannot write the shorter images\n");
            return 1;
        }
        const double a = TimeFlash("full, 1 block", flashPath, smallPath, false);
        const double b = TimeFlash("full, 4 blocks", flashPath, largePath, false);
        if (a > 0 && b > 0) {
            const double perByte = (b - a) / double(large - small);
            full = a + perByte * double(FirmwareArea - small);
            std::printf("full flash    %8lld-byte image: %8.2f s on the line through the two (%.1f us per byte, "
                        "%.2f s fixed)\n",
                        static_cast<long long>(FirmwareArea), full, perByte * 1e6, a - perByte * double(small));
        }
    }
    if (tool <= 0 || full <= 0)
        return 1;
    std::printf("RATIO changed-only: tool %.1f s, full flash %.1f s, ratio %.3f\n", tool, full, tool / full);
    return 0;
}
