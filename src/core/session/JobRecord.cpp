#include "session/JobRecord.h"

#include "Version.h"
#include "session/BoxSession.h"

#include <QFileInfo>
#include <QSysInfo>
#include <QUuid>

namespace zt {

namespace {

records::Record Common(const BoxSession& session, const BoxFacts& box, const RecordEnding& ending)
{
    records::Record r;
    r.station = QSysInfo::machineHostName();
    r.version = QString::fromLatin1(FileVersion);
    r.frontEnd = ending.frontEnd;
    r.port = session.settings().port;
    r.slot = QFileInfo(r.port).fileName();
    r.model = box.model;
    r.mac = records::NormalMac(box.mac);
    r.boxIp = box.boxIp;
    r.transport = box.transport;
    r.outcome = ending.outcome;
    r.status = ending.status;
    r.reason = records::OneLine(ending.reason);
    r.dryRun = ending.dryRun;
    return r;
}

QString Absolute(const QString& path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

} // namespace

records::Record RecordOfJob(const BoxSession& session, const JobFacts& job, const RecordEnding& ending)
{
    records::Record r = Common(session, job.box, ending);
    r.id = job.id;
    r.started = records::RecordTime(job.started);
    r.ended = records::RecordTime(job.ended.isValid() ? job.ended : QDateTime::currentDateTimeUtc());
    r.job = job.name;
    if (const FileFacts* image = job.file(QStringLiteral("image"))) {
        r.image = Absolute(image->path);
        if (image->size >= 0)
            r.imageSize = image->size;
        if (image->crc32)
            r.imageCrc32 = records::Crc32Text(*image->crc32);
    }
    if (const FileFacts* backup = job.file(QStringLiteral("backup file"))) {
        r.backup = Absolute(backup->path);
        if (backup->crc32)
            r.backupCrc32 = records::Crc32Text(*backup->crc32);
    }
    if (job.changedBlocks) {
        r.blocksDiffered = job.changedBlocks->differing;
        r.blocksTotal = job.changedBlocks->blocks;
        r.bytesSent = job.changedBlocks->bytesSent;
        r.fellBack = job.changedBlocks->fellBack;
    }
    return r;
}

records::Record RecordOfRun(const BoxSession& session, const QString& job, const QDateTime& started,
                            const RecordEnding& ending)
{
    records::Record r = Common(session, session.connected() ? session.describeBox() : session.readyBox(), ending);
    if (r.model.isEmpty())
        r.model = session.readyBox().model;
    r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.started = records::RecordTime(started);
    r.ended = records::RecordTime(QDateTime::currentDateTimeUtc());
    r.job = job;
    return r;
}

RecordEnding WindowEnding(JobOutcome outcome, const QString& detail)
{
    RecordEnding e;
    e.frontEnd = QStringLiteral("window");
    switch (outcome) {
    case JobOutcome::Succeeded:
        e.outcome = QStringLiteral("succeeded");
        e.status = 0;
        break;
    case JobOutcome::Failed:
        e.outcome = QStringLiteral("failed");
        e.status = 1;
        e.reason = detail;
        break;
    case JobOutcome::Aborted:
    case JobOutcome::Cancelled:
        e.outcome = QStringLiteral("aborted");
        e.status = 130;
        e.reason = detail;
        break;
    }
    return e;
}

} // namespace zt
