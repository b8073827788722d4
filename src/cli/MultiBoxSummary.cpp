// The end of a run on several boxes: the summary per slot, the station's
// line and the exit status.
#include "MultiBoxDisplay.h"
#include "MultiBoxText.h"
#include "TerminalText.h"

#include <QJsonArray>
#include <algorithm>

namespace zt::cli {

using namespace display;

int CombinedExitStatus(const std::vector<int>& statuses, bool interrupted)
{
    int highest = ExitOk;
    for (const int status : statuses)
        highest = std::max(highest, status);
    if (highest == ExitOk)
        return ExitOk;
    return interrupted ? int(ExitAborted) : highest;
}

QString MultiBoxDisplay::stationLine() const
{
    int passed = 0, failed = 0;
    for (const Box& b : boxes_) {
        passed += b.passed;
        failed += b.failed;
    }
    const int total = passed + failed;
    QString line = QStringLiteral("station: %1 %2, %3 passed, %4 failed")
                       .arg(total)
                       .arg(total == 1 ? QStringLiteral("box") : QStringLiteral("boxes"))
                       .arg(passed)
                       .arg(failed);
    if (total > 0)
        line += QStringLiteral(", yield %1%").arg(100.0 * passed / total, 0, 'f', 1);
    const std::int64_t elapsed = now() - startedMs_;
    if (total > 0 && elapsed > 0)
        line += QStringLiteral(", %1 boxes per hour").arg(total * 3600000.0 / double(elapsed), 0, 'f', 0);
    return line;
}

int MultiBoxDisplay::finish(bool interrupted)
{
    if (finished_)
        return status_;
    for (Box& b : boxes_) {
        if (b.finished)
            continue;
        // A box that began and has no result; a slot of --continuous that
        // waited for its next box has none to give.
        if (!b.boxDone && (!options_.continuous || b.ready))
            takeResult(b, interrupted ? QStringLiteral("aborted") : QStringLiteral("failed"),
                       interrupted ? ExitAborted : ExitJobFailed, QStringLiteral("the box's run ended without a result"));
        b.finished = true;
    }
    if (table_)
        draw();
    finished_ = true;
    drawTimer_.stop();

    QStringList failed;
    QString lines;
    QJsonArray list;
    int boxes = 0;
    for (const Box& b : boxes_) {
        boxes += b.passed + b.failed;
        if (b.failed > 0)
            failed << b.port;
        QString line = b.port + QStringLiteral(": ");
        if (options_.continuous) {
            line += QStringLiteral("%1 %2, %3 passed, %4 failed")
                        .arg(b.passed + b.failed)
                        .arg(b.passed + b.failed == 1 ? QStringLiteral("box") : QStringLiteral("boxes"))
                        .arg(b.passed)
                        .arg(b.failed);
            if (b.passed + b.failed > 0)
                line += QStringLiteral("; last: ") + options_.commandName + u' ' + b.outcome;
        } else {
            if (!b.identity.model.isEmpty())
                line += b.identity.model + u' ';
            line += options_.commandName + u' ' + b.outcome;
            if (!b.detail.isEmpty())
                line += QStringLiteral(": ") + PlainText(b.detail).simplified();
        }
        lines += line + u'\n';
        QJsonObject entry{{QStringLiteral("slot"), b.port},
                          {QStringLiteral("port"), b.device.isEmpty() ? b.port : b.device},
                          {QStringLiteral("outcome"), b.outcome},
                          {QStringLiteral("status"), b.status}};
        InsertIdentity(entry, b.identity);
        if (b.ready)
            entry.insert(QStringLiteral("mode"), b.mode);
        if (!b.detail.isEmpty())
            entry.insert(QStringLiteral("detail"), PlainText(b.detail));
        if (options_.continuous) {
            entry.insert(QStringLiteral("boxes"), b.passed + b.failed);
            entry.insert(QStringLiteral("passed"), b.passed);
            entry.insert(QStringLiteral("failed"), b.failed);
        }
        if (b.flashChanged)
            entry.insert(QStringLiteral("flash_changed"), true);
        list.append(entry);
    }
    int status = CombinedExitStatus(statuses_, interrupted);
    // A run of --continuous that did not end by itself.
    if (options_.continuous && interrupted)
        status = ExitAborted;
    status_ = status;
    const QString outcome = status == ExitOk ? QStringLiteral("succeeded")
        : interrupted                        ? QStringLiteral("aborted")
                                             : QStringLiteral("failed");
    const int count = options_.continuous ? boxes : int(boxes_.size());
    int failedCount = int(failed.size());
    if (options_.continuous) {
        failedCount = 0;
        for (const Box& b : boxes_)
            failedCount += b.failed;
    }
    QString last = QStringLiteral("result: %1 %2 on %3 of %4 boxes")
                       .arg(options_.commandName, outcome)
                       .arg(status == ExitOk ? count : failedCount)
                       .arg(count);
    if (!failed.isEmpty())
        last += QStringLiteral(": ") + failed.join(QStringLiteral(", "));
    if (options_.continuous)
        lines += stationLine() + u'\n';
    Write(human_, lines + last + u'\n');

    QJsonObject summary{{QStringLiteral("event"), QStringLiteral("summary")},
                        {QStringLiteral("command"), options_.commandName},
                        {QStringLiteral("outcome"), outcome},
                        {QStringLiteral("status"), status},
                        {QStringLiteral("boxes"), list},
                        {QStringLiteral("failed"), QJsonArray::fromStringList(failed)}};
    if (options_.continuous) {
        int passed = 0;
        for (const Box& b : boxes_)
            passed += b.passed;
        QJsonObject station{{QStringLiteral("boxes"), boxes},
                            {QStringLiteral("passed"), passed},
                            {QStringLiteral("failed"), boxes - passed},
                            {QStringLiteral("yield"), boxes > 0 ? double(passed) / boxes : 0.0}};
        const std::int64_t elapsed = now() - startedMs_;
        if (elapsed > 0)
            station.insert(QStringLiteral("boxes_per_hour"), boxes * 3600000.0 / double(elapsed));
        summary.insert(QStringLiteral("station"), station);
    }
    emitJson(summary);
    return status;
}


} // namespace zt::cli
