// Rate of the HTTP flash jobs' checksum, CRC-32/BZIP2, fed as the checksum
// pass feeds it: pieces of HttpUpload::ChecksumBlock bytes.
//
//   bench_crc32_rate [MIB]     MIB MiB (1024) through the checksum, three
//                              times; the median
//
// The bytes come from a 64 MiB buffer in memory, so the figure is the
// checksum's alone, without the file's reads.  The rate is counted in the
// thread's processor time: on a machine that other work keeps busy, the
// wall clock also counts the time the thread waited for a processor (it is
// shown next to it).
#include "http/FlashRequest.h"
#include "jobs/HttpUpload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const std::size_t total = static_cast<std::size_t>(mib > 0 ? mib : 1024) << 20;
    std::vector<std::uint8_t> data(std::size_t(64) << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i * 7 + (i >> 10)) % 251);
    constexpr std::size_t piece = zt::HttpUpload::ChecksumBlock;
    std::vector<double> rates, wallRates;
    std::uint32_t value = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ThreadCpuSeconds();
        zt::FlashChecksum sum;
        for (std::size_t done = 0; done < total;) {
            const std::size_t at = done % data.size();
            const std::size_t n = std::min({piece, data.size() - at, total - done});
            sum.add(data.data() + at, n);
            done += n;
        }
        const double cpu = ThreadCpuSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        value = sum.value();
        rates.push_back(total / cpu / 1e6);
        wallRates.push_back(total / wall / 1e6);
        std::printf("run %d: %lld MiB in %.3f s of processor time, %.0f MB/s (wall clock %.3f s, %.0f MB/s; CRC-32/BZIP2 0x%08x)\n",
                    run + 1, static_cast<long long>(total >> 20), cpu, rates.back(), wall, wallRates.back(), value);
    }
    std::sort(rates.begin(), rates.end());
    std::sort(wallRates.begin(), wallRates.end());
    std::printf("  median             %8.0f MB/s  (wall clock %.0f MB/s; goal >= 10000 MB/s)\n", rates[1], wallRates[1]);
    std::printf("RATE crc32-bzip2: %.0f MB/s\n", rates[1]);
    return 0;
}
