#include "CliRecords.h"

#include "core/session/BoxSession.h"
#include "core/session/JobRecord.h"
#include "core/session/StoredSettings.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <cstdio>

namespace zt::cli {

using namespace records;

namespace {

RecordsChoice ChoiceFor(const CliOptions& options)
{
    const QString text = options.records ? *options.records : ReadStoredSettings().records;
    RecordsChoice choice;
    QString error;
    // The option was checked when parsed; a stored setting that is no
    // choice keeps the records in the file, as the window does.
    if (!ParseRecordsChoice(text, &choice, &error))
        ParseRecordsChoice(QString(), &choice, &error);
    return choice;
}

void Print(const QString& line)
{
    std::fputs((line + u'\n').toUtf8().constData(), stdout);
}

} // namespace

std::optional<QString> RecordOutcome(const QString& outcome, bool dryRun)
{
    if (outcome == QLatin1String("succeeded") || outcome == QLatin1String("matches"))
        return dryRun ? QStringLiteral("dry-run") : QStringLiteral("succeeded");
    if (outcome == QLatin1String("dry-run"))
        return outcome;
    if (outcome == QLatin1String("failed") || outcome == QLatin1String("differs"))
        return QStringLiteral("failed");
    if (outcome == QLatin1String("aborted") || outcome == QLatin1String("not-ready")
        || outcome == QLatin1String("refused"))
        return outcome;
    if (outcome == QLatin1String("not-offered"))
        return QStringLiteral("refused");
    return std::nullopt;
}

QString RecordJobName(const CliOptions& options)
{
    switch (options.command) {
    case Command::Flash:
        if (!options.backupFirst.isEmpty())
            return QStringLiteral("backup-and-flash");
        // The job's own name, as the window's record has it.
        return options.changedOnly ? QStringLiteral("flash-changed") : QStringLiteral("flash");
    case Command::Restore2ndStage:
        return QStringLiteral("second-stage");
    default:
        return options.commandName;
    }
}

CliRecorder::CliRecorder(const CliOptions& options)
    : options_(options), keeper_(std::make_unique<RecordKeeper>(ChoiceFor(options)))
{
    // What an earlier run could not send goes now, beside this run's work.
    keeper_->deliverInBackground();
}

CliRecorder::~CliRecorder() = default;

void CliRecorder::keep(const BoxSession& session, const QDateTime& reached, int status, const QString& outcome,
                       const QString& detail, const std::function<void(const QString&)>& complain,
                       const std::optional<FileFacts>& image)
{
    if (!keeper_->enabled() || !reached.isValid())
        return;
    const std::optional<QString> recorded = RecordOutcome(outcome, options_.dryRun);
    if (!recorded)
        return;
    RecordEnding ending;
    ending.frontEnd = QStringLiteral("cli");
    ending.outcome = *recorded;
    ending.status = status;
    ending.reason = status == 0 ? QString() : detail;
    ending.dryRun = options_.dryRun;
    const JobFacts& job = session.lastJob();
    // A job's frame ran (after this run reached the box): its record;
    // else the run's (the box never became ready, a refusal, a dry run).
    const bool ran = job.finished && job.started >= reached.addMSecs(-1) && !options_.dryRun;
    Record record = ran ? RecordOfJob(session, job, ending) : RecordOfRun(session, RecordJobName(options_), reached, ending);
    if (!ran && image) {
        record.image = QFileInfo(image->path).absoluteFilePath();
        record.imageSize = image->size;
        if (image->crc32)
            record.imageCrc32 = Crc32Text(*image->crc32);
    }
    const KeepResult kept = keeper_->keep(record);
    if (!kept.kept && kept.firstFailure)
        complain(QStringLiteral("the record of this job was not kept: ") + kept.error);
}

void CliRecorder::close(const std::function<void(const QString&)>& complain)
{
    const DeliveryResult result = keeper_->waitForDelivery();
    if (!result.reached)
        complain(QStringLiteral("records: %1 (%2 record(s) wait in %3 and are sent once the server answers)")
                     .arg(result.error)
                     .arg(result.waiting)
                     .arg(keeper_->choice().localFile));
}

int RunRecordsCommand(const CliOptions& options)
{
    RecordKeeper keeper(ChoiceFor(options));
    RecordQuery query;
    query.since = options.since;
    query.mac = options.mac;
    query.slot = options.slot;
    query.outcome = options.outcome;
    std::vector<Record> found;
    QString error;
    if (!keeper.enabled()) {
        std::fprintf(stderr, "zentaro-cli: records are off (--records none)\n");
        return ExitUsage;
    }
    if (!keeper.find(query, &found, &error)) {
        std::fprintf(stderr, "zentaro-cli: cannot read the records: %s\n", error.toLocal8Bit().constData());
        return ExitNotReady;
    }
    if (options.json) {
        for (const Record& r : found)
            Print(QString::fromUtf8(QJsonDocument(ToJson(r)).toJson(QJsonDocument::Compact)));
    } else if (options.csv) {
        // Records end with CRLF, as RFC 4180 has them.
        Print(CsvHeader() + u'\r');
        for (const Record& r : found)
            Print(CsvLine(r) + u'\r');
    } else {
        for (const Record& r : found) {
            QString line = QStringLiteral("%1  %2  %3  %4  %5  %6")
                               .arg(r.started, r.slot, r.model.isEmpty() ? QStringLiteral("-") : r.model,
                                    r.mac.isEmpty() ? QStringLiteral("-") : r.mac, r.job, r.outcome);
            if (!r.image.isEmpty())
                line += QStringLiteral("  %1 %2").arg(r.image, r.imageCrc32);
            if (!r.backup.isEmpty())
                line += QStringLiteral("  backup %1 %2").arg(r.backup, r.backupCrc32);
            if (!r.reason.isEmpty())
                line += QStringLiteral("  (%1)").arg(r.reason);
            Print(line);
        }
        if (found.empty())
            std::fprintf(stderr, "zentaro-cli: no records in %s\n", keeper.where().toLocal8Bit().constData());
    }
    return ExitOk;
}

} // namespace zt::cli
