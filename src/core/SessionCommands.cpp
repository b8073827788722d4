// The session's job commands (BoxSession::flash, backup, ...): which job each
// one runs.  The one file that sees both the session and the jobs: the
// session includes no job header, the jobs see the session only through
// JobSession.
#include "session/BoxSession.h"

#include "common/Clock.h"
#include "common/Format.h"
#include "jobs/Jobs.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

namespace zt {

// The setting to flash only changed blocks cannot apply (an HTTP model, a
// loader without the flash checksum, the second stage): the user may have
// the whole image flashed instead.  True to go on with the full flash.
bool BoxSession::fullFlashInstead()
{
    const QString question = Format(Translate(145, QStringLiteral("Flashing only changed blocks is not possible for the %s: "
                                                                  "flash the whole image instead?")),
                                    {boxModel_.isEmpty() ? QStringLiteral("box") : boxModel_});
    return MessageBox(MsgType::Confirmation, question, MsgButtons::YesNo) == MsgResult::Yes;
}

JobOutcome BoxSession::flash()
{
    const bool changedOnly = settings_.changedOnly && offers(Command::FlashChanged);
    if (settings_.changedOnly && !changedOnly && !fullFlashInstead())
        return JobOutcome::Cancelled;
    const bool backupFirst = settings_.backupFirst && offers(Command::Backup);
    // The setting cannot apply to a model that has no backup: it says so
    // and flashes as without it.
    if (settings_.backupFirst && !backupFirst)
        MemoAddLine(TimedLine(QStringLiteral("Back up before flashing: the %1 offers no backup, flashing without one")
                                  .arg(boxModel_.isEmpty() ? QStringLiteral("box") : boxModel_)));
    switch (flashRoute()) {
    case FlashRoute::Qxtest:
        if (backupFirst)
            return FlashWithBackupFirst(*this);
        return changedOnly ? FlashChangedBlocks(*this) : FlashImage(*this, -1);
    case FlashRoute::HttpTcp:
        return FlashHttpTcp(*this);
    case FlashRoute::HttpSerial:
        return FlashHttpSerial(*this);
    }
    return JobOutcome::Cancelled;
}

JobOutcome BoxSession::flashSecondStage()
{
    // The built-in image is always written whole.
    if (settings_.changedOnly && !fullFlashInstead())
        return JobOutcome::Cancelled;
    const QString question = Translate(65, QStringLiteral("This restores the 2nd stage bootloader only. Afterwards"))
                             + QStringLiteral("\r\n")
                             + Translate(66, QStringLiteral("you can flash the box via browser or CompactFlash."))
                             + QStringLiteral("\r\n") + Translate(67, QStringLiteral("Continue?"));
    if (MessageBox(MsgType::Confirmation, question, MsgButtons::YesNo) != MsgResult::Yes)
        return JobOutcome::Cancelled;
    return FlashImage(*this, 0);
}

JobOutcome BoxSession::backup()
{
    return BackupFlash(*this);
}

JobOutcome BoxSession::erase()
{
    return EraseFlash(*this);
}

JobOutcome BoxSession::ping()
{
    return PingBox(*this);
}

JobOutcome BoxSession::verify()
{
    return VerifyImage(*this);
}

// Cancel asks first once the running job has begun to change the flash.
bool BoxSession::CancelJob()
{
    RunningJob* job = runningJob_;
    if (!job || !connected_)
        return false;
    if (job->flashChanged()) {
        const MsgResult answer = MessageBox(MsgType::Confirmation,
                                            Translate(162, QStringLiteral("Stop the flash? The box will need a new flash.")),
                                            MsgButtons::YesNo);
        // The wait that the question held up counts afresh: the box has
        // gone on meanwhile and its answers are queued.
        qx_->last_activity = qxtest_now(*qx_);
        if (answer != MsgResult::Yes || runningJob_ != job || !connected_)
            return false;
    }
    Disconnect();
    return true;
}

} // namespace zt
