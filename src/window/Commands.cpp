// The command buttons: which are shown and usable, and the menu options
// that go with them.
#include "Form1.h"

#include "common/DebugLog.h"
#include "loader/BoxInfo.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

namespace zt {

// ---------------------------------------------------------------------------
// Command buttons

void TForm1::ApplyMenuRule()
{
    const SessionSnapshot session = snapshot();
    const bool ready = session.linkReady;
    const bool connected = this->connected();
    // No job and no connection attempt runs; a job that takes only the
    // Flash button (the serial HTTP upload) counts as a job, and a job
    // that is ending gives the menus back once it has ended.
    const bool idle = commandsEnabled_ && !session.jobRunning;
    // The language and the loader options are for a tool without a
    // connection: a connection open relabels nothing and keeps its loader,
    // also after a job failed on it and left no box ready.
    Language1.enabled = idle && !connected;
    QX230.enabled = idle && !connected;
    // Save log is usable also with a ready box (right after a failure),
    // but not while a job or a connection attempt runs: its dialog would
    // hold their loop while it is open.  Exit only without a connection, as
    // the Exit button.
    SaveLog1.enabled = idle;
    Exit1.enabled = idle && !connected;
    Datei1.enabled = SaveLog1.enabled || Exit1.enabled;
    // Verify is for a ready box whose model offers it.
    Verify1.enabled = idle && ready && session.offers(Command::Verify);
    Extras1.enabled = QX230.enabled || Verify1.enabled;
}

void TForm1::Bt_StartStopClick()
{
    HandlerRan("Bt_StartStopClick");
    if (!options_.ownThread) {
        if (!session_->connected()) {
            FillSettings();
            session_->Connect();
        } else {
            session_->Disconnect();
        }
        return;
    }
    if (!connected()) {
        FillSettings();
        connectPending_ = true;
        disconnectWanted_ = false;
        RunJob([](BoxSession& s) { s.Connect(); },
               [this] {
                   connectPending_ = false;
                   disconnectWanted_ = false;
                   Changed(FormPart::Controls);
               });
    } else if (!snap_.connected) {
        // The port is not open yet: the connection ends as soon as it is.
        disconnectWanted_ = true;
    } else {
        // Whatever waits on the box ends; the connection ends after it.
        host_->abort();
    }
}

void TForm1::Bt_CancelClick()
{
    HandlerRan("Bt_CancelClick");
    WithSession([](BoxSession& s) { s.CancelJob(); });
}

void TForm1::EnableButtons(bool enable)
{
    commandsEnabled_ = enable;
    const SessionSnapshot session = snapshot();
    const bool ready = session.linkReady;
    ApplyMenuRule();

    // A recognised model without a backup (the HTTP models) cannot back up
    // before flashing.
    BackupFirst1.enabled = session.boxModel.isEmpty() || session.offers(Command::Backup);
    // Nor flash only changed blocks without the flash checksum and erase.
    ChangedOnly1.enabled = session.boxModel.isEmpty() || session.offers(Command::FlashChanged);

    Bt_Ping.visible = session.offers(Command::Ping);
    Bt_FlashErase.visible = session.offers(Command::Erase);
    Bt_Backup.visible = session.offers(Command::Backup);
    Bt_Flash2ndStage.visible = session.offers(Command::SecondStage);
    Bt_FlashBMon.visible = false;
    Bt_FlashBMon.enabled = false;

    const bool jobs = enable && ready;
    Bt_Ping.enabled = Bt_FlashErase.enabled = Bt_Backup.enabled = Bt_Flash2ndStage.enabled = Bt_Flash.enabled = jobs;

    if (connected()) {
        CB_UseNet.enabled = false;
        ComComboBox1.enabled = false;
    } else {
        CB_UseNet.enabled = enable && NetAvailable;
        ComComboBox1.enabled = enable;
    }
    Cb_UseNetClick();
}

void TForm1::QXRecoverbadsectorsClick()
{
    HandlerRan("QXRecoverbadsectorsClick");
    if (QXRecoverbadsectors.checked) {
        QXRecoverbadsectors.checked = false;
    } else {
        if (MessageBox(MsgType::Warning, RecoverBadSectorsQuestion(), MsgButtons::YesNo) == MsgResult::Yes)
            QXRecoverbadsectors.checked = true;
    }
    RecoverBadSectors = QXRecoverbadsectors.checked;
    ChangeSettings([on = RecoverBadSectors](SessionSettings& s) { s.recoverBadSectors = on; });
    Changed(FormPart::Controls);
}

void TForm1::BackupFirst1Click()
{
    HandlerRan("BackupFirst1Click");
    BackupFirst1.checked = !BackupFirst1.checked;
    ChangeSettings([on = BackupFirst1.checked](SessionSettings& s) { s.backupFirst = on; });
    Changed(FormPart::Controls);
}

void TForm1::ChangedOnly1Click()
{
    HandlerRan("ChangedOnly1Click");
    ChangedOnly1.checked = !ChangedOnly1.checked;
    ChangeSettings([on = ChangedOnly1.checked](SessionSettings& s) { s.changedOnly = on; });
    Changed(FormPart::Controls);
}

// ---------------------------------------------------------------------------
// Flash commands

void TForm1::Bt_FlashClick()
{
    HandlerRan("Bt_FlashClick");
    // A dropped image answers only the image dialog of this flash.
    RunJob([](BoxSession& s) { s.flash(); }, [this] { droppedImage_.reset(); });
}

void TForm1::Bt_Flash2ndClick()
{
    HandlerRan("Bt_Flash2ndClick");
    RunJob([](BoxSession& s) { s.flashSecondStage(); });
}

void TForm1::Bt_BackupClick()
{
    HandlerRan("Bt_BackupClick");
    RunJob([](BoxSession& s) { s.backup(); });
}

void TForm1::Bt_FlashEraseClick()
{
    HandlerRan("Bt_FlashEraseClick");
    RunJob([](BoxSession& s) { s.erase(); });
}

void TForm1::ButtonPingClick()
{
    HandlerRan("ButtonPingClick");
    RunJob([](BoxSession& s) { s.ping(); });
}

void TForm1::Verify1Click()
{
    HandlerRan("Verify1Click");
    RunJob([](BoxSession& s) { s.verify(); });
}

} // namespace zt
