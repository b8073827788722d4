// The floor of the HTTP flash upload over TCP: the least a sender can do.
// It sends the tool's request header, waits for the box's answer and hands
// the whole image to the kernel with sendfile on a blocking socket; no
// events, no accounting.  bench_http_upload runs it in the tool's network
// namespace against the same simulated box as the tool and times it the same
// way, from the body's start to the box's note that it has the whole body.
//
//   bench_sendfile_floor LOCAL-IP BOX-IP IMAGE CRC
//
// CRC is the image's CRC-32/BZIP2 in decimal, as the header carries it.
// Prints "body-start MS" (CLOCK_MONOTONIC, milliseconds) when the body
// begins and "body-sent MS" when the kernel has taken all of it, then reads
// the box's report until it closes the connection.  Exit status 0 when the
// box reported success ("*** 999").
#include "common/BoxConstants.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

double MonotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int Fail(const char* what)
{
    std::fprintf(stderr, "bench_sendfile_floor: %s: %s\n", what, std::strerror(errno));
    return 1;
}

bool SendAll(int fd, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_sendfile_floor LOCAL-IP BOX-IP IMAGE CRC\n");
        return 2;
    }
    const int image = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (image < 0 || ::fstat(image, &info) != 0)
        return Fail(argv[3]);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in box{};
    box.sin_family = AF_INET;
    box.sin_port = htons(zt::HttpPort);
    if (::inet_pton(AF_INET, argv[1], &local.sin_addr) != 1 || ::inet_pton(AF_INET, argv[2], &box.sin_addr) != 1) {
        std::fprintf(stderr, "bench_sendfile_floor: bad address\n");
        return 2;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return Fail("bind");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&box), sizeof box) != 0)
        return Fail("connect");

    // The tool's header, byte for byte.
    const std::string header = std::string(zt::HttpFlashRequestLine) + zt::HttpContentLengthField
                               + std::to_string(static_cast<long long>(info.st_size)) + zt::HttpFieldEnd
                               + zt::HttpContentTypeLine + zt::HttpContentCrcField + argv[4] + zt::HttpFieldEnd
                               + zt::HttpHeaderEnd;
    if (!SendAll(fd, header))
        return Fail("header");
    std::string answer;
    char piece[4096];
    while (answer.find(zt::HttpAnswerEnd) == std::string::npos) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail("answer");
        answer.append(piece, static_cast<std::size_t>(n));
    }
    if (answer.find(zt::HttpAnswerOk) == std::string::npos) {
        std::fprintf(stderr, "bench_sendfile_floor: the box refused: %s\n", answer.c_str());
        return 1;
    }
    std::string report = answer.substr(answer.find(zt::HttpAnswerEnd) + std::strlen(zt::HttpAnswerEnd));

    std::printf("body-start %.3f\n", MonotonicMs());
    std::fflush(stdout);
    off_t offset = 0;
    while (offset < info.st_size) {
        const ssize_t n = ::sendfile(fd, image, &offset, static_cast<std::size_t>(info.st_size - offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail("sendfile");
    }
    std::printf("body-sent %.3f\n", MonotonicMs());
    std::fflush(stdout);

    for (;;) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        report.append(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ::close(image);
    return report.find(std::string(zt::BoxSuccessMark)) != std::string::npos ? 0 : 1;
}
