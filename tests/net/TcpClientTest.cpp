// The TCP client against real sockets: on loopback in the test process's own
// network namespace (PrivateNetEnv.cpp; the host's loopback where that is not
// allowed), and from the tool's namespace to port 80 in the box's.
#include "net/TcpClient.h"

#include "NetTestUtil.h"
#include "NetnsPair.h"
#include "common/Clock.h"
#include "common/AutoResetEvent.h"

#include <QFile>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using zt::NowMs;
using zt::TcpClient;
using zt::test::AcceptTcp;
using zt::test::BoundPort;
using zt::test::BoundTcp;
using zt::test::Fd;
using zt::test::Readable;
using zt::test::ReadUpTo;

// Listening socket made inside another network namespace; it stays there.
Fd ListenInNamespace(const QString& ns, const char* address, std::uint16_t port, int receiveBuffer = 0)
{
    Fd result;
    std::thread worker([&] {
        const QByteArray path = (QStringLiteral("/run/netns/") + ns).toLocal8Bit();
        Fd nsFd(::open(path.constData(), O_RDONLY | O_CLOEXEC));
        if (nsFd.ok() && ::setns(nsFd.get(), CLONE_NEWNET) == 0)
            result = BoundTcp(address, port, true, receiveBuffer);
    });
    worker.join();
    return result;
}

void Send(int fd, const QByteArray& data)
{
    ASSERT_EQ(::send(fd, data.constData(), data.size(), MSG_NOSIGNAL), data.size());
}

// Sleeps on the client until done() holds, at most timeoutMs.
bool WaitOn(TcpClient& client, const std::function<bool()>& done, int timeoutMs = 10000)
{
    const std::int64_t deadline = NowMs() + timeoutMs;
    while (!done()) {
        if (NowMs() >= deadline)
            return false;
        client.WaitForActivity(50);
    }
    return true;
}

// Stream byte at position p; its period does not divide the block sizes,
// so a lost, doubled or shifted block shows.
char PatternByte(qint64 p)
{
    return static_cast<char>(p % 251);
}

// SIGPIPE with its default action (which ends the process) for as long as
// it lives, so that a test sees whether the client ever raises it.
class SigpipeByDefault {
public:
    SigpipeByDefault()
    {
        struct sigaction byDefault;
        std::memset(&byDefault, 0, sizeof byDefault);
        byDefault.sa_handler = SIG_DFL;
        ok_ = ::sigaction(SIGPIPE, &byDefault, &saved_) == 0;
    }
    ~SigpipeByDefault()
    {
        if (ok_)
            ::sigaction(SIGPIPE, &saved_, nullptr);
    }
    SigpipeByDefault(const SigpipeByDefault&) = delete;
    SigpipeByDefault& operator=(const SigpipeByDefault&) = delete;
    bool ok() const { return ok_; }

private:
    struct sigaction saved_;
    bool ok_ = false;
};

class TcpClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(listener.ok()) << std::strerror(errno); }

    void Configure(const QString& local = QStringLiteral("127.0.0.1"))
    {
        client.SetRemoteHost(QStringLiteral("127.0.0.1"));
        client.SetLocalHost(local);
        client.SetRemotePort(QString::number(BoundPort(listener.get())));
    }

    // Connects the client the way the upload job does and accepts it.
    void Connect(const QString& local = QStringLiteral("127.0.0.1"))
    {
        Configure(local);
        ASSERT_TRUE(client.Activate()) << client.ErrorText().toStdString();
        client.SetSendQueue(false);
        ASSERT_TRUE(WaitOn(client, [&] { return client.IsConnected() || client.ErrorCode() != 0; }));
        ASSERT_TRUE(client.IsConnected()) << client.ErrorText().toStdString();
        peer = AcceptTcp(listener.get(), &peerAddress);
        ASSERT_TRUE(peer.ok());
    }

    // Connects and lets the peer go.  The first write still goes out and
    // draws the peer's reset, which is waited for without asking the
    // client, so that the next send meets it.
    void ConnectToAPeerThatGoes()
    {
        Connect();
        peer.reset();
        ASSERT_TRUE(WaitOn(client, [&] { return !client.IsConnected(); }));
        EXPECT_EQ(client.WriteBytes("data", 4), 4);
        pollfd p = {client.Handle(), 0, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        ASSERT_NE(p.revents & POLLERR, 0);
    }

    Fd listener = BoundTcp("127.0.0.1", 0, true, 4096);
    TcpClient client;
    Fd peer;
    QString peerAddress;
};

TEST_F(TcpClientTest, ConnectsFromTheLocalHostAndExchangesBytes)
{
    Connect(QStringLiteral("127.0.0.2")); // all of 127/8 is local
    EXPECT_EQ(peerAddress, QStringLiteral("127.0.0.2"));
    EXPECT_GE(client.Handle(), 0);
    EXPECT_TRUE(client.CanTakeData());
    EXPECT_EQ(client.ErrorCode(), 0);
    EXPECT_TRUE(client.ErrorText().isEmpty());

    const QByteArray line("PUT /FLASH HTTP/1.1\r\n");
    EXPECT_EQ(client.WriteText(line), line.size());
    EXPECT_EQ(client.WriteBytes("\n", 1), 1);
    EXPECT_EQ(ReadUpTo(peer.get(), line.size() + 1), line + "\n");

    const QByteArray answer("HTTP/1.1 200 OK\r\n\r\n");
    Send(peer.get(), answer);
    ASSERT_TRUE(WaitOn(client, [&] { return client.BytesWaiting() == answer.size(); }));
    EXPECT_EQ(client.TakeReceived(), answer);
    EXPECT_EQ(client.BytesWaiting(), 0);
    EXPECT_TRUE(client.TakeReceived().isEmpty());
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(TcpClientTest, WithoutAConnectionNothingHappens)
{
    EXPECT_EQ(client.Handle(), -1);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.CanTakeData());
    EXPECT_EQ(client.BytesWaiting(), 0);
    EXPECT_TRUE(client.TakeReceived().isEmpty());
    EXPECT_FALSE(client.WaitForActivity(10));
    EXPECT_EQ(client.ErrorCode(), 0);
    EXPECT_EQ(client.WriteBytes("x", 1), 0);
    EXPECT_EQ(client.ErrorCode(), ENOTCONN);
    client.Deactivate();
    client.Deactivate();
    EXPECT_EQ(client.ErrorCode(), 0);
    EXPECT_FALSE(client.SendQueue());
}

TEST_F(TcpClientTest, ActivateAndDeactivateCloseTheEarlierConnection)
{
    Connect();
    Fd first = std::move(peer);
    Connect();
    EXPECT_EQ(ReadUpTo(first.get(), 1), QByteArray()); // end of stream, not silence
    client.Deactivate();
    EXPECT_EQ(client.Handle(), -1);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(ReadUpTo(peer.get(), 1), QByteArray());
}

TEST_F(TcpClientTest, RefusedPortIsReportedOnTheNextQuery)
{
    Fd closedPort = BoundTcp("127.0.0.1", 0, false); // holds the port, refuses connections
    ASSERT_TRUE(closedPort.ok());
    Configure();
    client.SetRemotePort(QString::number(BoundPort(closedPort.get())));
    client.Activate(); // may already know, may not
    ASSERT_TRUE(WaitOn(client, [&] { return client.ErrorCode() != 0; }));
    EXPECT_EQ(client.ErrorCode(), ECONNREFUSED);
    EXPECT_EQ(client.ErrorText(), QString::fromLocal8Bit(std::strerror(ECONNREFUSED)));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.CanTakeData());
    EXPECT_EQ(client.WriteBytes("x", 1), 0);

    client.Deactivate(); // a new start forgets the failure
    EXPECT_EQ(client.ErrorCode(), 0);
    EXPECT_TRUE(client.ErrorText().isEmpty());
}

struct StartFailure {
    const char* name;
    const char* remote;
    const char* local;
    const char* port; // nullptr: the listener's
    int error;
    const char* text; // nullptr: the system's text of error
};

class TcpClientStartTest : public TcpClientTest, public ::testing::WithParamInterface<StartFailure> {};

// Fails inside Activate, leaves no socket, and never reaches the listener
// (which "localhost" would, were names looked up).
TEST_P(TcpClientStartTest, FailsAtOnceWithAReadableText)
{
    const StartFailure& c = GetParam();
    client.SetRemoteHost(QString::fromLatin1(c.remote));
    client.SetLocalHost(QString::fromLatin1(c.local));
    client.SetRemotePort(c.port ? QString::fromLatin1(c.port) : QString::number(BoundPort(listener.get())));

    EXPECT_FALSE(client.Activate());
    EXPECT_EQ(client.Handle(), -1);
    EXPECT_EQ(client.ErrorCode(), c.error);
    if (c.text)
        EXPECT_EQ(client.ErrorText(), QString::fromLatin1(c.text));
    else
        EXPECT_EQ(client.ErrorText(), QString::fromLocal8Bit(std::strerror(c.error)));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.WaitForActivity(10));
    EXPECT_EQ(client.WriteBytes("x", 1), 0);
    EXPECT_EQ(client.ErrorCode(), c.error) << "the first failure is kept";
    EXPECT_FALSE(Readable(listener.get(), 200)) << "a connection reached the listener";
}

void PrintTo(const StartFailure& c, std::ostream* os)
{
    *os << c.name;
}

// clang-format off
const StartFailure kStartFailures[] = {
    {"LocalAddressNotOurs", "127.0.0.1", "192.0.2.1", nullptr, EADDRNOTAVAIL, nullptr},
    {"RemoteName", "localhost", "127.0.0.1", nullptr, EINVAL, "remote host 'localhost' is not an IPv4 address"},
    {"RemoteShortForm", "127.1", "127.0.0.1", nullptr, EINVAL, "remote host '127.1' is not an IPv4 address"},
    {"RemoteLeadingBlank", " 127.0.0.1", "127.0.0.1", nullptr, EINVAL, "remote host ' 127.0.0.1' is not an IPv4 address"},
    {"RemoteEmpty", "", "127.0.0.1", nullptr, EINVAL, "remote host '' is not an IPv4 address"},
    {"LocalName", "127.0.0.1", "localhost", nullptr, EINVAL, "local host 'localhost' is not an IPv4 address"},
    {"PortName", "127.0.0.1", "127.0.0.1", "http", EINVAL, "remote port 'http' is not a port number"},
    {"PortZero", "127.0.0.1", "127.0.0.1", "0", EINVAL, "remote port '0' is not a port number"},
    {"PortTooLarge", "127.0.0.1", "127.0.0.1", "65536", EINVAL, "remote port '65536' is not a port number"},
    {"PortWithSign", "127.0.0.1", "127.0.0.1", "+80", EINVAL, "remote port '+80' is not a port number"},
    {"PortEmpty", "127.0.0.1", "127.0.0.1", "", EINVAL, "remote port '' is not a port number"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, TcpClientStartTest, ::testing::ValuesIn(kStartFailures),
                         [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST_F(TcpClientTest, NetworkWithoutARouteFailsAtOnce)
{
    if (!zt::test::ThePrivateNet().entered)
        GTEST_SKIP() << "no private network, the host's may route anywhere: "
                     << zt::test::ThePrivateNet().why.toStdString();
    client.SetRemoteHost(QStringLiteral("203.0.113.9")); // no route in the private namespace
    client.SetLocalHost(QString());
    client.SetRemotePort(QStringLiteral("80"));
    EXPECT_FALSE(client.Activate());
    EXPECT_EQ(client.ErrorCode(), ENETUNREACH);
    EXPECT_EQ(client.ErrorText(), QString::fromLocal8Bit(std::strerror(ENETUNREACH)));
}

// A peer that does not read: offers are taken in part, then not at all, and
// what the peer finally reads is exactly what was reported accepted.
TEST_F(TcpClientTest, WritesReportOnlyWhatTheConnectionAccepted)
{
    Connect();
    const int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(client.Handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);

    constexpr int kOffer = 65536;
    QByteArray block(kOffer, Qt::Uninitialized);
    qint64 accepted = 0;
    bool partial = false;
    int refusals = 0;
    for (int i = 0; i < 10000 && refusals < 3; ++i) {
        for (int j = 0; j < kOffer; ++j)
            block[j] = PatternByte(accepted + j);
        const int n = client.WriteBytes(block.constData(), kOffer);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, kOffer);
        partial = partial || (n > 0 && n < kOffer);
        refusals = n == 0 ? refusals + 1 : 0;
        accepted += n;
    }
    EXPECT_EQ(refusals, 3) << "the connection never filled up";
    EXPECT_TRUE(partial);
    EXPECT_GT(accepted, 0);
    EXPECT_FALSE(client.CanTakeData());
    EXPECT_EQ(client.ErrorCode(), 0);
    EXPECT_TRUE(client.IsConnected());

    const QByteArray got = ReadUpTo(peer.get(), accepted);
    ASSERT_EQ(got.size(), accepted);
    for (qint64 p = 0; p < accepted; ++p)
        ASSERT_EQ(got[p], PatternByte(p)) << "at stream position " << p;
    EXPECT_TRUE(WaitOn(client, [&] { return client.CanTakeData(); })) << "room again once the peer has read";

    client.Deactivate();
    EXPECT_EQ(ReadUpTo(peer.get(), 1), QByteArray()) << "more arrived than was reported accepted";
}

TEST_F(TcpClientTest, BytesThatCameBeforeThePeersCloseStayReadable)
{
    Connect();
    const QByteArray lines("--- 009 progress: 1a2b\nwrite error\n");
    Send(peer.get(), lines);
    peer.reset();
    ASSERT_TRUE(WaitOn(client, [&] { return !client.IsConnected(); }));

    EXPECT_EQ(client.ErrorCode(), 0);
    EXPECT_EQ(client.ErrorText(), QStringLiteral("connection closed by peer"));
    EXPECT_FALSE(client.CanTakeData());
    EXPECT_EQ(client.BytesWaiting(), lines.size());
    EXPECT_EQ(client.TakeReceived(), lines);
    EXPECT_EQ(client.BytesWaiting(), 0);
    EXPECT_TRUE(client.TakeReceived().isEmpty());
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.ErrorCode(), 0);
}

// A box that accepts and closes before the client has looked once: the
// connect completes and is over in the same look, without an error code.
// A wait for the connection must see that it will never come.
TEST_F(TcpClientTest, PeerThatAcceptsAndClosesAtOnceIsOverWithoutAnErrorCode)
{
    Configure();
    ASSERT_TRUE(client.Activate()) << client.ErrorText().toStdString();
    EXPECT_FALSE(client.IsOver());
    peer = AcceptTcp(listener.get(), &peerAddress);
    ASSERT_TRUE(peer.ok());
    peer.reset();
    ASSERT_TRUE(WaitOn(client, [&] { return client.IsOver(); }));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.ErrorCode(), 0);
    EXPECT_EQ(client.ErrorText(), QStringLiteral("connection closed by peer"));
    // Over stays over: a later wait returns at once and changes nothing.
    client.WaitForActivity(10);
    EXPECT_TRUE(client.IsOver());
    client.Deactivate();
    EXPECT_FALSE(client.IsOver());
}

TEST_F(TcpClientTest, ResetByThePeerIsAnError)
{
    Connect();
    Send(peer.get(), "before the reset");
    const linger abortive = {1, 0};
    ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    peer.reset();

    ASSERT_TRUE(WaitOn(client, [&] { return client.ErrorCode() != 0; }));
    EXPECT_EQ(client.ErrorCode(), ECONNRESET);
    EXPECT_EQ(client.ErrorText(), QString::fromLocal8Bit(std::strerror(ECONNRESET)));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.IsOver());
    EXPECT_EQ(client.WriteBytes("x", 1), 0);
    EXPECT_EQ(client.WriteText("x"), 0);
    EXPECT_EQ(client.ErrorCode(), ECONNRESET); // the first failure is kept
    EXPECT_EQ(client.TakeReceived(), QByteArray("before the reset"));
}

// Writes after the peer has gone fail with an error code; the process gets
// no SIGPIPE (which would end it).
TEST_F(TcpClientTest, WritingToAPeerThatHasGoneIsAnErrorNotASignal)
{
    const SigpipeByDefault sigpipe;
    ASSERT_TRUE(sigpipe.ok());

    ASSERT_NO_FATAL_FAILURE(ConnectToAPeerThatGoes());

    EXPECT_EQ(client.WriteBytes("more", 4), 0);
    EXPECT_TRUE(client.ErrorCode() == EPIPE || client.ErrorCode() == ECONNRESET) << client.ErrorCode();
    EXPECT_EQ(client.ErrorText(), QString::fromLocal8Bit(std::strerror(client.ErrorCode())));

}

// ---- the file handed to the connection by the kernel ----

// A file of the stream pattern; the test's own, removed with it.
class PatternFile {
public:
    explicit PatternFile(qint64 size)
    {
        if (!file_.open())
            return;
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 p = 0; p < size; ++p)
            bytes[p] = PatternByte(p);
        file_.write(bytes);
        file_.flush();
        fd_ = Fd(::open(QFile::encodeName(file_.fileName()).constData(), O_RDONLY | O_CLOEXEC));
    }
    int fd() const { return fd_.get(); }

private:
    QTemporaryFile file_;
    Fd fd_;
};

// The calls SendFile makes, put in by the tests: sendfile behaves as the
// system's up to sendfileFailsFrom and fails with sendfileError from there;
// a read fails with EIO from readFailsFrom on.
struct FakeFileCalls {
    static inline std::int64_t sendfileFailsFrom = 0;
    static inline int sendfileError = 0;
    static inline std::int64_t readFailsFrom = INT64_MAX;

    static ssize_t SendFile(int out, int in, off_t* offset, std::size_t count)
    {
        if (*offset >= sendfileFailsFrom) {
            errno = sendfileError;
            return -1;
        }
        count = std::min<std::size_t>(count, static_cast<std::size_t>(sendfileFailsFrom - *offset));
        return TcpClient::SystemFileCalls().sendfile(out, in, offset, count);
    }
    static ssize_t Pread(int fd, void* buffer, std::size_t count, off_t offset)
    {
        if (offset >= readFailsFrom) {
            errno = EIO;
            return -1;
        }
        count = std::min<std::size_t>(count, static_cast<std::size_t>(readFailsFrom - offset));
        return TcpClient::SystemFileCalls().pread(fd, buffer, count, offset);
    }
};

class TcpClientFileTest : public TcpClientTest {
protected:
    void TearDown() override { TcpClient::SetFileCalls(TcpClient::SystemFileCalls()); }
};

// The bytes come from the file at the offset asked for, a piece that does
// not fit is taken in part, a full connection takes nothing and says so,
// and the file's own position stays where it was.
TEST_F(TcpClientFileTest, SendFileTakesThePieceAtItsOffsetAsFarAsThereIsRoom)
{
    Connect();
    const int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(client.Handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    PatternFile file(4 * 1024 * 1024);
    ASSERT_GE(file.fd(), 0);

    constexpr qint64 kFrom = 1000;
    constexpr int kPiece = 1024 * 1024;
    qint64 accepted = 0;
    bool partial = false;
    int refusals = 0;
    for (int i = 0; i < 10000 && refusals < 3; ++i) {
        const TcpClient::FileSendResult r = client.SendFile(file.fd(), kFrom + accepted, kPiece);
        ASSERT_TRUE(r.what == TcpClient::FileSend::Sent || r.what == TcpClient::FileSend::NoRoom) << int(r.what);
        ASSERT_EQ(r.what == TcpClient::FileSend::NoRoom, r.bytes == 0);
        ASSERT_LE(r.bytes, kPiece);
        partial = partial || (r.bytes > 0 && r.bytes < kPiece);
        refusals = r.bytes == 0 ? refusals + 1 : 0;
        accepted += r.bytes;
    }
    EXPECT_EQ(refusals, 3) << "the connection never filled up";
    EXPECT_TRUE(partial);
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 3 * 1024 * 1024) << "more taken than the buffers of both ends hold";
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 0);
    EXPECT_EQ(client.ErrorCode(), 0);

    const QByteArray got = ReadUpTo(peer.get(), accepted);
    ASSERT_EQ(got.size(), accepted);
    for (qint64 p = 0; p < accepted; ++p)
        ASSERT_EQ(got[p], PatternByte(kFrom + p)) << "at stream position " << p;
    client.Deactivate();
    EXPECT_EQ(ReadUpTo(peer.get(), 1), QByteArray()) << "more arrived than was reported accepted";
}

// A file that has shrunk below the offset ends there; the connection is
// fine.
TEST_F(TcpClientFileTest, SendFileFromTheFilesEndSaysItEnded)
{
    Connect();
    PatternFile file(5000);
    const TcpClient::FileSendResult r = client.SendFile(file.fd(), 5000, 1024);
    EXPECT_EQ(r.what, TcpClient::FileSend::FileEnded);
    EXPECT_EQ(r.bytes, 0);
    EXPECT_EQ(client.ErrorCode(), 0);
    EXPECT_TRUE(client.IsConnected());
}

struct SendFileFailure {
    const char* name;
    int sendfileError;
    bool fileReads; // the file reads fine over the piece
    TcpClient::FileSend what;
    int fileError;
    int connectionError;
};

const SendFileFailure kSendFileFailures[] = {
    // The kernel cannot send from this file: the caller writes instead, and
    // nothing has failed.
    {"NotForThisFile", EINVAL, true, TcpClient::FileSend::Unsupported, 0, 0},
    {"NotInThisKernel", ENOSYS, true, TcpClient::FileSend::Unsupported, 0, 0},
    // The file does not read either: its error, the connection is fine.
    {"FileDoesNotRead", EIO, false, TcpClient::FileSend::FileFailed, EIO, 0},
    // The file reads: the call's error is the connection's.
    {"FileReadsFine", EIO, true, TcpClient::FileSend::ConnectionFailed, 0, EIO},
    {"NoMemoryFileReadsFine", ENOMEM, true, TcpClient::FileSend::ConnectionFailed, 0, ENOMEM},
};

void PrintTo(const SendFileFailure& c, std::ostream* os)
{
    *os << c.name;
}

class TcpClientFileFailureTest : public TcpClientFileTest, public ::testing::WithParamInterface<SendFileFailure> {};

// Part of the piece goes out, then the call fails from the file's second
// KiB on; the next call tells whose failure it was.
TEST_P(TcpClientFileFailureTest, TellsTheFilesFailureFromTheConnections)
{
    const SendFileFailure& c = GetParam();
    Connect();
    PatternFile file(64 * 1024);
    FakeFileCalls::sendfileFailsFrom = 2048;
    FakeFileCalls::sendfileError = c.sendfileError;
    FakeFileCalls::readFailsFrom = c.fileReads ? INT64_MAX : 6000;
    TcpClient::SetFileCalls({FakeFileCalls::SendFile, FakeFileCalls::Pread});

    const TcpClient::FileSendResult first = client.SendFile(file.fd(), 1024, 16 * 1024);
    EXPECT_EQ(first.what, TcpClient::FileSend::Sent);
    EXPECT_EQ(first.bytes, 1024);
    const TcpClient::FileSendResult r = client.SendFile(file.fd(), 2048, 16 * 1024);
    EXPECT_EQ(r.what, c.what);
    EXPECT_EQ(r.bytes, 0);
    EXPECT_EQ(r.fileError, c.fileError);
    EXPECT_EQ(client.ErrorCode(), c.connectionError);
    EXPECT_EQ(client.IsConnected(), c.connectionError == 0);
    const QByteArray got = ReadUpTo(peer.get(), 1024);
    ASSERT_EQ(got.size(), 1024);
    EXPECT_EQ(got[0], PatternByte(1024));
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpClientFileFailureTest, ::testing::ValuesIn(kSendFileFailures),
                         [](const ::testing::TestParamInfo<SendFileFailure>& info) { return info.param.name; });

// sendfile has no MSG_NOSIGNAL: a peer that has gone is still an error
// code, not the SIGPIPE that would end the process, and none is left
// pending; the file is not blamed.
TEST_F(TcpClientFileTest, SendFileToAPeerThatHasGoneIsTheConnectionsErrorNotASignal)
{
    const SigpipeByDefault sigpipe;
    ASSERT_TRUE(sigpipe.ok());

    PatternFile file(8192);
    ASSERT_NO_FATAL_FAILURE(ConnectToAPeerThatGoes());
    // The reset taken off the socket, so that the next call meets EPIPE.
    int pending = 0;
    socklen_t length = sizeof pending;
    ASSERT_EQ(::getsockopt(client.Handle(), SOL_SOCKET, SO_ERROR, &pending, &length), 0);

    const TcpClient::FileSendResult r = client.SendFile(file.fd(), 0, 8192);
    EXPECT_EQ(r.what, TcpClient::FileSend::ConnectionFailed);
    EXPECT_EQ(r.fileError, 0);
    EXPECT_TRUE(client.ErrorCode() == EPIPE || client.ErrorCode() == ECONNRESET) << client.ErrorCode();
    sigset_t waiting;
    sigemptyset(&waiting);
    ASSERT_EQ(::sigpending(&waiting), 0);
    EXPECT_EQ(sigismember(&waiting, SIGPIPE), 0);
    // A later call stays with the first failure.
    EXPECT_EQ(client.SendFile(file.fd(), 0, 8192).what, TcpClient::FileSend::ConnectionFailed);

}

// The kernel moves a file to a socket page by page: a call whose later page
// meets the closed connection returns the bytes it moved and has raised
// SIGPIPE all the same.  That signal must not reach the process either.
TEST_F(TcpClientFileTest, APartialSendFileThatRaisedSigpipeLeavesNoSignal)
{
    const SigpipeByDefault sigpipe;
    ASSERT_TRUE(sigpipe.ok());
    Connect();
    PatternFile file(8192);
    TcpClient::SetFileCalls({[](int out, int in, off_t* offset, std::size_t count) -> ssize_t {
                                 const ssize_t n = TcpClient::SystemFileCalls().sendfile(out, in, offset, std::min<std::size_t>(count, 1024));
                                 ::pthread_kill(::pthread_self(), SIGPIPE);
                                 return n;
                             },
                             FakeFileCalls::Pread});

    const TcpClient::FileSendResult r = client.SendFile(file.fd(), 0, 8192);
    EXPECT_EQ(r.what, TcpClient::FileSend::Sent);
    EXPECT_EQ(r.bytes, 1024);
    sigset_t waiting;
    sigemptyset(&waiting);
    ASSERT_EQ(::sigpending(&waiting), 0);
    EXPECT_EQ(sigismember(&waiting, SIGPIPE), 0);
}

TEST_F(TcpClientTest, WaitForActivityWakesOnTheConnectAndOnArrivingData)
{
    Configure();
    ASSERT_TRUE(client.Activate());
    EXPECT_TRUE(client.WaitForActivity(20000));
    EXPECT_FALSE(client.WaitForActivity(20)) << "a completed connect wakes once, then the line is quiet";
    EXPECT_TRUE(client.IsConnected());
    peer = AcceptTcp(listener.get());
    ASSERT_TRUE(peer.ok());

    std::thread sender([&] {
        zt::SleepMs(100);
        ::send(peer.get(), "x", 1, MSG_NOSIGNAL);
    });
    const bool woke = client.WaitForActivity(60000);
    sender.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(client.BytesWaiting(), 1);
}

// A full send buffer: the wait for room sleeps until the peer reads, and
// returns at once for a connection that is over.
TEST_F(TcpClientTest, WaitForRoomWakesWhenThePeerReads)
{
    EXPECT_FALSE(client.WaitForRoom(10)); // no socket: sleeps it out
    Connect();
    const int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(client.Handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    EXPECT_TRUE(client.WaitForRoom(0));
    const QByteArray block(65536, 'x');
    qint64 accepted = 0;
    for (int refusals = 0; refusals < 3;) {
        const int n = client.WriteBytes(block.constData(), block.size());
        accepted += n;
        if (n == 0)
            ++refusals;
    }
    EXPECT_FALSE(client.CanTakeData());
    const std::int64_t before = NowMs();
    EXPECT_FALSE(client.WaitForRoom(50));
    EXPECT_GE(NowMs() - before, 45);

    std::thread reader([&] {
        zt::SleepMs(100);
        ReadUpTo(peer.get(), static_cast<int>(accepted));
    });
    const bool woke = client.WaitForRoom(60000);
    reader.join();
    EXPECT_TRUE(woke);
    EXPECT_GT(client.WriteBytes(block.constData(), 1024), 0);

    peer.reset();
    EXPECT_TRUE(WaitOn(client, [&] { return client.WriteBytes("x", 1) == 0 && client.ErrorCode() != 0; }));
    EXPECT_TRUE(client.WaitForRoom(60000));
}

// The descriptor as a read source of the protocol's event: received data and
// the peer's close wake a wait on the event.
TEST_F(TcpClientTest, HandleWakesAnAutoResetEvent)
{
    zt::AutoResetEvent event(QStringLiteral("QXHANDLE01"));
    ASSERT_TRUE(event.valid());
    Connect();
    event.addReadSource(client.Handle());
    EXPECT_FALSE(event.wait(20));

    std::thread sender([&] {
        zt::SleepMs(100);
        ::send(peer.get(), "x", 1, MSG_NOSIGNAL);
    });
    const bool woke = event.wait(60000);
    sender.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(client.TakeReceived(), QByteArray("x"));
    EXPECT_FALSE(event.wait(0));

    peer.reset();
    EXPECT_TRUE(event.wait(60000));
    EXPECT_FALSE(client.IsConnected());
    event.removeReadSource(client.Handle());
}

// The upload's own setting: the tool's address in its namespace, port 80 of
// the box in the box's namespace.
TEST(TcpClientBetweenNamespaces, ConnectsFromTheToolsAddressToPortEightyOfTheBox)
{
    zt::test::NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    const QByteArray boxIp = pair.options().boxIp.toLatin1();
    Fd box = ListenInNamespace(pair.boxNamespace(), boxIp.constData(), 80);
    ASSERT_TRUE(box.ok()) << "no listener on port 80 in the box's namespace";

    TcpClient client;
    client.Deactivate();
    client.SetRemoteHost(pair.options().boxIp);
    client.SetLocalHost(pair.options().toolIp);
    client.SetRemotePort(QStringLiteral("80"));
    ASSERT_TRUE(client.Activate()) << client.ErrorText().toStdString();
    client.SetSendQueue(false);
    ASSERT_TRUE(WaitOn(client, [&] { return client.IsConnected() || client.ErrorCode() != 0; }));
    ASSERT_TRUE(client.IsConnected()) << client.ErrorText().toStdString();

    QString from;
    Fd peer = AcceptTcp(box.get(), &from);
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(from, pair.options().toolIp);

    const QByteArray line("PUT /FLASH HTTP/1.1\r\n");
    EXPECT_EQ(client.WriteText(line), line.size());
    EXPECT_EQ(ReadUpTo(peer.get(), line.size()), line);
    const QByteArray answer("HTTP/1.1 200 OK\r\n\r\n");
    Send(peer.get(), answer);
    ASSERT_TRUE(WaitOn(client, [&] { return client.BytesWaiting() == answer.size(); }));
    EXPECT_EQ(client.TakeReceived(), answer);
    client.Deactivate();
}

// A peer whose program reads what its kernel holds and sends nothing of
// its own: its kernel tells of the larger room only once the room has
// doubled, so the client goes on seeing the room it had; with the idle
// probes on, each probe's answer carries the room as it is now.
TEST(TcpClientBetweenNamespaces, IdleProbesShowWhatThePeersProgramRead)
{
    zt::test::NetnsPair pair;
    if (!pair.ok())
        GTEST_SKIP() << pair.error().toStdString();
    const QByteArray boxIp = pair.options().boxIp.toLatin1();
    Fd box = ListenInNamespace(pair.boxNamespace(), boxIp.constData(), 80, 256 * 1024);
    ASSERT_TRUE(box.ok());

    TcpClient client;
    EXPECT_FALSE(client.SetIdleProbes(true)); // no socket
    client.SetRemoteHost(pair.options().boxIp);
    client.SetLocalHost(pair.options().toolIp);
    client.SetRemotePort(QStringLiteral("80"));
    ASSERT_TRUE(client.Activate()) << client.ErrorText().toStdString();
    ASSERT_TRUE(WaitOn(client, [&] { return client.IsConnected() || client.ErrorCode() != 0; }));
    ASSERT_TRUE(client.IsConnected()) << client.ErrorText().toStdString();
    Fd peer = AcceptTcp(box.get(), nullptr);
    ASSERT_TRUE(peer.ok());

    // Less than half of the peer's room, so that reading it does not
    // double the room; all of it acknowledged, none of it read.
    const QByteArray body(100000, 'x');
    for (int sent = 0; sent < body.size();) {
        sent += client.WriteBytes(body.constData() + sent, body.size() - sent);
        ASSERT_EQ(client.ErrorCode(), 0);
        client.WaitForRoom(10);
    }
    const std::int64_t giveUp = NowMs() + 10000;
    while (client.UnacknowledgedBytes() > 0 && NowMs() < giveUp)
        zt::SleepMs(1);
    ASSERT_EQ(client.UnacknowledgedBytes(), 0);
    const std::int64_t before = client.PeerWindow();
    ASSERT_GT(before, 0);

    EXPECT_EQ(ReadUpTo(peer.get(), body.size()).size(), body.size());
    zt::SleepMs(2500);
    EXPECT_EQ(client.PeerWindow(), before) << "the peer's kernel told of its room by itself";

    ASSERT_TRUE(client.SetIdleProbes(true));
    const std::int64_t until = NowMs() + 10000;
    while (client.PeerWindow() <= before && NowMs() < until)
        zt::SleepMs(10);
    EXPECT_GT(client.PeerWindow(), before);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.SetIdleProbes(false));
    client.Deactivate();
}

} // namespace
