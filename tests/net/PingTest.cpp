// ICMP echo against the host's loopback and against private network stacks
// in which the kernel's own echo answer is switched off.
#include "net/Ping.h"

#include "NetTestUtil.h"
#include "common/Clock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using zt::NowMs;
using zt::PingAddress;
using zt::test::DropNetRawCapability;
using zt::test::RunInFreshNetNamespace;
using zt::test::WriteSysctl;

const char* const kIgnoreEcho = "/proc/sys/net/ipv4/icmp_echo_ignore_all";
const char* const kPingGroups = "/proc/sys/net/ipv4/ping_group_range";

// Why this process cannot send ICMP echo at all (neither socket kind may be
// opened: not root, and the system keeps the datagram socket from its
// group), or "" when it can.
QString NoIcmpReason()
{
    for (int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            return QString();
        }
    }
    return QStringLiteral("this process may open neither an ICMP datagram socket (ping_group_range) nor a raw one");
}

TEST(PingAddress, LoopbackAnswers)
{
    if (const QString why = NoIcmpReason(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    EXPECT_TRUE(PingAddress(QStringLiteral("127.0.0.1"), 2000));
}

TEST(PingAddress, WithoutAnIcmpSocketTheAnswerIsFalse)
{
    if (NoIcmpReason().isEmpty())
        GTEST_SKIP() << "this process can send ICMP echo";
    const auto start = NowMs();
    EXPECT_FALSE(PingAddress(QStringLiteral("127.0.0.1"), 2000));
    EXPECT_LT(NowMs() - start, 1500) << "nothing could be sent, so nothing is awaited";
}

TEST(PingAddress, PartsAreCutToTheirLowEightBits)
{
    if (const QString why = NoIcmpReason(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // 383 is 0x17F: the first octet is 127.
    EXPECT_TRUE(PingAddress(QStringLiteral("383.0.0.1"), 2000));
    EXPECT_TRUE(PingAddress(QStringLiteral("127.0.0.257"), 2000));
}

TEST(PingAddress, MalformedAddressesFailAtOnce)
{
    for (const char* text : {"", "127.0.0", "127.0.0.1.5", "127.0.0.x", "127..0.1", "127.0.0.", "a.b.c.d",
                             "127.0.0.1 ", " 127.0.0.1", "localhost"}) {
        const auto start = NowMs();
        EXPECT_FALSE(PingAddress(QString::fromLatin1(text), 3000)) << text;
        EXPECT_LT(NowMs() - start, 1500) << text << ": nothing is sent, so nothing is awaited";
    }
}

// In a namespace whose kernel ignores echo requests nobody answers.
TEST(PingAddress, NoAnswerGivesFalseAfterTheTimeOut)
{
    bool result = true;
    std::int64_t elapsed = 0;
    QString why;
    const bool ran = RunInFreshNetNamespace(
        [&] {
            ASSERT_TRUE(WriteSysctl(kIgnoreEcho, "1"));
            const auto start = NowMs();
            result = PingAddress(QStringLiteral("127.0.0.1"), 300);
            elapsed = NowMs() - start;
        },
        &why);
    if (!ran)
        GTEST_SKIP() << why.toStdString();
    EXPECT_FALSE(result);
    EXPECT_GE(elapsed, 299);
    EXPECT_LT(elapsed, 300 + 3000);
}

TEST(PingAddress, UnprivilegedDatagramSocketWhereTheSystemAllowsIt)
{
    bool allowed = false;
    bool refused = true;
    QString why;
    const bool ran = RunInFreshNetNamespace(
        [&] {
            ASSERT_TRUE(DropNetRawCapability()); // no raw socket from here on
            const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
            ASSERT_LT(raw, 0);
            // The namespace starts with no group allowed: neither socket opens.
            refused = PingAddress(QStringLiteral("127.0.0.1"), 1000);
            ASSERT_TRUE(WriteSysctl(kPingGroups, "0 2147483647"));
            allowed = PingAddress(QStringLiteral("127.0.0.1"), 2000);
        },
        &why);
    if (!ran)
        GTEST_SKIP() << why.toStdString();
    EXPECT_FALSE(refused);
    EXPECT_TRUE(allowed);
}

// A responder that answers every echo request to 127.0.0.1 with a reply it
// chooses, so that the matching of replies can be checked.
enum class Answer { Right, WrongSequence, WrongIdentifier, WrongSource, Request };

std::uint16_t Checksum(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (length & 1)
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void Respond(Answer answer, int nsFd, std::atomic<bool>& stop, std::atomic<int>& answered)
{
    if (::setns(nsFd, CLONE_NEWNET) != 0)
        return;
    const int listen = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int reply = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (listen < 0 || reply < 0)
        return;
    if (answer == Answer::WrongSource) {
        sockaddr_in other;
        std::memset(&other, 0, sizeof other);
        other.sin_family = AF_INET;
        other.sin_addr.s_addr = htonl(0x7F000002u);
        ::bind(reply, reinterpret_cast<const sockaddr*>(&other), sizeof other);
    }
    while (!stop) {
        pollfd p = {listen, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1)
            continue;
        std::uint8_t packet[256];
        const ssize_t n = ::recv(listen, packet, sizeof packet, 0);
        if (n < 28)
            continue;
        const std::size_t offset = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
        std::uint8_t* icmp = packet + offset;
        if (static_cast<std::size_t>(n) < offset + 8 || icmp[0] != ICMP_ECHO)
            continue;
        std::uint8_t out[8];
        std::memcpy(out, icmp, 8);
        out[0] = answer == Answer::Request ? ICMP_ECHO + 5 /* timestamp, not a reply */ : ICMP_ECHOREPLY;
        if (answer == Answer::WrongSequence)
            out[7] ^= 1;
        if (answer == Answer::WrongIdentifier)
            out[5] ^= 1;
        out[2] = out[3] = 0;
        const std::uint16_t sum = Checksum(out, sizeof out);
        out[2] = static_cast<std::uint8_t>(sum >> 8);
        out[3] = static_cast<std::uint8_t>(sum);
        sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7F000001u);
        if (::sendto(reply, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 8)
            ++answered;
    }
    ::close(listen);
    ::close(reply);
}

struct MatchCase {
    Answer answer;
    bool accepted;
    const char* name;
};

void PrintTo(const MatchCase& c, std::ostream* os)
{
    *os << c.name;
}

class PingMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PingMatchTest, OnlyTheMatchingReplyCounts)
{
    const MatchCase c = GetParam();
    bool result = !c.accepted;
    int answers = 0;
    QString why;
    const bool ran = RunInFreshNetNamespace(
        [&] {
            ASSERT_TRUE(WriteSysctl(kIgnoreEcho, "1"));
            const int nsFd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(nsFd, 0);
            std::atomic<bool> stop{false};
            std::atomic<int> answered{0};
            std::thread responder(Respond, c.answer, nsFd, std::ref(stop), std::ref(answered));
            zt::SleepMs(50); // responder listening
            result = PingAddress(QStringLiteral("127.0.0.1"), 400);
            stop = true;
            responder.join();
            ::close(nsFd);
            answers = answered;
        },
        &why);
    if (!ran)
        GTEST_SKIP() << why.toStdString();
    EXPECT_EQ(result, c.accepted);
    EXPECT_GE(answers, 1) << "the responder never saw the request";
}

INSTANTIATE_TEST_SUITE_P(Replies, PingMatchTest,
                         ::testing::Values(MatchCase{Answer::Right, true, "Right"},
                                           MatchCase{Answer::WrongSequence, false, "WrongSequence"},
                                           MatchCase{Answer::WrongIdentifier, false, "WrongIdentifier"},
                                           MatchCase{Answer::WrongSource, false, "WrongSource"},
                                           MatchCase{Answer::Request, false, "NotAReply"}),
                         [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

} // namespace
