// The driver's low-latency mode: set where the driver has it (the 8250
// driver of /dev/ttyS0 keeps the flag even without a UART behind it),
// refused by a pseudo-terminal, which opens all the same and says so in
// the log at level 1.
#include "PtyPair.h"

#include "common/DebugLog.h"
#include "serial/ComPort.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

using zt::ComPort;
using zt::test::PtyPair;

namespace {

// Collects the log while it lives, at the level given.
class LogCapture {
public:
    explicit LogCapture(int level) : hold_(level)
    {
        zt::SetDebugLogSink([this](const QString& text) { text_ += text; });
    }
    ~LogCapture() { zt::SetDebugLogSink(nullptr); }
    const QString& text() const { return text_; }

private:
    zt::DebugLevelHold hold_;
    QString text_;
};

TEST(ComPortLatency, PseudoTerminalRefusesAndOpensAllTheSame)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    int error = 0;
    const int fd = ::open(QFile::encodeName(pty.slavePath()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ComPort::SetLowLatency(fd, &error), ComPort::LowLatency::Unsupported);
    EXPECT_EQ(error, ENOTTY);
    ::close(fd);

    for (const int level : {0, 1}) {
        LogCapture log(level);
        ComPort port;
        port.Port = pty.slavePath();
        QString reason;
        ASSERT_TRUE(port.Open(&reason)) << reason.toStdString();
        EXPECT_EQ(port.lowLatency(), ComPort::LowLatency::Unsupported);
        const QString line = pty.slavePath() + ": no low-latency mode (not supported by the driver), answers may come late";
        EXPECT_EQ(log.text().contains(line), level >= 1) << log.text().toStdString();
        port.Close();
    }
}

// Where the driver has the setting it is switched on and kept.
TEST(ComPortLatency, SerialDriverTakesTheFlag)
{
    const char* device = "/dev/ttyS0";
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        GTEST_SKIP() << device << " cannot be opened: " << std::strerror(errno);
    serial_struct saved {};
    if (::ioctl(fd, TIOCGSERIAL, &saved) < 0) {
        ::close(fd);
        GTEST_SKIP() << device << " has no serial settings";
    }
    serial_struct off = saved;
    off.flags &= ~ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &off) < 0) {
        ::close(fd);
        GTEST_SKIP() << "the settings of " << device << " cannot be changed here: " << std::strerror(errno);
    }

    int error = 0;
    EXPECT_EQ(ComPort::SetLowLatency(fd, &error), ComPort::LowLatency::Set) << std::strerror(error);
    serial_struct now {};
    ASSERT_EQ(::ioctl(fd, TIOCGSERIAL, &now), 0);
    EXPECT_TRUE(now.flags & ASYNC_LOW_LATENCY);
    // Already on: nothing to do, still Set.
    EXPECT_EQ(ComPort::SetLowLatency(fd, &error), ComPort::LowLatency::Set);

    ::ioctl(fd, TIOCSSERIAL, &saved);
    ::close(fd);
}

TEST(ComPortLatency, NotATerminalIsUnsupported)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    int error = 0;
    EXPECT_EQ(ComPort::SetLowLatency(pipeFds[0], &error), ComPort::LowLatency::Unsupported);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

} // namespace
