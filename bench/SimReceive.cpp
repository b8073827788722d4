// How fast the simulated box takes what the tool sends and gives what it
// asks for, and what that costs the simulator: a large HTTP image over TCP
// into a QX320 that only checksums it (memory must stay flat), and a backup
// of the whole NOR firmware area over the serial line and over UDP.
//
//   bench_sim_receive [MiB]      (HTTP image size, 1024 by default)
#include "BoxSimProcess.h"
#include "NetnsPair.h"
#include "SimClient.h"
#include "TcpClient.h"
#include "common/BoxConstants.h"
#include "loader/Crc32.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace simtest;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;
using zt::test::NetnsPair;

namespace {

using namespace std::string_literals;

// A "Vm..." line of /proc/PID/status in KiB.
long StatusKiB(qint64 pid, const char* key)
{
    // The key includes its colon. From "VmRSS:   1234 kB" the rest is trimmed to "1234 kB" and its
    // first word gives 1234. The result is -1 when the file cannot be read or has no such line.
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(std::strlen(key))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// User and system CPU seconds of the process.
double CpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The process name stands in parentheses and may itself hold spaces or parentheses, so
    // splitting starts two characters after the last ')'. Index 0 is then the state, and 11 and 12
    // are the user and system ticks: 250 + 50 ticks at 100 per second make 3 s.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

void OctetsOf(const QString& ip, std::uint8_t out[4])
{
    in_addr a{};
    inet_pton(AF_INET, ip.toLatin1().constData(), &a);
    std::memcpy(out, &a.s_addr, 4);
}

// Boots the box over its serial line, then sends the image over TCP and times it up to the success
// line. Returns true when the namespaces are unavailable, false when a step fails or the success
// line does not come.
bool HttpOverTcp(int mebibytes)
{
    NetnsPair pair;
    if (!pair.ok()) {
        std::printf("http/tcp      skipped: %s\n", qPrintable(pair.error()));
        return true;
    }
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX320"),
                                    {QStringLiteral("--quiet"), QStringLiteral("--http-keep"),
                                     QStringLiteral("checksum"), QStringLiteral("--net-if"), pair.boxDevice()},
                                    pair.boxNamespace(), 50});
    QString error;
    std::string why;
    PtyClient pty;
    // The steps depend on each other, and || stops at the first that fails. The s suffix keeps the
    // zero byte inside the boot string; as a plain C string it would end after "Sylvaran Q".
    if (!sim.start(&error) || !pty.open(sim.ptyPath()) ||
        !BootAndUpload(pty, "Sylvaran Q\0X320\r"s, PrepareLoader(QStringLiteral("QX320"), pair.options().boxIp), &why) ||
        !pty.waitFor("2ND STAGE", 20000)) {
        std::printf("http/tcp      failed: no second stage (%s%s)\n", qPrintable(error), why.c_str());
        return false;
    }
    pty.write("T");
    TcpClient tcp;
    // Connecting waits for both the serial message and the listening event, since a connection
    // tried before the box listens would be refused.
    if (!pty.waitFor("entering serial loop...", 5000) || !sim.waitForEvent(QStringLiteral("http-listening"), 5000) ||
        !tcp.connect(pair.options().toolIp, pair.options().boxIp, &why)) {
        std::printf("http/tcp      failed: no connection (%s)\n", why.c_str());
        return false;
    }

    // One 1 MiB block is sent again and again, so the sender's memory does not grow with the image
    // size.
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + (i >> 12));
    // The header carries the CRC ahead of the body, so it is computed over all repetitions first,
    // outside the timed span. The running value passes through 32 pieces of 32768 bytes per block
    // and is inverted once at the end.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < mebibytes; ++i)
        for (std::size_t at = 0; at < block.size(); at += 32768)
            crc = zt::CalcCrc32Msb(crc, block.data() + at, 32768);
    crc = ~crc;

    const qint64 pid = sim.processId();
    // The cast comes before the shift: 2048 MiB is 2^31 bytes, which a 32-bit int cannot hold.
    tcp.send(PutHeader(std::size_t(mebibytes) << 20, crc));
    if (!tcp.readUntil("\r\n\r\n", 5000)) {
        std::printf("http/tcp      failed: no answer to the header\n");
        return false;
    }
    const long rssBefore = StatusKiB(pid, "VmRSS:");
    long rssMax = rssBefore;
    const double cpu0 = CpuSeconds(pid);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < mebibytes; ++i) {
        if (!tcp.send(block)) {
            std::printf("http/tcp      failed: the box stopped taking the body at %d MiB\n", i);
            return false;
        }
        // Sampled once per 32 MiB, which makes 32 samples for 1024 MiB. A peak between samples
        // still shows in VmHWM, the kernel's own high-water mark, which also covers the boot.
        if (i % 32 == 0)
            rssMax = std::max(rssMax, StatusKiB(pid, "VmRSS:"));
    }
    // The clock runs until the box reports success, because send returning does not mean that the
    // box has taken the bytes.
    const bool done = tcp.readUntil("*** 999", 60000);
    const double seconds = timer.elapsed() / 1000.0;
    const double cpu = CpuSeconds(pid) - cpu0;
    std::printf("http/tcp      %d MiB into QX320 (checksum only) in %.2f s: %.1f MiB/s; simulator CPU %.2f s (%.0f %%);"
                " its RSS %ld KiB before, at most %ld KiB during, peak %ld KiB%s\n",
                mebibytes, seconds, mebibytes / seconds, cpu, 100.0 * cpu / seconds, rssBefore, rssMax,
                StatusKiB(pid, "VmHWM:"), done ? "" : "  FAILED: no success line");
    return done;
}

// Both variants boot and attach over the serial line; the network one switches to UDP only for the
// download. Unavailable namespaces count as a skip and return true.
bool Backup(bool network)
{
    const char* name = network ? "backup/udp" : "backup/serial";
    std::unique_ptr<NetnsPair> pair;
    QStringList args{QStringLiteral("--quiet")};
    QString netns;
    if (network) {
        pair = std::make_unique<NetnsPair>();
        if (!pair->ok()) {
            std::printf("%-13s skipped: %s\n", name, qPrintable(pair->error()));
            return true;
        }
        netns = pair->boxNamespace();
        args << QStringLiteral("--net-if") << pair->boxDevice();
    }
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"), args, netns, 50});
    QString error;
    std::string why;
    PtyClient pty;
    if (!sim.start(&error) || !pty.open(sim.ptyPath()) ||
        !BootAndUpload(pty, "Sylvaran Q\0X110\r"s, PrepareLoader(QStringLiteral("QX110"), QString()), &why)) {
        std::printf("%-13s failed: %s%s\n", name, qPrintable(error), why.c_str());
        return false;
    }
    SerialLink serial(pty);
    QxClient qx(serial);
    std::uint8_t mac[6] = {0x02, 0x5A, 0x7E, 0, 0, 0xFF}, boxIp[4] = {192, 168, 0, 20}, pcIp[4] = {0, 0, 0, 0};
    if (network) {
        OctetsOf(pair->options().boxIp, boxIp);
        OctetsOf(pair->options().toolIp, pcIp);
    }
    UdpLink udp;
    // The order matters: the box's discover packet comes first, then the attach, still over
    // serial, must be answered with 0, and only then is the UDP socket opened.
    if (!qx.waitForPacket(zt::OP_DISCOVER, 10000) || qx.request(QxClient::Attach(mac, boxIp, pcIp)) != 0 ||
        (network && !udp.open(pair->options().boxIp, &error))) {
        std::printf("%-13s failed: no attach %s\n", name, qPrintable(error));
        return false;
    }
    if (network)
        qx.setLink(udp);
    const std::uint32_t area = 0x7C0000;
    const qint64 pid = sim.processId();
    const double cpu0 = CpuSeconds(pid);
    QElapsedTimer timer;
    timer.start();
    // A single request spans the whole transfer, and its final answer must equal the byte count. A
    // missing answer compares unequal and is reported as FAILED.
    const auto answer = qx.request(QxClient::Op(zt::OP_DOWNLOAD, 1, {0x7F800000, area}), 120000);
    const double seconds = timer.elapsed() / 1000.0;
    const double cpu = CpuSeconds(pid) - cpu0;
    // The area is 0x7C0000 / 1024 = 7936 blocks, so a run of 7.936 s would print 1000 KiB/s and
    // 1000 us per block.
    std::printf("%-13s 0x7C0000 bytes in %.2f s: %.0f KiB/s, %.0f us per 1024-byte block; simulator CPU %.2f s"
                " (%.0f %%)%s\n",
                name, seconds, area / 1024.0 / seconds, seconds * 1e6 / (area / 1024.0), cpu, 100.0 * cpu / seconds,
                answer == std::int32_t(area) ? "" : "  FAILED");
    return answer == std::int32_t(area);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Zero, negative or non-numeric arguments end up as 1 MiB, so the rates are never computed for
    // an empty image.
    const int mebibytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
    bool ok = HttpOverTcp(mebibytes);
    ok = Backup(false) && ok;
    ok = Backup(true) && ok;
    return ok ? 0 : 1;
}
