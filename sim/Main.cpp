// zentaro-boxsim: a simulated Sylvaran box on a pseudo-terminal, the peer of
// the tool's end-to-end tests.  See sim/README.md.
#include "sim/Box.h"
#include "sim/EventLog.h"
#include "sim/EventLoop.h"
#include "sim/Options.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace boxsim;
    Options options;
    std::string error;
    std::string help;
    if (!ParseOptions(argc, argv, options, &error, &help)) {
        if (error.empty()) {
            std::fputs(help.c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "zentaro-boxsim: %s\n(--help lists the options)\n", error.c_str());
        return 2;
    }
    SetQuiet(options.quiet);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("zentaro-boxsim: signalfd");
        return 1;
    }

    EventLoop loop;
    int status = 0;
    {
        Box box(loop, options);
        loop.watch(signalFd, POLLIN, [&](short) {
            signalfd_siginfo info{};
            while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGUSR1) {
                    Event("signal").kv("name", "SIGUSR1");
                    box.requestPowerCycle();
                } else {
                    Event("signal").kv("name", info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
                    loop.quit();
                }
            }
        });
        if (!box.init(&error)) {
            std::fprintf(stderr, "zentaro-boxsim: %s\n", error.c_str());
            Event("error").kv("text", error);
            status = 1;
        } else {
            while (!loop.quitting()) {
                loop.runOnce(200);
                if (box.powerCyclePending() && !loop.quitting()) {
                    // Handlers that were waiting have returned by now.
                    loop.clearInterrupt();
                    box.powerCycle();
                }
            }
            box.shutdown();
        }
        loop.unwatch(signalFd);
    }
    Event("exit").kv("status", status);
    close(signalFd);
    return status;
}
