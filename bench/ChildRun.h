// A program the benchmarks run as a child and time: its standard output
// line by line with the time each line arrived, its standard error in a
// file, its exit status and its peak resident set.  Qt events are pumped
// meanwhile, so that the simulators' event lines keep being read.
#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>
#include <vector>

namespace zt::test {
class NetnsBridge;
}

namespace zt::bench {

// Milliseconds of the monotonic clock.
double MonotonicMs();

struct ChildLine {
    double ms; // since the program started
    QString text;
};

struct ChildRun {
    bool started = false;
    bool ended = false;
    int status = -1;
    long peakKib = -1;
    double cpuUs = -1; // user and system time of all its threads (wait4)
    double wallMs = 0;
    double startMs = 0; // MonotonicMs() at the start
    std::vector<ChildLine> lines;
    QString stderrFile;
};

// Runs program with args to its end (killed after boundMs).  onLine, when
// set, sees each line as it arrives, with the child's process id.
ChildRun RunChild(const QString& program, const QStringList& args, const QString& stderrFile, int boundMs,
                  const std::function<void(const ChildLine&, pid_t)>& onLine = {});

// The processor time of a process's threads so far, in microseconds (the
// kernel's per-thread run time, /proc/PID/task/*/schedstat); -1 when it
// cannot be read.
double ProcessCpuUs(pid_t pid);

// Writes size bytes of the benchmarks' image pattern (no erase block begins
// with the JFFS2 magic); its path, empty on failure.
QString WriteBenchImage(const QString& folder, qint64 size);

// Whether the bridge is up and the image of size bytes written into folder
// (*imagePath, its bytes *image).  When not, it has said why and *exitStatus
// is what the program ends with: 0 when namespaces are out of reach
// (skipped), 1 on a failure.
bool BridgeAndImageReady(const zt::test::NetnsBridge& bridge, const QString& folder, qint64 size, QString* imagePath,
                         QByteArray* image, int* exitStatus);

// The median of some figures (0 for none).
double Median(std::vector<double> v);

// Prints the last lines of a child's output and error, after a failure.
void ShowChildFailure(const char* what, const ChildRun& run);

} // namespace zt::bench
