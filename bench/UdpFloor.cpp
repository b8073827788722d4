#include "UdpFloor.h"

#include "BenchHarness.h"
#include "FloorPackets.h"
#include "NetnsPair.h"
#include "SimBoxes.h"
#include "common/BoxConstants.h"
#include "common/SysCallCount.h"
#include "loader/Crc32.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <arpa/inet.h>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <ctime>
#include <unistd.h>
#include <thread>
#include <vector>

namespace zt::bench {

namespace {

constexpr int Block = 1024;
constexpr int MaxTransmissions = 7;

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

bool RunUdpFloor(zt::test::NetnsPair& pair, const QString& imagePath, std::int64_t bytes, FloorResult* result,
                 QString* error)
{
    QFile file(imagePath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the image");
        return false;
    }
    const QByteArray image = file.read(bytes);
    if (image.size() != bytes) {
        *error = QStringLiteral("the image is shorter than asked");
        return false;
    }

    // The box, booted and attached for the network over its serial line as
    // the tool attaches it.
    simtest::QxBox box;
    std::string why;
    if (!box.bootForNetwork(pair, {QStringLiteral("--quiet")}, &why)) {
        *error = QString::fromStdString(why);
        return false;
    }
    std::uint8_t boxIp[4];
    simtest::Octets(pair.options().boxIp, boxIp);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(QxUdpPort);
    sockaddr_in remote = local;
    std::memcpy(&remote.sin_addr.s_addr, boxIp, 4);
    const int on = 1;
    timeval oneSecond{1, 0};
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &oneSecond, sizeof oneSecond) != 0) {
        *error = QStringLiteral("UDP socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return false;
    }

    // The measured part: one sendto and one blocking recvfrom per block, on
    // a thread of its own; this one meanwhile reads the box's event lines
    // (its output would fill the pipe and stop the box).
    const auto* data = reinterpret_cast<const std::uint8_t*>(image.constData());
    std::uint8_t seq = 1;
    bool ok = true;
    std::int64_t failedAt = -1;
    std::int32_t failedValue = 0;
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point start, end;
    std::thread client([&] {
        std::uint8_t packet[QxLenUploadHeader + Block];
        std::uint8_t answer[QxMaxPacket];
        zt::turnaround::Start();
        start = std::chrono::steady_clock::now();
        const double cpu0 = ThreadCpuSeconds();
        for (std::int64_t at = 0; at < bytes && ok; at += Block, ++seq) {
            const int n = int(std::min<std::int64_t>(Block, bytes - at));
            const int length = BuildUpload(packet, seq, simtest::Ram + std::uint32_t(at), data + at, n);
            bool acked = false;
            for (int sent = 0; sent < MaxTransmissions && !acked; ++sent) {
                if (sent > 0)
                    ++result->retries;
                zt::NoteDatagramSending();
                ::sendto(fd, packet, std::size_t(length), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
                for (;;) {
                    const ssize_t got = ::recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr);
                    if (got < 0)
                        break; // a second without an answer: send again
                    zt::NoteDatagramReceived();
                    std::int32_t value = -1;
                    if (IsAckOf(answer, got, seq, &value)) {
                        acked = true;
                        ok = value >= 0; // the box answers the count it stored
                        failedValue = value;
                        break;
                    }
                }
            }
            ok = ok && acked;
            if (!ok)
                failedAt = at;
        }
        end = std::chrono::steady_clock::now();
        result->cpuSeconds = ThreadCpuSeconds() - cpu0;
        result->turnaroundUs = zt::turnaround::MeanUs();
        zt::turnaround::Start(false);
        done = true;
    });
    // One look every 5 ms, as often as the tool's own event pump looks
    // while it uploads: a thread that woke more often would keep the
    // machine's cores awake for the client and flatter the floor.
    QDeadlineTimer limit(600000);
    while (!done.load() && !limit.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(5);
    }
    client.join();
    result->seconds = std::chrono::duration<double>(end - start).count();
    result->bytes = bytes;
    ::close(fd);
    if (!ok) {
        *error = QStringLiteral("the upload block at %1 was %2").arg(failedAt).arg(
                     failedValue < 0 ? QStringLiteral("refused") : QStringLiteral("not acknowledged"))
                 + QStringLiteral("; the box's last events: ") + box.sim->events().mid(box.sim->events().size() - 4).join(u'|');
        return false;
    }

    // What arrived, as the box computes it.
    simtest::UdpLink udp;
    box.qx->setLink(udp);
    const std::uint32_t expected = zt::CalcCrc32Pieces(0xFFFFFFFFu, data, std::size_t(bytes));
    if (!udp.open(pair.options().boxIp, error))
        return false;
    const auto crc = box.qx->request(simtest::QxClient::Op(OP_CALCCRC32, seq, {simtest::Ram, std::uint32_t(bytes)}), 20000);
    if (!crc || std::uint32_t(*crc) != expected) {
        *error = QStringLiteral("the box's CRC of the uploaded bytes differs");
        return false;
    }
    return true;
}

} // namespace zt::bench
