// Backup: the box sends its firmware area, both ends checksum it, and only
// then does it replace the file the user chose.
#include "session/JobSession.h"
#include "common/Exceptions.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "jobs/SafeFile.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <vector>

namespace zt {

namespace {

enum BackupResult {
    NotStarted = 0,
    Saved = 1,
    Failed = -1,
    DownloadShort = -2,
    NoFlashCrc = -3,
    CrcDiffers = -4,
    SaveFailed = -5,
};

QString Hex8(std::uint32_t value)
{
    return Format(QStringLiteral("%8.8x"), {static_cast<unsigned long long>(value)});
}

} // namespace

JobOutcome BackupFlash(JobSession& session)
{
    JobFrame job(session, QStringLiteral("backup"));
    job.purpose = QStringLiteral("Backing up the box's flash");
    const FlashLayout layout = FlashLayout::Of(session.boxInfo());
    qx_context& c = session.qx();
    int result = NotStarted;
    QString path; // the file the user picked
    QString notWritten; // why the file was not written, when the file was the cause

    // What the front ends are told when it failed: the error box's text.
    const QString failedText = Translate(72, QStringLiteral("Error while creating Backup"));
    // Every way out is reported by the closing steps.
    job.onFailure = [](const EFlashError&) {};
    job.onUnexpected = [](const QString&) {};
    job.closing = [&](JobOutcome outcome) {
        // What the box still sends for this job; a newer connection's
        // bytes are not this job's to drop.  A socket that fails here (the
        // silent abort, logged by its error event) does not keep the user
        // from hearing how the backup went.
        try {
            if (!job.aborted())
                qxtest_flush(c);
        } catch (const EAbort&) {
        }
        // The program is ending, or the backup is a step of another job
        // (which reports): no boxes.
        const bool quiet = session.endRequested() || job.step();
        if (result == Saved) {
            // The log and the box say where the file went.
            const QString text = Translate(71, QStringLiteral("Backup finished"));
            DebugLog(0, TimedLine(text + QStringLiteral(": ") + path));
            session.SetStatus(text);
            session.frontEnd().backupSaved(path, session.boxModel());
            if (!quiet)
                session.MessageBox(MsgType::Information,
                                   job.withSummary(Translate(70, QStringLiteral("Backup saved")) + QStringLiteral(":\r\n") + path,
                                                   JobFrame::Done::BackedUp, QStringLiteral("backup file"), true));
        } else if (result < 0 && outcome == JobOutcome::Aborted) {
            // The user stopped it: the frame says so, this is no failure.
            job.noteWritten(QStringLiteral("backup file"), false, notWritten);
        } else if (result < 0) {
            job.noteWritten(QStringLiteral("backup file"), false, notWritten);
            DebugLog(0, TimedLine(failedText));
            session.SetStatus(failedText);
            if (!quiet)
                session.MessageBox(MsgType::Error, failedText);
        }
        std::vector<std::uint8_t>().swap(c.dl_buffer);
        c.dl_size = 0;
    };
    const auto fail = [&](BackupResult r, const QString& text) {
        session.SetProgress(0);
        session.StepLine(text);
        session.Repaint();
        result = r;
        throw EFlashError(failedText);
    };

    return job.run([&] {
        TransportFallback fallback(session);
        path = session.SaveFile(session.backupDialog());
        if (path.isEmpty())
            job.cancel();
        job.noteImage(QStringLiteral("backup file"), path, layout.osSize);
        // Until it is in place, the summary must not read as if the file
        // were there (also when the program ends during the download).
        job.noteWritten(QStringLiteral("backup file"), false);
        // Only a regular file or a new name is written: a device, a FIFO,
        // a folder or the port is refused before the box is asked.
        // Before the box is read (minutes over a serial line), the folder's
        // file system must also have room for the firmware area and not be
        // read-only, where it says so.
        const auto refuseTarget = [&] {
            const WriteTarget target = CheckWriteTarget(path, session.keptFiles(), layout.osSize);
            if (target.allowed())
                return;
            result = SaveFailed;
            notWritten = target.refusal;
            DebugLog(0, QStringLiteral("The backup is not written: ") + target.refusal);
            throw EFlashError(failedText);
        };
        refuseTarget();

        result = Failed;
        qxtest_flush(c);
        session.StepLine(Translate(69, QStringLiteral("downloading image from box...")));
        session.Repaint();
        session.SetProgressRange(0, int(layout.osSize));
        session.SetProgress(0);

        const std::int32_t received = DownloadRange(session, layout.flashBase, layout.osSize, 2).orMinusOne();
        DebugLog(1, Format(QStringLiteral("doDownload finished with RC=%d, size was=%d"), {received, c.dl_size}));
        session.SetFigures(QString());
        // A Connect inside the wait starts the record over: the count must
        // also still fit the buffer.
        if (c.dl_overrun)
            fail(DownloadShort, QStringLiteral("ERROR, the box sent more than the %1 bytes of the firmware area")
                                    .arg(layout.osSize));
        if (received != std::int32_t(layout.osSize) || c.dl_buffer.size() < layout.osSize)
            fail(DownloadShort, Translate(68, QStringLiteral("ERROR while downloading image from box!!")));

        const std::uint32_t local = CalcCrc32Pieces(0xFFFFFFFFu, c.dl_buffer.data(), std::size_t(received), 32768);
        DebugLog(1, QStringLiteral("doDownload: local CRC32 = ") + Hex8(local));
        job.noteChecksum(QStringLiteral("CRC-32"), ~local); // the standard value, as a flash names its image

        qxtest_flush(c);
        session.StepLine(Translate(27, QStringLiteral("calculating CRC32 on STB's flash...")));
        // One request, answered when the box is done: the step's own bar.
        session.SetProgressRange(0, 100);
        session.SetProgress(0);
        session.Repaint();
        const QxAnswer boxCrc = BoxCrc32(session, layout.flashBase, layout.osSize, 12);
        if (boxCrc.orMinusOne() == -1)
            fail(NoFlashCrc, Translate(28, QStringLiteral("ERROR while getting flashCRC32 from box!!")));
        DebugLog(1, QStringLiteral("doDownload: Box CRC32 = ") + Hex8(std::uint32_t(boxCrc.value)));
        if (std::uint32_t(boxCrc.value) != local)
            fail(CrcDiffers, Translate(29, QStringLiteral("ERROR, CRC32 on flash from box not equal local CRC32!!")));
        session.SetProgress(100);

        result = SaveFailed;
        DebugLog(1, path);
        // The name may have changed during the download.
        refuseTarget();
        QString why;
        if (!WriteFileReplacing(path, c.dl_buffer.data(), std::size_t(received), &why, session.keptFiles())) {
            // The system's reason is the user's to see, not only a debug line's.
            notWritten = path + QStringLiteral(": ") + why;
            DebugLog(0, QStringLiteral("The backup is not written: ") + notWritten);
            throw EFlashError(failedText);
        }
        result = Saved;
        job.noteWritten(QStringLiteral("backup file"), true);
        qxtest_flush(c);
    });
}

} // namespace zt
