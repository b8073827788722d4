#include "FuzzSupport.h"

#include "common/DebugLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zt::fuzz {

std::uint8_t Input::byte()
{
    // An exhausted input reads as zero, so a multi-byte value cut short is padded: with only 0xAB
    // left, u16() gives 0xAB00.
    if (n_ == 0)
        return 0;
    --n_;
    return *p_++;
}

std::uint16_t Input::u16()
{
    // The high byte is read in its own statement, because the operands of | have no fixed
    // evaluation order.
    const std::uint16_t hi = byte();
    return std::uint16_t(hi << 8 | byte());
}

std::uint32_t Input::u32()
{
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
}

Bytes Input::take(std::size_t n)
{
    n = std::min(n, n_);
    Bytes out(p_, p_ + n);
    p_ += n;
    n_ -= n;
    return out;
}

void Input::takeInto(Bytes& out, std::size_t n)
{
    n = std::min(n, n_);
    out.insert(out.end(), p_, p_ + n);
    p_ += n;
    n_ -= n;
}

QByteArray Input::takeText(std::size_t n)
{
    n = std::min(n, n_);
    QByteArray out(reinterpret_cast<const char*>(p_), qsizetype(n));
    p_ += n;
    n_ -= n;
    return out;
}

void Init(int* argc, char*** argv)
{
    static QTemporaryDir* settings = nullptr;
    if (settings)
        return;
    settings = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/zt-fuzz-XXXXXX"));
    setenv("XDG_CONFIG_HOME", QFile::encodeName(settings->path()).constData(), 1);
    // The job targets keep no records: a record is no input from the box,
    // and writing one per job costs more than the job itself here (the
    // records target reads hostile record files of its own).
    QDir(settings->path()).mkpath(QStringLiteral("Quastel"));
    QFile conf(settings->path() + QStringLiteral("/Quastel/Zentaro.conf"));
    if (conf.open(QIODevice::WriteOnly))
        conf.write("[General]\nRecords=none\n");
    // The records every job keeps (a transaction and a flush to the disk
    // each) go to a memory file system.
    const QString memory = QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    static QTemporaryDir* data = new QTemporaryDir(memory + QStringLiteral("/zt-fuzz-data-XXXXXX"));
    setenv("XDG_DATA_HOME", QFile::encodeName(data->path()).constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The zone named once: without TZ the C library looks at the zone file
    // again for every time of day, and every log line of a job asks for one.
    setenv("TZ", ":/etc/localtime", 0);
    // Qt's own event dispatcher: an event pass costs less than through
    // GLib's, and the jobs run one in every wait slice.
    setenv("QT_NO_GLIB", "1", 0);
    static int fakeArgc = 1;
    static char name[] = "zt-fuzz";
    static char* fakeArgv[] = {name, nullptr};
    (void)argc;
    (void)argv;
    new QCoreApplication(fakeArgc, fakeArgv);
    if (std::getenv("ZT_FUZZ_LOG"))
        SetDebugLogSink([](const QString& text) { std::fprintf(stderr, "%s", qPrintable(text)); });
    else
        SetDebugLogSink([](const QString&) {});
}

void Note(const QString& text)
{
    static const bool verbose = std::getenv("ZT_FUZZ_LOG") != nullptr;
    if (verbose)
        std::fprintf(stderr, "[fuzz] %s\n", qPrintable(text));
}

void Violation(const char* what)
{
    std::fprintf(stderr, "INVARIANT VIOLATED: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

bool PrivateNetwork()
{
    static int state = -1;
    if (state >= 0)
        return state == 1;
    // Recorded before the attempt, so a failure is remembered and later calls don't unshare again.
    state = 0;
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &req) == 0) {
        req.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(s, SIOCSIFFLAGS, &req) == 0)
            state = 1;
    }
    ::close(s);
    return state == 1;
}

} // namespace zt::fuzz
