// Ping: a no-operation request that shows whether the box's loader answers.
#include "app/Form1.h"
#include "common/Exceptions.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "jobs/JobFrame.h"
#include "jobs/QxJob.h"
#include "locale/mylocales.h"
#include "qxtest/qxtest.h"

namespace zt {

namespace {

QString NotOkText()
{
    return Translate(12, QStringLiteral("Ping result: NOT OK!!!"));
}

// Whether the answer was the NOP answer.
bool ReportPing(TForm1& form, std::int32_t result)
{
    DebugLog(1, QStringLiteral("server: got NOP, result: ") + QString::number(result));
    const bool ok = result == std::int32_t(QxNopAnswer);
    if (ok)
        DebugLog(0, TimedLine(Translate(11, QStringLiteral("Ping result: OK, box is alive and speaking to us ;-)"))));
    else
        DebugLog(0, TimedLine(NotOkText()));
    form.qx().ping_ok = ok;
    return ok;
}

} // namespace

void TForm1::ButtonPingClick()
{
    HandlerRan("ButtonPingClick");
    JobFrame job(*this, QStringLiteral("ping"));
    job.purpose = QStringLiteral("Testing the link to the box");
    bool reported = false;
    // A wrong answer fails the job; the log's line is its report.
    job.onFailure = [](const EFlashError&) {};
    // The socket layer's silent abort: the request got no answer.
    job.onUnexpected = [&](const QString&) {
        if (!reported)
            ReportPing(*this, -1);
    };
    job.run([&] {
        // No fallback to the other transport here: the test is of the link
        // the jobs use.
        DebugLog(1, QString());
        std::uint8_t packet[QxLenNop];
        qxtest_build_nop(qx(), packet, int(sizeof packet));
        const std::int32_t result = JobRequest(*this, packet, int(sizeof packet));
        reported = true;
        if (!ReportPing(*this, result))
            throw EFlashError(NotOkText());
    });
}

} // namespace zt
