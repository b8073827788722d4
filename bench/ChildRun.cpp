#include "ChildRun.h"

#include "NetnsBridge.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zt::bench {

double MonotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

ChildRun RunChild(const QString& program, const QStringList& args, const QString& stderrFile, int boundMs,
                  const std::function<void(const ChildLine&, pid_t)>& onLine)
{
    ChildRun run;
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
    std::vector<QByteArray> argBytes{QFile::encodeName(program)};
    for (const QString& a : args)
        argBytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const double t0 = MonotonicMs();
    run.startMs = t0;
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
        char buffer[65536];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            partial.append(buffer, int(n));
            int end;
            while ((end = int(partial.indexOf('\n'))) >= 0) {
                run.lines.push_back(ChildLine{at, QString::fromUtf8(partial.left(end))});
                partial.remove(0, end + 1);
                if (onLine)
                    onLine(run.lines.back(), pid);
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
            const ssize_t n = take(MonotonicMs() - t0);
            open = n > 0 || (n < 0 && errno == EINTR);
        } else if (!open) {
            QThread::usleep(1000);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (::wait4(pid, &waitStatus, WNOHANG, &usage) == pid) {
            run.ended = true;
            run.wallMs = MonotonicMs() - t0;
            // What it wrote last is in the pipe already.
            ::fcntl(out[0], F_SETFL, O_NONBLOCK);
            for (ssize_t n = 1; open && (n > 0 || (n < 0 && errno == EINTR));)
                n = take(run.wallMs);
            break;
        }
        if (MonotonicMs() - t0 > boundMs) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &waitStatus, 0, &usage);
            run.wallMs = MonotonicMs() - t0;
            ::close(out[0]);
            return run;
        }
    }
    if (!partial.isEmpty())
        run.lines.push_back(ChildLine{run.wallMs, QString::fromUtf8(partial)});
    ::close(out[0]);
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    run.peakKib = usage.ru_maxrss; // KiB on Linux
    run.cpuUs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6
                + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return run;
}

double ProcessCpuUs(pid_t pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return -1;
    double ns = 0;
    for (const QString& t : threads) {
        QFile f(tasks + u'/' + t + QStringLiteral("/schedstat"));
        if (!f.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        ns += f.readAll().split(' ').value(0).toDouble();
    }
    return ns / 1000.0;
}

QString WriteBenchImage(const QString& folder, qint64 size)
{
    const QString path = folder + QStringLiteral("/image-%1.img").arg(size);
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

bool BridgeAndImageReady(const zt::test::NetnsBridge& bridge, const QString& folder, qint64 size, QString* imagePath,
                         QByteArray* image, int* exitStatus)
{
    if (!bridge.ok()) {
        if (bridge.unavailable()) {
            std::printf("skipped: the boxes need network namespaces of their own (root only): %s\n",
                        qPrintable(bridge.error()));
            *exitStatus = 0;
            return false;
        }
        std::printf("failed: the bridge: %s\n", qPrintable(bridge.error()));
        *exitStatus = 1;
        return false;
    }
    *imagePath = WriteBenchImage(folder, size);
    QFile imageFile(*imagePath);
    if (imagePath->isEmpty() || !imageFile.open(QIODevice::ReadOnly)) {
        std::printf("failed: cannot write the image\n");
        *exitStatus = 1;
        return false;
    }
    *image = imageFile.readAll();
    return true;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void ShowChildFailure(const char* what, const ChildRun& run)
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

} // namespace zt::bench
