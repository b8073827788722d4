#include "WindowRecords.h"

#include "common/Format.h"
#include "locale/Catalogue.h"
#include "session/BoxSession.h"
#include "session/JobRecord.h"

#include <QFileInfo>
#include <QLocale>

namespace zt {

using namespace records;

WindowRecords::WindowRecords(std::function<void(const QString&)> say) : say_(std::move(say))
{
    configure(QString());
}

WindowRecords::~WindowRecords()
{
    // The sending thread ends before this object does.
    keeper_.reset();
}

void WindowRecords::configure(const QString& setting)
{
    RecordsChoice choice;
    QString error;
    if (!ParseRecordsChoice(setting, &choice, &error)) {
        say_(QStringLiteral("Records: the setting %1 is %2; the records go to the file")
                 .arg(MaskConninfo(setting), error));
        ParseRecordsChoice(QString(), &choice, &error);
        setting_.clear();
    } else {
        setting_ = setting.trimmed();
    }
    keeper_.reset();
    keeper_ = std::make_unique<RecordKeeper>(choice);
    unreachableSaid_ = false;
    keeper_->setDeliveryListener([this](const DeliveryResult& result) {
        QMetaObject::invokeMethod(this, [this, result] { delivered(result); }, Qt::QueuedConnection);
    });
    // What an earlier run could not send goes now.
    keeper_->deliverInBackground();
}

QString WindowRecords::storedSetting() const
{
    return WithoutPassword(setting_);
}

QString WindowRecords::shownSetting() const
{
    return MaskConninfo(setting_);
}

void WindowRecords::jobEnded(const BoxSession& session)
{
    if (!keeper_->enabled())
        return;
    if (const std::optional<Record> record = RecordOf(session))
        keep(*record);
}

std::optional<Record> WindowRecords::RecordOf(const BoxSession& session)
{
    const JobFacts& job = session.lastJob();
    // A job cancelled before it began (no file chosen, a question answered
    // No) did nothing to the box.
    if (!job.finished || job.outcome == JobOutcome::Cancelled)
        return std::nullopt;
    RecordEnding ending = WindowEnding(job.outcome, job.detail);
    // The protocol jobs meet a press of Connect as a failed request.
    if (job.outcome == JobOutcome::Failed && job.connectionLost) {
        ending.outcome = QStringLiteral("aborted");
        ending.status = 130;
    }
    return RecordOfJob(session, job, ending);
}

void WindowRecords::keep(const Record& record)
{
    if (!keeper_->enabled())
        return;
    const KeepResult kept = keeper_->keep(record);
    if (!kept.kept && kept.firstFailure)
        say_(QStringLiteral("The record of this job was not kept: ") + kept.error);
}

void WindowRecords::delivered(const DeliveryResult& result)
{
    if (result.reached) {
        unreachableSaid_ = false;
        return;
    }
    if (unreachableSaid_)
        return;
    unreachableSaid_ = true;
    say_(QStringLiteral("Records: %1 (%2 record(s) wait in %3 and are sent once the server answers)")
             .arg(result.error)
             .arg(result.waiting)
             .arg(keeper_->choice().localFile));
}

QString WindowRecords::foreignBackupNote(const QString& path, const QString& model)
{
    if (!keeper_->enabled() || path.isEmpty() || model.isEmpty())
        return QString();
    RecordQuery query;
    query.backup = QFileInfo(path).absoluteFilePath();
    // Asked before the flash: a quick look that never holds the job up
    // for long (a server that does not answer at once is left out).
    const std::vector<Record> found = keeper_->glance(query);
    // The latest backup into that file is what it holds.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (it->outcome != QLatin1String("succeeded"))
            continue;
        if (it->model.isEmpty() || it->model == model)
            return QString();
        const QDateTime taken = QDateTime::fromString(it->started, Qt::ISODateWithMs).toLocalTime();
        return Format(Translate(106, QStringLiteral("This file is the backup of a %s taken on %s.\r\n\r\nFlash it onto this %s?")),
                      {it->model, QLocale().toString(taken, QLocale::ShortFormat), model});
    }
    return QString();
}

bool WindowRecords::find(const RecordQuery& query, std::vector<Record>* out, QString* error)
{
    return keeper_->find(query, out, error);
}

} // namespace zt
