// Back up before flashing: the image is chosen and checked, the backup job
// writes the firmware area into a file the user picks, and only when that
// file was written after both checksums matched does the flash job begin.
// Both are steps of this job: it alone takes the buttons, writes the
// summary (naming both files) and reports.
#include "session/JobSession.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "jobs/ImageSource.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "loader/BoxInfo.h"
#include "locale/Catalogue.h"

namespace zt {

QString BackupFirstNotStartedText()
{
    return Translate(100, QStringLiteral("No backup was written: the flash did not start."));
}

JobOutcome FlashWithBackupFirst(JobSession& session)
{
    JobFrame job(session, QStringLiteral("backup-and-flash"));
    job.purpose = QStringLiteral("Backing up and flashing the box");
    const FlashLayout layout = FlashLayout::Of(session.boxInfo());

    return job.run([&] {
        // The image first, checked as the flash job checks it, so that a
        // wrong choice is known before the long backup.
        const QString image = session.OpenFile(session.imageDialog());
        if (image.isEmpty())
            job.cancel();
        DebugLog(1, image);
        job.noteImage(QStringLiteral("image"), image, -1);
        // The backup must not land on the image it is made for.
        struct KeepImage {
            JobSession& session;
            explicit KeepImage(JobSession& s, const QString& path) : session(s)
            {
                session.jobKeptFiles().push_back({path, QStringLiteral("the image")});
            }
            ~KeepImage() { session.jobKeptFiles().pop_back(); }
        } keepImage(session, image);
        int error = 0;
        std::unique_ptr<ImageSource> source = OpenImageFile(image, &error);
        if (!source)
            throw EFlashError(FileErrorText(QStringLiteral("ERROR opening File"), error));
        const std::int64_t size = source->size();
        job.noteImage(QStringLiteral("image"), image, size);
        if (size > std::int64_t(layout.osSize)) {
            source->close();
            session.StepLine(Translate(58, QStringLiteral("file to big!")));
            throw EFlashError();
        }
        // Its name, size and checksum before anything is sent, as every
        // flash job begins.
        std::uint32_t crc = 0;
        try {
            crc = ImageCrc32(*source, [&] { job.pumpAndCheck(); });
        } catch (const EImageRead&) {
            throw EFlashError(QStringLiteral("ERROR reading File"));
        }
        source->close();
        job.announceImage(image, size, QStringLiteral("CRC-32"), crc);

        const JobOutcome backup = BackupFlash(session);
        if (job.aborted())
            throw EAbortError();
        if (backup != JobOutcome::Succeeded) {
            const QString text = BackupFirstNotStartedText();
            session.StepLine(text);
            if (backup == JobOutcome::Cancelled)
                job.cancel();
            throw EFlashError(text);
        }

        // The summary names the image after the backup file.
        job.noteImage(QStringLiteral("image"), image, size);
        // Only the changed blocks, when so set and the model can.
        const JobOutcome flash = session.settings().changedOnly && session.offers(Command::FlashChanged)
                                     ? FlashChangedBlocksFile(session, image, crc)
                                     : FlashImageFile(session, image, crc);
        if (job.aborted())
            throw EAbortError();
        if (flash == JobOutcome::Cancelled)
            job.cancel();
        if (flash != JobOutcome::Succeeded)
            throw EFlashError(job.stepDetail());
        session.MessageBox(MsgType::Information, Translate(31, QStringLiteral("Box was flashed successfully")));
    });
}

} // namespace zt
