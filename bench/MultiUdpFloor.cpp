// The floor of the several-box UDP upload: per box a thread with a socket of
// its own on the service protocol's port (SO_REUSEADDR + SO_REUSEPORT),
// connected to that box, sending the tool's 1024-byte OP_UPLOAD blocks
// stop-and-wait with a blocking receive for each acknowledgement.  The
// kernel hands every box's answers to its own socket; nothing is shared but
// the image.  bench_multi_udp runs it from the PC's namespace against boxes
// it attached for the network.
//
//   bench_multi_udp_floor IMAGE BYTES ADDRESS BOX-IP...
//
// ADDRESS is where the blocks go in each box's memory (decimal or 0x...).
// Prints "window-ms W" (from the first block sent to any box to the last
// acknowledgement of every box), "cpu-us C" (this process's processor time
// in that window), "blocks N" and "retries R" (blocks sent again after a
// second without an answer).  Exit status 0 when every block of every box
// was acknowledged with success.
#include "FloorPackets.h"
#include "common/BoxConstants.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zt::bench::BuildUpload;
using zt::bench::IsAckOf;

namespace {

constexpr int Block = 1024;
constexpr int MaxTransmissions = 7;

double MonotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double ProcessCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

struct Box {
    std::uint32_t address = 0; // network order
    int fd = -1;
    double start = 0, end = 0;
    int retries = 0;
    bool ok = false;
    std::string failure;
};

int ConnectedSocket(std::uint32_t boxAddress)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(zt::QxUdpPort);
    sockaddr_in remote = local;
    remote.sin_addr.s_addr = boxAddress;
    timeval oneSecond{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &oneSecond, sizeof oneSecond) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Upload(Box& box, const std::vector<std::uint8_t>& image, std::uint32_t address)
{
    std::uint8_t packet[zt::QxLenUploadHeader + Block];
    std::uint8_t answer[zt::QxMaxPacket];
    std::uint8_t seq = 1;
    box.start = MonotonicMs();
    for (std::size_t at = 0; at < image.size(); at += Block, ++seq) {
        const int n = int(std::min<std::size_t>(Block, image.size() - at));
        const int length = BuildUpload(packet, seq, address + std::uint32_t(at), image.data() + at, n);
        bool acked = false;
        for (int sent = 0; sent < MaxTransmissions && !acked; ++sent) {
            if (sent > 0)
                ++box.retries;
            ::send(box.fd, packet, std::size_t(length), 0);
            for (;;) {
                const ssize_t got = ::recv(box.fd, answer, sizeof answer, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    continue; // an ICMP report: the answer may still come
                if (got < 0)
                    break; // a second without an answer: send again
                std::int32_t value = -1;
                if (IsAckOf(answer, got, seq, &value)) {
                    acked = true;
                    if (value < 0) {
                        box.failure = "block at " + std::to_string(at) + " refused";
                        return;
                    }
                    break;
                }
            }
        }
        if (!acked) {
            box.failure = "block at " + std::to_string(at) + " not acknowledged";
            return;
        }
    }
    box.end = MonotonicMs();
    box.ok = true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_multi_udp_floor IMAGE BYTES ADDRESS BOX-IP...\n");
        return 2;
    }
    const long long bytes = std::atoll(argv[2]);
    const std::uint32_t address = std::uint32_t(std::strtoul(argv[3], nullptr, 0));
    std::vector<std::uint8_t> image(std::size_t(bytes > 0 ? bytes : 0));
    const int file = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    std::size_t have = 0;
    while (file >= 0 && have < image.size()) {
        const ssize_t n = ::read(file, image.data() + have, image.size() - have);
        if (n <= 0)
            break;
        have += std::size_t(n);
    }
    if (file >= 0)
        ::close(file);
    if (have != image.size()) {
        std::fprintf(stderr, "bench_multi_udp_floor: cannot read %lld bytes of %s\n", bytes, argv[1]);
        return 1;
    }
    std::vector<Box> boxes(std::size_t(argc - 4));
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (::inet_pton(AF_INET, argv[4 + i], &boxes[i].address) != 1) {
            std::fprintf(stderr, "bench_multi_udp_floor: %s is no IPv4 address\n", argv[4 + i]);
            return 2;
        }
        boxes[i].fd = ConnectedSocket(boxes[i].address);
        if (boxes[i].fd < 0) {
            std::fprintf(stderr, "bench_multi_udp_floor: socket for %s: %s\n", argv[4 + i], std::strerror(errno));
            return 1;
        }
    }

    // Every thread is made and waiting before the first block goes.
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<std::thread> threads;
    for (Box& box : boxes) {
        threads.emplace_back([&, b = &box] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            Upload(*b, image, address);
        });
    }
    const double cpu0 = ProcessCpuUs();
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
    }
    go.notify_all();
    for (std::thread& t : threads)
        t.join();
    const double cpu = ProcessCpuUs() - cpu0;

    bool ok = true;
    double first = 0, last = 0;
    int retries = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        ::close(b.fd);
        retries += b.retries;
        if (!b.ok) {
            std::fprintf(stderr, "bench_multi_udp_floor: box %s: %s\n", argv[4 + i], b.failure.c_str());
            ok = false;
            continue;
        }
        first = first == 0 ? b.start : std::min(first, b.start);
        last = std::max(last, b.end);
    }
    const long long blocks = (bytes + Block - 1) / Block * static_cast<long long>(boxes.size());
    std::printf("window-ms %.3f\ncpu-us %.0f\nblocks %lld\nretries %d\n", last - first, cpu, blocks, retries);
    return ok ? 0 : 1;
}
