// The window's event loop while the session waits on the box: the longest
// gap between two ticks of a 1 ms timer of the window's thread, during the
// echoes to a box address without a route (a QX230 in networked HTTP mode),
// the attach of a QX110 that never answers NOP, and a QX110 flash upload
// over UDP.  The real window (offscreen) against the simulated box; the
// network cases need root (namespaces) and are skipped without it.
//
//     bench_window_latency [upload bytes]
//
// Prints one line per phase and "LATENCY window: max gap X ms".
#include "BenchHarness.h"
#include "DialogAnswerer.h"
#include "LoopGaps.h"

#include "window/MainWindow.h"
#include "common/Clock.h"
#include "locale/Catalogue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <unistd.h>

using namespace zt;
using zt::bench::PumpUntil;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsPair;

namespace {

struct Phase {
    const char* name;
    const char* model;
    QStringList simArgs;
    bool network;
    bool unroutedBox;
    qint64 imageBytes; // > 0: the phase is a flash of this size
    // The phase has begun, and has ended.
    std::function<bool(TForm1&)> begun, ended;
};

// The longest gap of the phase in ms; -1 when it could not be run.
std::int64_t Run(const Phase& p, QString* why)
{
    QSettings(QStringLiteral("Quastel"), QStringLiteral("Zentaro")).clear();
    std::unique_ptr<NetnsPair> pair;
    QStringList args = p.simArgs;
    QString netns;
    if (p.network) {
        pair = std::make_unique<NetnsPair>();
        if (!pair->ok()) {
            *why = QStringLiteral("network namespaces unavailable: ") + pair->error();
            return -1;
        }
        if (!p.unroutedBox) {
            netns = pair->boxNamespace();
            args << QStringLiteral("--net-if") << pair->boxDevice();
        }
    }
    args << QStringLiteral("--quiet");
    BoxSimProcess sim(BoxSimOptions{QString::fromLatin1(p.model), args, netns, 50});
    if (!sim.start(why))
        return -1;
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("fw.img"));
    if (p.imageBytes > 0) {
        QFile f(image);
        QByteArray bytes(int(p.imageBytes), Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7 + 13) % 251);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
            *why = QStringLiteral("cannot write the image");
            return -1;
        }
    }

    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    options.systemLanguage = QStringLiteral("English");
    // As the program runs it: the session on a thread of its own.
    options.ownThread = true;
    if (!p.network) {
        options.localAddresses = QStringList{};
        options.ping = [](const QString&, int) { return false; };
    }
    MainWindow window(options);
    TForm1& f = window.form();
    f.FormCreate();
    if (p.network) {
        f.CB_UseNet.checked = true;
        f.PcIP.text = pair->options().toolIp;
        f.BoxIP.text = p.unroutedBox ? QStringLiteral("10.77.0.9") : pair->options().boxIp;
    }
    auto* connect = window.findChild<QPushButton*>(QStringLiteral("Bt_StartStop"));
    auto* flash = window.findChild<QPushButton*>(QStringLiteral("Bt_Flash"));
    connect->click();
    if (p.imageBytes > 0) {
        if (!PumpUntil([&] { return f.Lb_Status.caption == QStringLiteral("Box attached and ready"); }, 90000)) {
            *why = QStringLiteral("the box did not become ready: ") + f.Lb_Status.caption;
            return -1;
        }
        QApplication::processEvents();
    }

    // The gaps count from the phase's start to its end; the timer runs
    // inside whatever loop pumps the window's events.
    std::unique_ptr<zt::test::LoopGaps> gaps;
    std::int64_t phaseMax = -1;
    bool done = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!gaps && p.begun(f))
            gaps = std::make_unique<zt::test::LoopGaps>();
        if (gaps && !done && p.ended(f)) {
            phaseMax = gaps->max();
            done = true;
        }
    });
    watch.start(2);
    // Yes to the final erase: the flash goes ahead.
    zt::test::DialogAnswerer user(image, QMessageBox::Yes);
    if (p.imageBytes > 0)
        flash->click();
    PumpUntil([&] { return done; }, 120000);
    watch.stop();
    if (f.connected())
        connect->click();
    if (!done)
        *why = QStringLiteral("the phase did not end: ") + f.Lb_Status.caption;
    return done ? phaseMax : -1;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    BuildLocales();
    const qint64 bytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 2 * 1024 * 1024;
    const bool root = ::geteuid() == 0;
    const Phase phases[] = {
        {"echoes to an unrouted box (QX230, networked HTTP)", "QX230", {}, true, true, 0,
         [](TForm1& f) { return f.Lb_Status.caption == QStringLiteral("initiating HTTP mode"); },
         [](TForm1& f) { return f.Lb_Status.caption == QStringLiteral("Box is in serial HTTP mode"); }},
        {"attach without NOP answers (QX110)", "QX110", {QStringLiteral("--no-nop")}, false, false, 0,
         [](TForm1& f) { return f.Lb_Status.caption == QStringLiteral("attached box, waiting for 2nd acknowledge"); },
         [](TForm1& f) { return f.Lb_Status.caption == QStringLiteral("Box doesn't answer, attach aborted!"); }},
        {"flash upload over UDP (QX110)", "QX110", {}, true, false, bytes,
         [](TForm1& f) { return f.Lb_Status.caption == QStringLiteral("Uploading file to box..."); },
         [](TForm1& f) { return f.Lb_Status.caption != QStringLiteral("Uploading file to box...")
                                && f.Lb_Status.caption != QStringLiteral("Box attached and ready"); }},
    };
    std::int64_t worst = -1;
    for (const Phase& p : phases) {
        if (p.network && !root) {
            std::printf("%s: skipped: network namespaces need root\n", p.name);
            continue;
        }
        QString why;
        const std::int64_t gap = Run(p, &why);
        if (gap < 0) {
            std::printf("%s: not measured: %s\n", p.name, why.toLocal8Bit().constData());
            continue;
        }
        std::printf("%s: max gap %lld ms\n", p.name, static_cast<long long>(gap));
        worst = std::max(worst, gap);
    }
    if (worst < 0) {
        std::printf("LATENCY window: not measured\n");
        return 1;
    }
    std::printf("LATENCY window: max gap %lld ms\n", static_cast<long long>(worst));
    return 0;
}
