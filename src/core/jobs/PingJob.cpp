// Ping: a no-operation request that shows whether the box's loader answers.
#include "session/JobSession.h"
#include "common/Exceptions.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

namespace zt {

namespace {

QString NotOkText()
{
    return Translate(12, QStringLiteral("Ping result: NOT OK!!!"));
}

// Whether the answer was the NOP answer.
bool ReportPing(JobSession& session, std::int32_t result)
{
    DebugLog(1, QStringLiteral("server: got NOP, result: ") + QString::number(result));
    const bool ok = result == std::int32_t(QxNopAnswer);
    if (ok)
        DebugLog(0, TimedLine(Translate(11, QStringLiteral("Ping result: OK, box is alive and speaking to us"))));
    else
        DebugLog(0, TimedLine(NotOkText()));
    session.qx().ping_ok = ok;
    return ok;
}

} // namespace

JobOutcome PingBox(JobSession& session)
{
    JobFrame job(session, QStringLiteral("ping"));
    job.purpose = QStringLiteral("Testing the link to the box");
    bool reported = false;
    // A wrong answer fails the job; the log's line is its report.
    job.onFailure = [](const EFlashError&) {};
    // The socket layer's silent abort: the request got no answer.
    job.onUnexpected = [&](const QString&) {
        if (!reported)
            ReportPing(session, -1);
    };
    return job.run([&] {
        // No fallback to the other transport here: the test is of the link
        // the jobs use.
        DebugLog(1, QString());
        std::uint8_t packet[QxLenNop];
        qxtest_build_nop(session.qx(), packet, int(sizeof packet));
        const std::int32_t result = JobRequest(session, packet, int(sizeof packet), QxDefaultTimeoutS).orMinusOne();
        reported = true;
        if (!ReportPing(session, result))
            throw EFlashError(NotOkText());
    });
}

} // namespace zt
