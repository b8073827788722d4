// The body over TCP, which the kernel takes straight from the image file:
// a kernel or file system that cannot do that (the job reads and writes the
// rest itself), a file that fails to read under the body (its own error,
// not the connection's), and a sendfile failure the file does not explain
// (the connection's).
#include "HttpE2E.h"

#include "net/TcpClient.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <climits>

using namespace zt;
using namespace zt::test;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// sendfile as the system's up to sendfileFailsFrom, then failing with
// sendfileError; reads of the file failing with EIO from readFailsFrom on.
// The job's buffered path reads with read(), which stays the system's.
struct Calls {
    static inline std::int64_t sendfileFailsFrom = LLONG_MAX;
    static inline int sendfileError = 0;
    static inline std::int64_t readFailsFrom = LLONG_MAX;

    static ssize_t SendFile(int out, int in, off_t* offset, std::size_t count)
    {
        if (*offset >= sendfileFailsFrom) {
            errno = sendfileError;
            return -1;
        }
        count = std::min<std::size_t>(count, static_cast<std::size_t>(sendfileFailsFrom - *offset));
        return ::sendfile(out, in, offset, count);
    }
    static ssize_t Pread(int fd, void* buffer, std::size_t count, off_t offset)
    {
        if (offset >= readFailsFrom) {
            errno = EIO;
            return -1;
        }
        count = std::min<std::size_t>(count, static_cast<std::size_t>(readFailsFrom - offset));
        return ::pread(fd, buffer, count, offset);
    }
};

struct BodyCase {
    const char* name;
    std::int64_t sendfileFailsFrom;
    int sendfileError;
    std::int64_t readFailsFrom;
    QString failure; // the job's failure text; empty: the flash succeeds
};

void PrintTo(const BodyCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpTcpBody : public testing::TestWithParam<BodyCase> {
protected:
    void TearDown() override { TcpClient::SetFileCalls(TcpClient::SystemFileCalls()); }
};

TEST_P(HttpTcpBody, GoesOnOrFailsWithTheRightReason)
{
    const BodyCase& c = GetParam();
    ZT_E2E(e, HttpBox("QX230", true));
    ASSERT_TRUE(MakeReady(e, true));
    ImageFiles images;
    const qint64 size = 6 * MiB + 333;
    const QString image = images.make(size, 5);
    Calls::sendfileFailsFrom = c.sendfileFailsFrom;
    Calls::sendfileError = c.sendfileError;
    Calls::readFailsFrom = c.readFailsFrom;
    TcpClient::SetFileCalls({Calls::SendFile, Calls::Pread});
    {
        JobGuard guard(e, 90000);
        Flash(e, image);
    }
    ASSERT_NE(LastJob(e), nullptr);
    const std::string memo = e.rec.memo.toStdString();
    if (c.failure.isEmpty()) {
        EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << memo;
        QString body;
        ASSERT_TRUE(e.sim().waitForEvent("http-body", 5000, &body));
        EXPECT_EQ(BoxSimProcess::field(body, "crc-ok"), "1");
        EXPECT_TRUE(ReadFile(e.sim().flashFile()) == ReadFile(image)) << "the box's copy differs from the file";
        EXPECT_EQ(e.form().PB_Progress.position, size);
    } else {
        EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Failed) << memo;
        EXPECT_EQ(Status(e), c.failure) << memo;
        EXPECT_EQ(BoxesOf(e, MsgType::Error), QStringList{c.failure});
        EXPECT_EQ(e.form().PB_Progress.position, 0);
        EXPECT_EQ(e.sim().eventCount("flash-written"), 0);
    }
    EXPECT_TRUE(e.form().session().comPort().Connected());
    EXPECT_TRUE(e.form().Bt_Flash.enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpTcpBody,
    testing::Values(
        // The file system cannot hand the file to the socket at all, or the
        // kernel lacks the call: every byte is read and written.
        BodyCase{"NoSendfileForThisFile", 0, EINVAL, LLONG_MAX, {}},
        BodyCase{"NoSendfileInThisKernel", 0, ENOSYS, LLONG_MAX, {}},
        // It stops being possible under the body: the rest goes the other
        // way from where the kernel stopped, not from the start.
        BodyCase{"SendfileEndsUnderTheBody", 3 * MiB + 512, EINVAL, LLONG_MAX, {}},
        // The disk fails under the body: the file's error as for any read,
        // not the connection's.
        BodyCase{"ReadErrorUnderTheBody", 2 * MiB + 100, EIO, 2 * MiB + 100, QStringLiteral("ERROR reading File 5 (Input/output error)")},
        // A failure that reading the file does not repeat is the
        // connection's.
        BodyCase{"FailureTheFileDoesNotExplain", 2 * MiB, EIO, LLONG_MAX,
                 QStringLiteral("ERROR [Input/output error], upload aborted!")}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

} // namespace
