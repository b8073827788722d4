// ComPort over a real pseudo-terminal: the test holds the master and plays
// the box.
#include "PtyPair.h"
#include "TestSupport.h"

#include "serial/ComPort.h"
#include "common/Clock.h"
#include "common/AutoResetEvent.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zt::ComPort;
using zt::test::PtyPair;
using zt::test::PumpFor;
using zt::test::WaitUntil;

namespace {

// Every value from 0 to 255 in order, repeated; a repeat of 4 gives 1024 bytes. The counter is an
// int because an 8-bit one would wrap before reaching 256.
QByteArray AllByteValues(int repeat)
{
    QByteArray out;
    for (int r = 0; r < repeat; ++r)
        for (int v = 0; v < 256; ++v)
            out.append(char(v));
    return out;
}

// Hands back the result of Write unchanged: the number of bytes taken, which may be short, or -1
// on a dead or closed port.
int WriteBytes(ComPort& port, const QByteArray& bytes)
{
    return port.Write(reinterpret_cast<const std::uint8_t*>(bytes.constData()), int(bytes.size()));
}

// Reads at most count bytes. The buffer holds at least one byte so that its pointer is valid even
// for a count of 0. An empty result covers both "nothing there" and a failed read; tests that must
// tell them apart call Read directly.
QByteArray ReadBytes(ComPort& port, int count)
{
    std::vector<std::uint8_t> buf(std::size_t(std::max(count, 1)));
    const int got = port.Read(buf.data(), count);
    if (got <= 0)
        return {};
    return QByteArray(reinterpret_cast<const char*>(buf.data()), got);
}

// SetUp names the port but does not open it, so each test can connect its handlers and choose its
// events before the first byte can arrive.
class ComPortPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok()) << "no pseudo-terminal";
        port.Port = pty.slavePath();
    }
    // Records the reason for a failure and also returns false, so that ASSERT_TRUE(open()) ends
    // the test at the caller; an assertion in here could only leave this helper.
    bool open()
    {
        QString why;
        const bool ok = port.Open(&why);
        if (!ok)
            ADD_FAILURE() << "Open failed: " << why.toStdString();
        return ok;
    }
    // Counts RxChar and reads what it announces into rx.
    void readOnRxChar()
    {
        QObject::connect(&port, &ComPort::RxChar, &port, [this](int count) {
            ++rxEvents;
            EXPECT_GT(count, 0);
            rx += ReadBytes(port, count);
        });
    }

    // Declared before the port and therefore destroyed after it: the port goes away while the
    // master side is still held, and no hang-up is seen during teardown.
    PtyPair pty;
    ComPort port;
    QByteArray rx;
    int rxEvents = 0;
};

TEST_F(ComPortPty, OpenAppliesTheLineSettings)
{
    ASSERT_TRUE(open());
    EXPECT_TRUE(port.Connected());
    const int fd = port.Handle();
    ASSERT_GE(fd, 0);
    // Non-blocking, so a read or write in the driver cannot stall the caller; close-on-exec, so a
    // program started later does not inherit the port and keep it busy.
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    termios t;
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetispeed(&t), speed_t(B115200));
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    // Raw: nothing translated, dropped or marked; a break reads as NUL.
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IGNBRK | BRKINT | PARMRK | IGNPAR | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // With both at 0 a read returns at once with whatever is there, even nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // The XON and XOFF characters are set although flow control is off, as checked above; 0x11 and
    // 0x13 therefore still pass as plain data.
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);

    port.Close();
    EXPECT_FALSE(port.Connected());
    EXPECT_EQ(port.Handle(), -1);
    // The port can be opened again after a close (the HTTP jobs do this).
    ASSERT_TRUE(open());
}

TEST_F(ComPortPty, BytesTravelBothWaysUnchanged)
{
    readOnRxChar();
    ASSERT_TRUE(open());
    const QByteArray all = AllByteValues(4);  // NUL, CR, LF, XON, XOFF, 0xFF...

    ASSERT_TRUE(pty.send(all));
    EXPECT_TRUE(WaitUntil([&] { return rx.size() >= all.size(); }, 5000));
    EXPECT_EQ(rx, all);
    EXPECT_GE(rxEvents, 1);

    // Nobody reads the master until Write has returned, so all 1024 bytes have to fit into the
    // pseudo-terminal's buffers.
    EXPECT_EQ(WriteBytes(port, all), all.size());
    EXPECT_EQ(pty.receive(int(all.size()), 5000), all);
    EXPECT_EQ(port.WriteStr(QByteArray("plinx")), 5);
    EXPECT_EQ(pty.receive(5, 5000), QByteArray("plinx"));
}

// The first signal raises depth to 1 and its handler pumps events until "second" has been read.
// That can only happen through a nested signal, which raises depth to 2. The flag keeps the nested
// call from sending again, so 2 is the exact maximum.
TEST_F(ComPortPty, RxCharReentersWhileItsHandlerPumpsEvents)
{
    int depth = 0;
    int maxDepth = 0;
    bool sentMore = false;
    QObject::connect(&port, &ComPort::RxChar, &port, [&](int count) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        rx += ReadBytes(port, count);
        if (!sentMore) {
            // The box goes on sending while this handler is still busy
            // and lets window events run.
            sentMore = true;
            EXPECT_TRUE(pty.send("second"));
            EXPECT_TRUE(WaitUntil([&] { return rx.endsWith("second"); }, 5000));
        }
        --depth;
    });
    ASSERT_TRUE(open());
    ASSERT_TRUE(pty.send("first"));
    EXPECT_TRUE(WaitUntil([&] { return rx == "firstsecond"; }, 5000));
    EXPECT_EQ(rx, QByteArray("firstsecond"));
    EXPECT_EQ(maxDepth, 2);
    EXPECT_EQ(depth, 0);
}

TEST_F(ComPortPty, UnreadBytesAreAnnouncedAgainWithoutSpinning)
{
    std::vector<int> counts;
    QObject::connect(&port, &ComPort::RxChar, &port, [&](int count) { counts.push_back(count); });
    ASSERT_TRUE(open());
    ASSERT_TRUE(pty.send("abcde"));
    ASSERT_TRUE(WaitUntil([&] { return !counts.empty(); }, 5000));
    PumpFor(300);
    // Nobody reads: the bytes are announced again now and then, not on
    // every pass of the event loop.
    EXPECT_GE(counts.size(), 2u);
    // A signal on every pass of the loop would reach far more than 100 within the 300 ms; the
    // lower bound of 2 shows that the bytes are not forgotten either.
    EXPECT_LT(counts.size(), 100u);
    for (int c : counts)
        EXPECT_EQ(c, 5);
    EXPECT_EQ(port.InputCount(), 5);

    EXPECT_EQ(ReadBytes(port, 5), QByteArray("abcde"));
    // Taken after the read, so that any further signal would be one for bytes that are gone.
    const std::size_t after = counts.size();
    PumpFor(100);
    EXPECT_EQ(counts.size(), after);  // nothing waiting, nothing announced
}

TEST_F(ComPortPty, ReadySignalWakesAWaitWhenBytesArrive)
{
    zt::AutoResetEvent ready(QStringLiteral("QXHANDLE01"));
    ASSERT_TRUE(ready.valid());
    port.SetReadySignal(&ready);
    port.SetEvents(0);  // nobody else takes the bytes
    ASSERT_TRUE(open());

    EXPECT_FALSE(ready.wait(30));
    // The bytes come from a second thread because ready.wait blocks this one; no event loop runs
    // meanwhile, so the wake-up cannot depend on one.
    std::thread box([this] {
        zt::SleepMs(100);
        pty.send("x");
    });
    const std::int64_t start = zt::NowMs();
    EXPECT_TRUE(ready.wait(10000));
    // Well below the 10 s limit of the wait, so a wait that merely ran out cannot pass as a
    // wake-up.
    EXPECT_LT(zt::NowMs() - start, 9000);
    box.join();
    ASSERT_TRUE(WaitUntil([&] { return port.InputCount() == 1; }, 5000));
    EXPECT_EQ(ReadBytes(port, 1), QByteArray("x"));
    // With the byte read, the port must stop waking the event.
    EXPECT_FALSE(ready.wait(30));

    // A reopened port is a source again; a closed one is not.
    port.Close();
    ASSERT_TRUE(open());
    ASSERT_TRUE(pty.send("y"));
    EXPECT_TRUE(ready.wait(5000));
    // Detached while the event is still a local of this test and before the port is closed, with
    // "y" left unread on purpose.
    port.SetReadySignal(nullptr);
    EXPECT_FALSE(ready.wait(30));  // "y" still waits, but is no source now
    port.Close();
}

TEST_F(ComPortPty, SecondOpenOfTheSamePortIsRefusedAsInUse)
{
    ASSERT_TRUE(open());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyLink"));
    // A second name for the same device. The refusal has to go by the device, not by the spelling
    // of the path.
    ASSERT_TRUE(QFile::link(pty.slavePath(), link));

    for (const QString& path : {pty.slavePath(), link}) {
        SCOPED_TRACE(path.toStdString());
        ComPort other;
        other.Port = path;
        QString why;
        EXPECT_FALSE(other.Open(&why));
        EXPECT_TRUE(why.contains(QLatin1String("in use"))) << why.toStdString();
        EXPECT_FALSE(other.Connected());
    }
    EXPECT_TRUE(port.Connected());

    // Shows that the refusal hung on the open port alone: once it is closed, the same link opens.
    port.Close();
    ComPort other;
    other.Port = link;
    QString why;
    EXPECT_TRUE(other.Open(&why)) << why.toStdString();
}

TEST_F(ComPortPty, LockFileOfALiveProcessRefusesThePort)
{
    const QString lockDir = QStringLiteral("/var/lock");
    if (!QFileInfo(lockDir).isWritable())
        GTEST_SKIP() << "/var/lock is not writable";
    // Builds the lock name from the real device path without its leading "/dev/": /dev/pts/3
    // becomes pts_3 and the file LCK..pts_3.
    QString name = QFileInfo(pty.slavePath()).canonicalFilePath().mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString lockPath = lockDir + QStringLiteral("/LCK..") + name;

    // Yields a process number that no longer belongs to anyone. The child ends at once and is
    // waited for, because until then it would remain as a zombie and its number would still count
    // as taken.
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);

    const std::int32_t self = std::int32_t(::getpid());
    struct Case {
        const char* what;
        QByteArray content;
        bool refused;
    };
    // The test's own process serves as the live owner. Its number is written in three forms:
    // padded to ten characters (1234 gets six leading blanks), as the first of several lines, and
    // as four raw bytes. A lock whose owner is gone or cannot be read must not keep the port shut.
    const Case cases[] = {
        {"HDB text, live", QByteArray::number(self).rightJustified(10, ' ') + '\n', true},
        {"QLockFile, live", QByteArray::number(self) + "\nzentaro\nhost\n", true},
        {"binary, live", QByteArray(reinterpret_cast<const char*>(&self), 4), true},
        {"text, process gone", QByteArray::number(qint64(dead)) + '\n', false},
        {"garbage", QByteArray("not a pid\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile f(lockPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.content);
        f.close();
        QString why;
        const bool opened = port.Open(&why);
        // Removed right after the attempt and before the checks, so the next case starts from its
        // own file.
        QFile::remove(lockPath);
        EXPECT_EQ(opened, !c.refused) << why.toStdString();
        if (c.refused) {
            EXPECT_TRUE(why.contains(QLatin1String("in use"))) << why.toStdString();
            EXPECT_TRUE(why.contains(QString::number(self))) << why.toStdString();
        }
        port.Close();
    }
    // The last case did open the port, so this also shows that opening and closing leave no lock
    // file behind.
    EXPECT_FALSE(QFile::exists(lockPath));
}

TEST(ComPortOpen, FailuresSayWhy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plainFile = dir.filePath(QStringLiteral("notaport"));
    {
        // The inner block closes the file, so its contents are written before the port tries the
        // path.
        QFile f(plainFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    struct Case {
        QString path;
        const char* reason;
    };
    // The cases fail at different stages: no path at all, a path that leads nowhere, and things
    // that exist but are not terminals, a device as well as a plain file.
    const Case cases[] = {
        {QString(), "No serial port"},
        {QStringLiteral("/dev/ttyZT-does-not-exist"), "no such device"},
        {dir.filePath(QStringLiteral("missing/ttyUSB0")), "no such device"},
        {QStringLiteral("/dev/null"), "not a serial device"},
        {plainFile, "not a serial device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        ComPort port;
        port.Port = c.path;
        QString why;
        EXPECT_FALSE(port.Open(&why));
        EXPECT_TRUE(why.contains(QLatin1String(c.reason))) << why.toStdString();
        EXPECT_FALSE(port.Connected());
        EXPECT_EQ(port.Handle(), -1);
        EXPECT_FALSE(port.Open());  // without a reason it fails the same way
    }
}

TEST_F(ComPortPty, PermissionDeniedPointsToTheDialoutGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to an unprivileged user";
    // The open has to run in a child, since dropping root cannot be undone here. Expectations that
    // failed in the child would be lost with it, so it sends its answer through this pipe and the
    // parent does the checking.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        QByteArray answer = "setuid failed";
        // The group goes first: once the user is no longer root, the group could not be changed
        // any more.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            ComPort p;
            p.Port = pty.slavePath();
            QString why;
            answer = p.Open(&why) ? QByteArray("opened") : why.toUtf8();
        }
        (void)!::write(pipeFds[1], answer.constData(), size_t(answer.size()));
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    QByteArray answer;
    char buf[512];
    ssize_t n;
    // Ends at end of file, which arrives when the child exits, and only because the parent has
    // closed its own writing end above.
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
        answer.append(buf, int(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(answer.contains("permission denied")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("dialout")) << answer.toStdString();
}

TEST_F(ComPortPty, WriteToAPeerThatDoesNotReadReturnsShort)
{
    ASSERT_TRUE(open());
    // For 256 bytes the time-out comes to 10 + 256 = 266 ms. The checks below ask only for the
    // fixed 10 ms as a minimum and leave plenty of room above.
    const QByteArray chunk(256, 'W');
    int lastResult = 0;
    std::int64_t lastElapsed = 0;
    int total = 0;
    for (int i = 0; i < 8192; ++i) {  // at most 2 MiB
        const std::int64_t start = zt::NowMs();
        lastResult = WriteBytes(port, chunk);
        // Overwritten on each round, so what remains is the time of the short write that ended the
        // loop.
        lastElapsed = zt::NowMs() - start;
        ASSERT_GE(lastResult, 0);
        // The short write counts with the part it did deliver; only then can the total match what
        // the box drains later.
        total += lastResult;
        if (lastResult < chunk.size())
            break;
    }
    EXPECT_LT(lastResult, chunk.size()) << "the pty never filled up";
    // It gave up after its time-out (10 ms + 1 ms per byte), not at once
    // and not never.
    EXPECT_GE(lastElapsed, 10);
    EXPECT_LT(lastElapsed, 10000);
    EXPECT_TRUE(port.Connected());

    // Once the box reads, writing goes on.
    QByteArray drained;
    WaitUntil([&] {
        drained += pty.drain();
        return drained.size() >= total;
    }, 10000);
    EXPECT_EQ(drained.size(), total);
    // A short write is not an error: the port stayed open, and with room again a whole chunk goes
    // through.
    EXPECT_EQ(WriteBytes(port, chunk), chunk.size());
}

TEST_F(ComPortPty, PeerGoneIsReportedOnceAndClosesThePort)
{
    int errors = 0;
    int lastError = 0;
    QObject::connect(&port, &ComPort::Error, &port, [&](int e) {
        ++errors;
        lastError = e;
    });
    readOnRxChar();
    ASSERT_TRUE(open());
    ASSERT_TRUE(pty.send("hi"));
    ASSERT_TRUE(WaitUntil([&] { return rx == "hi"; }, 5000));

    pty.closeMaster();  // the adapter is pulled
    EXPECT_TRUE(WaitUntil([&] { return errors > 0; }, 5000));
    // Gives a repeated report time to show up; a hang-up keeps the descriptor ready, so a notifier
    // left active would fire again and again.
    PumpFor(300);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(lastError, int(ComPort::ceIO));
    EXPECT_FALSE(port.Connected());
    // Still the one event for "hi": losing the peer must not look like received bytes.
    EXPECT_EQ(rxEvents, 1);

    EXPECT_EQ(WriteBytes(port, "x"), -1);
    std::uint8_t b;
    EXPECT_EQ(port.Read(&b, 1), -1);
    // The loss stays on record after the port has closed itself, and is handed out once.
    EXPECT_EQ(port.LineErrors(), int(ComPort::ceIO));
    EXPECT_EQ(port.LineErrors(), 0);
    PumpFor(100);
    EXPECT_EQ(errors, 1);
}

// With notifications off the first operation that touches the dead port
// notices it.
TEST_F(ComPortPty, PeerGoneIsNoticedByTheNextOperation)
{
    enum Op { ByWrite, ByRead, ByWait };
    // Each round needs its own pair and port, since noticing the loss closes the port.
    for (Op op : {ByWrite, ByRead, ByWait}) {
        SCOPED_TRACE(op);
        PtyPair box;
        ASSERT_TRUE(box.ok());
        ComPort p;
        int notified = 0;
        // Both signals feed one counter, which must stay at 0: with events off, the caller learns
        // of the loss only from results and LineErrors.
        QObject::connect(&p, &ComPort::Error, &p, [&](int) { ++notified; });
        QObject::connect(&p, &ComPort::RxChar, &p, [&](int) { ++notified; });
        p.Port = box.slavePath();
        p.SetEvents(0);
        ASSERT_TRUE(p.Open());
        box.closeMaster();
        switch (op) {
        case ByWrite:
            EXPECT_EQ(WriteBytes(p, "x"), -1);
            break;
        case ByRead: {
            std::uint8_t b;
            EXPECT_EQ(p.Read(&b, 1), -1);
            break;
        }
        case ByWait:
            // The hang-up ends the wait and is reported as an error alone, without evRxChar.
            EXPECT_EQ(p.WaitForEvent(ComPort::evRxChar | ComPort::evError, 5000), int(ComPort::evError));
            break;
        }
        EXPECT_FALSE(p.Connected());
        EXPECT_EQ(p.LineErrors(), int(ComPort::ceIO));
        // Closed: a wait runs out its time and reports nothing more.
        EXPECT_EQ(p.WaitForEvent(ComPort::evRxChar | ComPort::evError, 30), 0);
        PumpFor(50);
        EXPECT_EQ(notified, 0);
    }
}

TEST_F(ComPortPty, SetEventsZeroSilencesRxCharAndRestoringBringsItBack)
{
    std::vector<int> counts;
    QObject::connect(&port, &ComPort::RxChar, &port, [&](int count) {
        counts.push_back(count);
        rx += ReadBytes(port, count);
    });
    ASSERT_TRUE(open());
    // Kept so that the same mask can be put back later, as code does that takes the bytes itself
    // for a while.
    const int normal = port.Events();
    EXPECT_EQ(normal, ComPort::evRxChar | ComPort::evError);

    port.SetEvents(0);
    EXPECT_EQ(port.Events(), 0);
    ASSERT_TRUE(pty.send("abc"));
    ASSERT_TRUE(WaitUntil([&] { return port.InputCount() == 3; }, 5000));
    PumpFor(200);
    EXPECT_TRUE(counts.empty());

    port.SetEvents(normal);
    EXPECT_TRUE(WaitUntil([&] { return rx == "abc"; }, 5000));
    // The three bytes that arrived in silence are announced together by one signal, without new
    // data having to come first.
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0], 3);
    ASSERT_TRUE(pty.send("d"));
    EXPECT_TRUE(WaitUntil([&] { return rx == "abcd"; }, 5000));
}

TEST_F(ComPortPty, WaitForEventTellsWhatHappened)
{
    const int rxOrErr = ComPort::evRxChar | ComPort::evError;
    port.SetEvents(0);
    ASSERT_TRUE(open());

    // Time-out: nothing happened.
    std::int64_t start = zt::NowMs();
    EXPECT_EQ(port.WaitForEvent(rxOrErr, 60), 0);
    // Five milliseconds less than asked for, to allow for rounding between the two clocks readings
    // and the wait.
    EXPECT_GE(zt::NowMs() - start, 55);

    // Bytes arriving during the wait end it.
    std::thread box([this] {
        zt::SleepMs(100);
        pty.send("hello");
    });
    start = zt::NowMs();
    EXPECT_EQ(port.WaitForEvent(rxOrErr, 10000), int(ComPort::evRxChar));
    EXPECT_LT(zt::NowMs() - start, 9000);
    box.join();
    // The wait may end with the first byte, so the test lets all five arrive before it relies on
    // the count.
    ASSERT_TRUE(WaitUntil([&] { return port.InputCount() == 5; }, 5000));

    // Bytes already waiting count at once; other kinds do not see them.
    EXPECT_EQ(port.WaitForEvent(rxOrErr | ComPort::evRx80Full, 1000), int(ComPort::evRxChar));
    // The unread bytes do not end a wait for something else; it runs out its time, and the bytes
    // stay where they are.
    EXPECT_EQ(port.WaitForEvent(ComPort::evError, 30), 0);
    EXPECT_EQ(port.WaitForEvent(ComPort::evRx80Full, 30), 0);  // 5 bytes are not 80 %
    EXPECT_EQ(ReadBytes(port, port.InputCount()), QByteArray("hello"));
    EXPECT_EQ(port.WaitForEvent(rxOrErr, 30), 0);
}

TEST_F(ComPortPty, PurgeAndOperationsOnAClosedPort)
{
    port.SetEvents(0);
    ASSERT_TRUE(open());
    ASSERT_TRUE(pty.send("stale bytes"));
    // Purging too early would miss bytes still on their way, so all 11 have to be waiting first.
    ASSERT_TRUE(WaitUntil([&] { return port.InputCount() == 11; }, 5000));
    EXPECT_TRUE(port.ClearBuffer(true, true));
    EXPECT_EQ(port.InputCount(), 0);
    std::uint8_t buf[16];
    // On an open port 0 means that nothing is there; after the close below the same call gives -1.
    EXPECT_EQ(port.Read(buf, sizeof buf), 0);  // never blocks
    port.AbortAllAsync();
    EXPECT_TRUE(port.Connected());

    port.Close();
    port.Close();  // twice is harmless
    EXPECT_FALSE(port.ClearBuffer(true, true));
    EXPECT_EQ(port.Read(buf, sizeof buf), -1);
    EXPECT_EQ(WriteBytes(port, "x"), -1);
    // Unlike Read and Write, the count and the wait have no failure value here: on a closed port
    // both give 0.
    EXPECT_EQ(port.InputCount(), 0);
    EXPECT_EQ(port.WaitForEvent(ComPort::evRxChar, 20), 0);
}

} // namespace
