#include "UdpPortHolder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zt::test {

UdpPortHolder::UdpPortHolder(std::uint16_t port, const char* name)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error_ = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        error_ = QStringLiteral("fork: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    if (pid_ == 0) {
        // The child of a threaded process: system calls only.  It keeps
        // nothing of the test's descriptors but its pipe, so that no port
        // or pseudo-terminal stays open because of it.
        ::dup2(ready[1], 3);
        ::syscall(SYS_close_range, 4u, ~0u, 0u);
        ::prctl(PR_SET_NAME, name, 0, 0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local;
        std::memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        const char answer = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 'y' : 'n';
        (void)!::write(3, &answer, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ssize_t n;
    do
        n = ::read(ready[0], &answer, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != 1 || answer != 'y')
        error_ = QStringLiteral("the holder could not bind UDP port %1").arg(port);
}

UdpPortHolder::~UdpPortHolder()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace zt::test
