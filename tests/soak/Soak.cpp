// The chaos soak: whole jobs against the simulated box with seeded random
// faults, one cycle after another in this one process.  Each cycle picks,
// from its seed, a model and link (qxtest over the serial line or UDP, HTTP
// over TCP or the serial line), a job (flash, backup, erase), faults of the
// box (loss, corruption, its fault switches, stale answers and junk before
// the job, hostile download data, hostile progress values, endless lines, a
// box that never reads the body), an image (normal, empty, oversized, a
// FIFO, /dev/zero) and moments for a power cycle, a port close and a user
// abort.  After every cycle it checks that
//   - the job ended, and the tool connects again and recognises the box;
//   - a job reported successful left the box holding the image (a backup
//     reported successful equals the box's flash, an erase left it erased);
//   - open descriptors and memory do not grow from cycle to cycle.
// About one seed in four makes a monkey cycle instead (Monkey.cpp): the
// real window against the simulated box, driven by random input.
// A sanitizer report ends the process; scripts/soak names the seed of the
// cycle it happened in ("cycle SEED ..." is printed before each cycle).
//
//   zentaro-soak [--cycles N] [--seed FIRST] [--seed-step K] [--monkey-only]
//
// (--monkey-only skips the seeds that are not monkey cycles)
//
// prints one line per cycle, outcomes by kind, each violation with the seed
// that reproduces it (zentaro-soak --cycles 1 --seed SEED), and last
// "cycles run: N, violations: V".  Exit 1 on any violation.
#include "BoxSimProcess.h"
#include "Monkey.h"
#include "NetnsPair.h"
#include "RecorderSurfaces.h"
#include "window/Form1.h"
#include "core/SerialConsole.h"
#include "loader/BoxInfo.h"
#include "net/Ping.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

extern "C" const char* __asan_default_options()
{
    // A small quarantine, so that the process's memory says what the tool
    // holds (the growth check) rather than what the sanitizer keeps back.
    return "detect_leaks=0:abort_on_error=1:quarantine_size_mb=16";
}
extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

namespace {

bool Pump(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void PumpFor(int ms)
{
    Pump([] { return false; }, ms);
}

int OpenFds()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// What the open descriptors are, for a report of their growth.
QString FdTargets()
{
    QStringList targets;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& name : fds.entryList(QDir::NoDotAndDotDot | QDir::System))
        targets << name + u'=' + QFile::symLinkTarget(fds.filePath(name));
    return targets.join(QStringLiteral(", "));
}

long RssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

QByteArray ReadFile(const QString& path, qint64 max = -1)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return max < 0 ? f.readAll() : f.read(max);
}

enum class Link { QxSerial, QxUdp, HttpTcp, HttpSerial };
enum class Job { Flash, Backup, Erase };
enum class Image { Normal, Empty, Oversized, Fifo, DevZero };

const char* LinkName(Link l)
{
    switch (l) {
    case Link::QxSerial: return "qxtest/serial";
    case Link::QxUdp: return "qxtest/udp";
    case Link::HttpTcp: return "http/tcp";
    default: return "http/serial";
    }
}
const char* JobName(Job j)
{
    return j == Job::Flash ? "flash" : j == Job::Backup ? "backup" : "erase";
}
const char* ImageName(Image i)
{
    switch (i) {
    case Image::Normal: return "image";
    case Image::Empty: return "empty image";
    case Image::Oversized: return "oversized image";
    case Image::Fifo: return "FIFO";
    default: return "/dev/zero";
    }
}

struct Plan {
    std::uint32_t seed = 0;
    Link link = Link::QxSerial;
    Job job = Job::Flash;
    Image image = Image::Normal;
    qint64 imageSize = 0;
    QStringList simArgs;
    int junkWaitMs = 0;    // the box idles (and queues junk) this long before the job
    int powerCycleAt = -1; // ms into the job
    int portCloseAt = -1;
    int abortAt = -1;
    bool qx() const { return link == Link::QxSerial || link == Link::QxUdp; }
    bool network() const { return link == Link::QxUdp || link == Link::HttpTcp; }
    QString describe() const
    {
        QString s = QStringLiteral("%1 %2 (%3").arg(JobName(job), LinkName(link), ImageName(image));
        if (job == Job::Flash && image == Image::Normal)
            s += QStringLiteral(" of %1 bytes").arg(imageSize);
        s += u')';
        if (!simArgs.isEmpty())
            s += u' ' + simArgs.join(u' ');
        if (junkWaitMs > 0)
            s += QStringLiteral(" idle=%1ms").arg(junkWaitMs);
        if (powerCycleAt >= 0)
            s += QStringLiteral(" power-cycle@%1ms").arg(powerCycleAt);
        if (portCloseAt >= 0)
            s += QStringLiteral(" port-close@%1ms").arg(portCloseAt);
        if (abortAt >= 0)
            s += QStringLiteral(" abort@%1ms").arg(abortAt);
        return s;
    }
};

class Dice {
public:
    explicit Dice(std::uint32_t seed) : rng_(seed) {}
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return between(0, 99) < percent; }
    template <typename T> const T& pick(std::initializer_list<T> list) { return list.begin()[between(0, int(list.size()) - 1)]; }
    QString rate(int maxPercent) { return QStringLiteral("%1%").arg(between(1, maxPercent)); }

private:
    std::mt19937 rng_;
};

Plan MakePlan(std::uint32_t seed, bool networkOk)
{
    Dice d(seed);
    Plan p;
    p.seed = seed;
    const int l = d.between(0, 3);
    p.link = l == 0 ? Link::QxSerial : l == 1 ? Link::QxUdp : l == 2 ? Link::HttpTcp : Link::HttpSerial;
    if (!networkOk && p.link == Link::QxUdp)
        p.link = Link::QxSerial;
    if (!networkOk && p.link == Link::HttpTcp)
        p.link = Link::HttpSerial;
    if (p.qx()) {
        const int j = d.between(0, 5);
        p.job = j < 3 ? Job::Flash : j < 5 ? Job::Backup : Job::Erase;
    }
    // The image.
    if (p.job == Job::Flash) {
        const int i = d.between(0, 11);
        p.image = i < 8 ? Image::Normal : i == 8 ? Image::Empty : i == 9 ? Image::Oversized : i == 10 ? Image::Fifo : Image::DevZero;
        p.imageSize = d.between(1, 96) * 4096 + d.between(0, 4095);
    }
    // The box's faults: none, one or two.
    const int faults = d.pick({0, 1, 1, 2});
    QStringList& a = p.simArgs;
    for (int k = 0; k < faults; ++k) {
        if (p.qx()) {
            switch (d.between(0, 13)) {
            case 0: a << (p.link == Link::QxUdp ? "--udp-loss" : "--serial-loss") << d.rate(10); break;
            case 1: a << (p.link == Link::QxUdp ? "--udp-corrupt" : "--serial-corrupt") << d.rate(10); break;
            case 2: a << "--stale-junk"; break;
            case 3: a << "--wrong-flash-crc"; break;
            case 4: a << "--wrong-mem-crc"; break;
            case 5: a << "--fail-erase"; break;
            case 6: a << "--fail-copy"; break;
            case 7: a << "--download-short"; break;
            case 8: a << "--download-hostile" << d.pick<QString>({"out-of-range", "overlap", "more", "endless", "short-packet"}); break;
            case 9: a << "--progress-values" << d.pick<QString>({"negative", "past-max", "garbage"}); break;
            case 10: a << "--power-cycle-after-requests" << QString::number(d.between(1, 40)); break;
            case 11: a << "--detach-after" << QString::number(d.between(2, 40)); break;
            case 12: a << "--stale-junk"; break;
            default: a << (p.link == Link::QxUdp ? "--serial-loss" : "--udp-loss") << d.rate(30); break;
            }
        } else {
            switch (d.between(0, 13)) {
            case 0: a << "--http-no-ok"; break;
            case 1: a << "--http-error-line"; break;
            case 2: a << "--http-close-early"; break;
            case 3: a << "--http-never-read"; break;
            case 4: a << "--http-endless-header"; break;
            case 5: a << "--http-endless-line"; break;
            case 6: a << "--http-no-report"; break;
            case 7: a << "--http-stay-open"; break;
            case 8: a << "--http-split-answer"; break;
            case 9: a << "--progress-values" << d.pick<QString>({"negative", "past-max", "garbage"}); break;
            case 10: a << "--power-cycle-after-bytes" << QString::number(d.between(1, 400000)); break;
            case 11: a << "--http-loop-line" << d.pick<QString>({"split", "with-last"}); break;
            case 12: a << "--http-extra-line" << "--- 009 progress: -0001 / 00000010"; break;
            default: a << "--http-report-delay" << QString::number(d.between(0, 500)); break;
            }
        }
    }
    // A weak flash cell: every step answers success and only the
    // verification can tell (one flash of the older models in four).
    if (p.qx() && p.job == Job::Flash && d.chance(25))
        a << "--corrupt-copy";
    if (d.chance(40))
        p.junkWaitMs = d.between(100, 1500);
    // Moments in the job (most jobs take well under two seconds).
    if (d.chance(12))
        p.powerCycleAt = d.between(0, d.pick({300, 1500, 4000}));
    if (d.chance(8))
        p.portCloseAt = d.between(0, d.pick({300, 1500, 4000}));
    if (d.chance(12))
        p.abortAt = d.between(0, d.pick({300, 1500, 4000}));
    return p;
}

constexpr int GiveUpMs = 40000;

class Soak {
public:
    std::map<QString, int> outcomes;
    QStringList violations;
    int cycles = 0;
    int fdBaseline = -1;
    long rssBaseline = 0;
    std::atomic<std::int64_t> cycleStartMs{0};
    std::atomic<std::uint32_t> currentSeed{0};

    void violation(const Plan& p, const QString& what) { violation(p.seed, what, p.describe()); }
    void violation(std::uint32_t seed, const QString& what, const QString& cycle)
    {
        const QString line = QStringLiteral("VIOLATION seed=%1: %2 [%3]").arg(seed).arg(what, cycle);
        violations << line;
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    }

    bool runCycle(const Plan& p, bool networkOk);

    void runMonkeyCycle(std::uint32_t seed, bool networkOk)
    {
        const QString what = DescribeMonkeyCycle(seed, networkOk);
        std::printf("cycle %u: %s\n", seed, qPrintable(what));
        std::fflush(stdout);
        {
            QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
            s.clear();
        }
        const MonkeyReport r = RunMonkeyCycle(seed, networkOk);
        for (const auto& [kind, n] : r.outcomes)
            outcomes[kind] += n;
        ++outcomes[r.violations.isEmpty() ? QStringLiteral("monkey cycles: clean") : QStringLiteral("monkey cycles: violated")];
        for (const QString& v : r.violations)
            violation(seed, v, what);
    }
};

const char* OutcomeName(JobOutcome o)
{
    switch (o) {
    case JobOutcome::Succeeded: return "succeeded";
    case JobOutcome::Failed: return "failed";
    case JobOutcome::Aborted: return "aborted";
    default: return "cancelled";
    }
}

// Writes the cycle's image; its bytes (empty for a FIFO and /dev/zero).
QString MakeImage(const Plan& p, const QTemporaryDir& dir, qint64 osSize, QByteArray* bytes)
{
    const QString path = dir.filePath(QStringLiteral("image.bin"));
    switch (p.image) {
    case Image::Fifo:
        ::mkfifo(QFile::encodeName(path).constData(), 0600);
        return path;
    case Image::DevZero:
        return QStringLiteral("/dev/zero");
    case Image::Empty:
        break;
    case Image::Oversized: {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.resize(osSize + 1); // sparse
        return path;
    }
    case Image::Normal: {
        bytes->resize(p.imageSize);
        std::uint32_t x = p.seed * 2654435761u + 1;
        for (qint64 i = 0; i < p.imageSize; ++i) {
            x = x * 1664525u + 1013904223u;
            (*bytes)[i] = char(x >> 24);
        }
        // A JFFS2 start at an erase block, now and then.
        if (p.qx() && p.imageSize > 0x20000 && (p.seed & 1))
            (*bytes)[0x20000] = char(0x19), (*bytes)[0x20001] = char(0x85);
        break;
    }
    }
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(*bytes);
    return path;
}

bool Soak::runCycle(const Plan& p, bool networkOk)
{
    std::printf("cycle %u: %s\n", p.seed, qPrintable(p.describe()));
    std::fflush(stdout);
    {
        QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
        s.clear();
    }
    QTemporaryDir dir;
    std::unique_ptr<NetnsPair> pair;
    QStringList args = p.simArgs;
    QString netns;
    if (p.network()) {
        pair = std::make_unique<NetnsPair>();
        if (!pair->ok()) {
            violation(p, QStringLiteral("network namespaces failed: ") + pair->error());
            return false;
        }
        netns = pair->boxNamespace();
        args << QStringLiteral("--net-if") << pair->boxDevice();
    }
    const QString model = p.qx() ? QStringLiteral("QX110") : QStringLiteral("QX230");
    args << QStringLiteral("--quiet") << QStringLiteral("--seed") << QString::number(p.seed);
    if (!p.qx())
        args << QStringLiteral("--http-flash-ms") << QStringLiteral("60") << QStringLiteral("--endless-rate")
             << QStringLiteral("65536");
    BoxSimProcess sim(BoxSimOptions{model, args, netns, 100});
    QString error;
    if (!sim.start(&error)) {
        violation(p, QStringLiteral("the simulator did not start: ") + error);
        return false;
    }

    RecorderSurfaces rec;
    TForm1Options o;
    o.extraPorts = {sim.ptyPath()};
    o.loaderAnswerHintMs = 30000;
    o.ping = [](const QString& address, int ms) { return PingAddress(address, ms); };
    auto form = std::make_unique<TForm1>(rec, o);
    TForm1& f = *form;
    rec.statusSource = &f.Lb_Status.caption;
    f.FormCreate();
    if (p.network()) {
        f.CB_UseNet.checked = true;
        f.PcIP.text = pair->options().toolIp;
        f.BoxIP.text = pair->options().boxIp;
    } else {
        f.BoxIP.text = QStringLiteral("192.168.0.20");
    }
    const auto press = [&f] { f.Invoke([&f] { f.Bt_StartStopClick(); }); };

    // Connect and wait for the box.
    press();
    const QString ready = p.qx() ? QStringLiteral("Box attached and ready")
                          : p.network() ? QStringLiteral("Box is in networked HTTP mode")
                                        : QStringLiteral("Box is in serial HTTP mode");
    if (!Pump([&] { return f.Lb_Status.caption == ready && f.Bt_Flash.enabled; }, 60000)) {
        ++outcomes[QStringLiteral("%1: box never ready").arg(LinkName(p.link))];
        std::printf("  box never ready: %s\n", qPrintable(f.Lb_Status.caption));
    } else {
        if (p.junkWaitMs > 0)
            PumpFor(p.junkWaitMs);
        QByteArray image;
        const QString imagePath = MakeImage(p, dir, f.session().boxInfo().QX_FLASHOSSIZE, &image);
        const QString backupPath = dir.filePath(QStringLiteral("backup.bin"));
        const std::uint32_t generation = f.session().connectionGeneration();
        bool powerCycled = false;
        // The moments, counted from the job's start.
        if (p.powerCycleAt >= 0)
            QTimer::singleShot(p.powerCycleAt, &f, [&] {
                if (f.jobRunning()) {
                    powerCycled = true;
                    sim.powerCycle();
                }
            });
        if (p.portCloseAt >= 0)
            QTimer::singleShot(p.portCloseAt, &f, [&] {
                if (f.jobRunning())
                    f.session().comPort().Close();
            });
        if (p.abortAt >= 0)
            QTimer::singleShot(p.abortAt, &f, [&] {
                if (f.jobRunning() && f.connected())
                    press();
            });
        // A box that goes on without end (an endless line, a report that
        // never comes) keeps the job waiting, as it should; the user gives
        // up after a while.
        bool gaveUp = false;
        QTimer::singleShot(GiveUpMs, &f, [&] {
            if (f.jobRunning() && f.connected()) {
                gaveUp = true;
                press();
            }
        });
        rec.finishedJobs.clear();
        QElapsedTimer jobTime;
        jobTime.start();
        const qint64 flashEventsBefore = sim.eventCount(QStringLiteral("flashed"));
        (void)flashEventsBefore;
        switch (p.job) {
        case Job::Flash:
            rec.fileAnswers.push_back(imagePath);
            f.Invoke([&f] { f.Bt_FlashClick(); });
            break;
        case Job::Backup:
            rec.fileAnswers.push_back(backupPath);
            f.Invoke([&f] { f.Bt_BackupClick(); });
            break;
        case Job::Erase:
            f.Invoke([&f] { f.Bt_FlashEraseClick(); });
            break;
        }
        if (f.jobRunning())
            violation(p, QStringLiteral("the job is still running after its handler returned"));
        QString kind = QStringLiteral("%1 %2: ").arg(JobName(p.job), LinkName(p.link));
        if (rec.finishedJobs.empty()) {
            kind += QStringLiteral("no job");
        } else {
            const RecordedJob& j = rec.finishedJobs.back();
            kind += QString::fromLatin1(OutcomeName(j.outcome));
            if (j.outcome == JobOutcome::Succeeded) {
                // An HTTP box keeps the image once it has committed it.
                if (!p.qx())
                    sim.waitForEvent(QStringLiteral("flash-written"), 5000);
                const qint64 osSize = f.session().boxInfo().QX_FLASHOSSIZE;
                const QByteArray flash = ReadFile(sim.flashFile());
                if (p.job == Job::Flash) {
                    if (p.image == Image::Fifo || p.image == Image::DevZero || p.image == Image::Oversized)
                        violation(p, QStringLiteral("a flash of a %1 was reported successful").arg(ImageName(p.image)));
                    else if (p.qx() ? flash.left(image.size()) != image : flash != image)
                        violation(p, QStringLiteral("flash reported successful, but the box's flash does not hold the image"));
                } else if (p.job == Job::Backup) {
                    if (ReadFile(backupPath) != flash.left(osSize))
                        violation(p, QStringLiteral("backup reported successful, but the file differs from the box's flash"));
                } else {
                    if (flash.left(osSize) != QByteArray(osSize, char(0xFF)))
                        violation(p, QStringLiteral("erase reported successful, but the firmware area is not erased"));
                }
            }
        }
        (void)generation;
        (void)powerCycled;
        if (gaveUp)
            kind += QStringLiteral(" (the user gave up)");
        ++outcomes[kind];
        std::printf("  %s (after %lld ms)\n", qPrintable(kind), (long long)jobTime.elapsed());
    }

    // Still usable: Disconnect, Connect again, and the box's banner is
    // recognised after it restarts.
    if (f.connected())
        press();
    if (f.connected() || f.jobRunning())
        violation(p, QStringLiteral("Disconnect did not end the connection"));
    if (!sim.running()) {
        violation(p, QStringLiteral("the simulated box ended: ") + sim.stderrLog().right(300));
        return false;
    }
    const int boxLines = rec.memo.count(QStringLiteral("box type:"));
    press();
    if (!f.connected()) {
        violation(p, QStringLiteral("the tool cannot connect again"));
    } else {
        sim.powerCycle();
        if (!Pump([&] { return rec.memo.count(QStringLiteral("box type:")) > boxLines || f.session().console().state() > ssWaitBanner; }, 20000))
            violation(p, QStringLiteral("after the cycle the tool does not recognise the box again"));
        press();
    }
    form.reset();
    sim.stop();
    pair.reset();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir settings(QDir::tempPath() + QStringLiteral("/zt-soak-XXXXXX"));
    setenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()).constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv); // the monkey cycles drive the real window
    int cycles = 3;
    std::uint32_t seed = 1, step = 1;
    const QStringList a = app.arguments();
    for (int i = 1; i + 1 < a.size(); ++i) {
        if (a[i] == QLatin1String("--cycles"))
            cycles = a[++i].toInt();
        else if (a[i] == QLatin1String("--seed"))
            seed = a[++i].toUInt();
        else if (a[i] == QLatin1String("--seed-step"))
            step = std::max(1u, a[++i].toUInt());
    }
    const bool onlyMonkey = a.contains(QLatin1String("--monkey-only"));
    bool monkeyWarm = false;
    const bool networkOk = ::geteuid() == 0;
    if (!networkOk)
        std::printf("not root: no network namespaces, serial links only\n");

    Soak soak;
    // A cycle that does not end is a hang: say so with its seed and stop.
    std::thread([&soak] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            const std::int64_t start = soak.cycleStartMs.load();
            const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch()).count();
            if (start > 0 && now - start > 300000) {
                std::printf("VIOLATION seed=%u: the cycle has not ended after 300 s (the tool hangs)\n",
                            soak.currentSeed.load());
                std::fflush(stdout);
                std::_Exit(3);
            }
        }
    }).detach();

    for (int i = 0; i < cycles; ++i) {
        const std::uint32_t s = seed + std::uint32_t(i) * step;
        const bool monkey = IsMonkeySeed(s);
        if (onlyMonkey && !monkey)
            continue;
        const Plan plan = MakePlan(s, networkOk);
        soak.currentSeed = s;
        soak.cycleStartMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch()).count();
        if (monkey)
            soak.runMonkeyCycle(s, networkOk);
        else
            soak.runCycle(plan, networkOk);
        soak.cycleStartMs = 0;
        ++soak.cycles;
        QCoreApplication::processEvents();
        // Qt's pooled threads (up to one per core, each with an event
        // descriptor) stay a while after their work: let them go first, so
        // that the count is the tool's.
        QThreadPool::globalInstance()->waitForDone(5000);
        const int fds = OpenFds();
        const long rss = RssKb();
        std::printf("  fds %d, rss %ld kB\n", fds, rss);
        const QString what = monkey ? DescribeMonkeyCycle(s, networkOk) : plan.describe();
        // The first two cycles warm up (Qt's own descriptors and caches), and
        // so does the first monkey cycle (the widgets' and file dialogs').
        if (soak.cycles == 2) {
            soak.fdBaseline = fds;
            soak.rssBaseline = rss;
        } else if (soak.cycles > 2 && monkey && !monkeyWarm) {
            soak.fdBaseline = std::max(soak.fdBaseline, fds);
            soak.rssBaseline = std::max(soak.rssBaseline, rss);
        } else if (soak.cycles > 2) {
            if (fds > soak.fdBaseline + 2)
                soak.violation(s, QStringLiteral("open descriptors grew from %1 to %2 (%3)").arg(soak.fdBaseline).arg(fds).arg(FdTargets()),
                               what);
            if (rss > soak.rssBaseline + 256 * 1024)
                soak.violation(s, QStringLiteral("memory grew from %1 kB to %2 kB").arg(soak.rssBaseline).arg(rss), what);
            soak.fdBaseline = std::max(soak.fdBaseline, fds);
        }
        monkeyWarm = monkeyWarm || monkey;
    }
    for (const auto& [kind, n] : soak.outcomes)
        std::printf("outcome %s: %d\n", qPrintable(kind), n);
    std::printf("cycles run: %d, violations: %d\n", soak.cycles, int(soak.violations.size()));
    std::fflush(stdout);
    return soak.violations.isEmpty() ? 0 : 1;
}
