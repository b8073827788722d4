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
#include "NetnsBridge.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsBridge;

namespace {

constexpr qint64 FirmwareArea = 0x7C0000;
constexpr int RunBoundMs = 900000;
const char* const UploadStep = "Uploading file to box...";
const char* const AfterUploadStep = "calculating CRC32 on STB...";

double WallMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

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
        // No erase block starts with the JFFS2 magic.
        if (static_cast<unsigned char>(block[0]) == 0x19)
            block[0] = 0x11;
        if (f.write(block.constData(), std::min<qint64>(block.size(), size - at)) < 0)
            return QString();
    }
    return path;
}

struct Line {
    double ms; // since the program started
    QString text;
};

// zentaro-cli run to its end: its standard output line by line with the
// time each line arrived, its standard error in a file, its exit status
// and its peak resident set.  Events are pumped meanwhile, so that the
// simulators' event lines keep being read.
struct CliRun {
    bool started = false;
    bool ended = false;
    int status = -1;
    long peakKib = -1;
    double wallMs = 0;
    std::vector<Line> lines;
    QString stderrFile;
};

CliRun RunCli(const QStringList& args, const QString& stderrFile)
{
    CliRun run;
    run.stderrFile = stderrFile;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    const QByteArray errPath = QFile::encodeName(stderrFile);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<QByteArray> argBytes{QByteArray(ZT_CLI_PATH)};
    for (const QString& a : args)
        argBytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const double t0 = WallMs();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    run.started = true;

    QByteArray partial;
    const auto take = [&](double at) {
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            partial.append(buffer, int(n));
            int end;
            while ((end = int(partial.indexOf('\n'))) >= 0) {
                run.lines.push_back(Line{at, QString::fromUtf8(partial.left(end))});
                partial.remove(0, end + 1);
            }
        }
        return n;
    };
    bool open = true;
    rusage usage{};
    int waitStatus = 0;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (open && ::poll(&p, 1, 2) > 0) {
            const ssize_t n = take(WallMs() - t0);
            open = n > 0 || (n < 0 && errno == EINTR);
        } else if (!open) {
            QThread::usleep(1000);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (::wait4(pid, &waitStatus, WNOHANG, &usage) == pid) {
            run.ended = true;
            run.wallMs = WallMs() - t0;
            // What it wrote last is in the pipe already.
            ::fcntl(out[0], F_SETFL, O_NONBLOCK);
            for (ssize_t n = 1; open && (n > 0 || (n < 0 && errno == EINTR));)
                n = take(run.wallMs);
            break;
        }
        if (WallMs() - t0 > RunBoundMs) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &waitStatus, 0, &usage);
            run.wallMs = WallMs() - t0;
            ::close(out[0]);
            return run;
        }
    }
    if (!partial.isEmpty())
        run.lines.push_back(Line{run.wallMs, QString::fromUtf8(partial)});
    ::close(out[0]);
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    run.peakKib = usage.ru_maxrss; // KiB on Linux
    return run;
}

// One box's phases, from the run's lines: its own lines carry "[port] "
// when several boxes run, none when one does.
struct Phases {
    double uploadStart = -1, uploadEnd = -1, result = -1;
    QString resultLine;
};

Phases PhasesOf(const CliRun& run, const QString& prefix)
{
    Phases p;
    for (const Line& line : run.lines) {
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

void ShowFailure(const char* what, const CliRun& run)
{
    std::printf("%s failed: status %d%s\n", what, run.status, run.ended ? "" : " (did not end)");
    const size_t from = run.lines.size() > 12 ? run.lines.size() - 12 : 0;
    for (size_t i = from; i < run.lines.size(); ++i)
        std::printf("  | %s\n", qPrintable(run.lines[i].text));
    QFile err(run.stderrFile);
    if (err.open(QIODevice::ReadOnly)) {
        const QStringList lines = QString::fromLocal8Bit(err.readAll()).split(u'\n', Qt::SkipEmptyParts);
        for (int i = std::max(0, int(lines.size()) - 8); i < lines.size(); ++i)
            std::printf("  ! %s\n", qPrintable(lines[i]));
    }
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
    if (!bridge.ok()) {
        if (bridge.unavailable()) {
            std::printf("skipped: the boxes need network namespaces of their own (root only): %s\n",
                        qPrintable(bridge.error()));
            return 0;
        }
        std::printf("failed: the bridge: %s\n", qPrintable(bridge.error()));
        return 1;
    }
    QTemporaryDir dir;
    const QString imagePath = MakeImage(dir, size);
    QFile imageFile(imagePath);
    if (imagePath.isEmpty() || !imageFile.open(QIODevice::ReadOnly)) {
        std::printf("failed: cannot write the image\n");
        return 1;
    }
    const QByteArray image = imageFile.readAll();

    // One box alone.
    CliRun one;
    Phases onePhases;
    {
        Sims sims;
        if (!sims.start(bridge, 1))
            return 1;
        one = RunCli(sims.args(bridge, imagePath), dir.filePath(QStringLiteral("one.err")));
        if (one.status != 0 || !sims.holds(0, image)) {
            ShowFailure("one box:", one);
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
    const CliRun all = RunCli(sims.args(bridge, imagePath), dir.filePath(QStringLiteral("all.err")));
    bool flashed = all.status == 0;
    for (int i = 0; i < count; ++i) {
        if (!sims.holds(i, image)) {
            std::printf("box %d on %s does not hold the image\n", i + 1, qPrintable(sims[i].ptyPath()));
            flashed = false;
        }
    }
    if (!flashed) {
        ShowFailure("all boxes:", all);
        return 1;
    }
    double firstStart = -1, lastEnd = -1;
    for (int i = 0; i < count; ++i) {
        const QString port = sims[i].ptyPath();
        const Phases p = PhasesOf(all, u'[' + port + QStringLiteral("] "));
        if (p.uploadStart < 0 || p.uploadEnd < 0 || p.result < 0) {
            std::printf("box %d on %s: its step lines are missing\n", i + 1, qPrintable(port));
            ShowFailure("all boxes:", all);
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
