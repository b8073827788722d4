// Start-up, settings, captions and the small window routines.
#include "Form1.h"

#include "Version.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "common/Format.h"
#include "loader/BoxInfo.h"
#include "locale/Catalogue.h"
#include "net/Ipv4Address.h"
#include "net/LocalIPs.h"
#include "serial/ComPort.h"
#include "session/StoredSettings.h"

#include <QLocale>

namespace zt {

TForm1::TForm1(Surfaces& surfaces, TForm1Options options)
    : surf_(surfaces), options_(std::move(options)),
      session_(options_.ownThread ? nullptr
                                  : std::make_unique<BoxSession>(*this, static_cast<const SessionOptions&>(options_))),
      host_(options_.ownThread ? std::make_unique<SessionHost>(*this, static_cast<const SessionOptions&>(options_),
                                                               QStringLiteral("window's box session"))
                               : nullptr),
      records_([this](const QString& line) { SayInLog(line); })
{
    if (host_) {
        // The job's record and its port, read while the session still
        // holds them, reach the window just before the job's end.
        host_->setJobEndHook([this](BoxSession& session) -> std::function<void()> {
            std::optional<records::Record> record = WindowRecords::RecordOf(session);
            const ComPort& port = session.comPort();
            const bool gone = port.Lost() && !port.Connected();
            return [this, record = std::move(record), gone] {
                endedJobRecord_ = record;
                endedJobPortGone_ = gone;
            };
        });
    }

    // Design state of the window.
    GB_Serial.caption = QStringLiteral(" Serial ");
    Label3.caption = QStringLiteral(" Port:");
    CB_UseNet.caption = QStringLiteral("Use Network");
    Label1.caption = QStringLiteral("Local IP (PC):");
    Label2.caption = QStringLiteral("Remote IP (Box):");
    Label6.caption = QStringLiteral("PC addresses:");
    GroupBox2.caption = QStringLiteral("Command");
    Bt_StartStop.caption = QStringLiteral("Connect");
    Bt_Ping.caption = QStringLiteral("Ping");
    Bt_Ping.visible = Bt_Ping.enabled = false;
    Bt_FlashErase.caption = QStringLiteral("Flash Erase");
    Bt_FlashErase.visible = Bt_FlashErase.enabled = false;
    Bt_Flash.caption = QStringLiteral("Flash");
    Bt_Flash.enabled = false;
    Bt_Flash2ndStage.caption = QStringLiteral("Flash 2nd Stage");
    Bt_Flash2ndStage.visible = Bt_Flash2ndStage.enabled = false;
    Bt_Backup.caption = QStringLiteral("Backup");
    Bt_Backup.visible = Bt_Backup.enabled = false;
    Bt_FlashBMon.caption = QStringLiteral("Flash incl. BMon");
    Bt_FlashBMon.visible = false;
    Bt_Exit.caption = QStringLiteral("Exit");
    Bt_Cancel.caption = QStringLiteral("Cancel");
    Bt_Cancel.enabled = false;
    GroupBox3.caption = QStringLiteral(" Progress ");
    Label4.caption = QStringLiteral("Job:");
    Label5.caption = QStringLiteral("Status:");
    GroupBox4.caption = QStringLiteral("Log");
    Dl_SaveLog.title = QStringLiteral("Save log");
    Dl_SaveLog.filter = QStringLiteral("Text|*.txt|All files|*");
    Dl_SaveLog.overwritePrompt = true;

    Datei1.caption = QStringLiteral("&File");
    SaveLog1.caption = QStringLiteral("&Save log...");
    Records1.caption = QStringLiteral("Records...");
    Exit1.caption = QStringLiteral("E&xit");
    Language1.caption = QStringLiteral("&Language");
    English1.caption = QStringLiteral("&English");
    English1.checked = true;
    German1.caption = QStringLiteral("&German");
    Norwegian1.caption = QStringLiteral("&Norwegian");
    Turkish1.caption = QStringLiteral("&Turkish");
    Turkish1.visible = false;
    Spanish1.caption = QStringLiteral("&Spanish");
    Spanish1.visible = Spanish1.enabled = false;
    Portugese1.caption = QStringLiteral("&Portugese");
    Extras1.caption = QStringLiteral("E&xtras");
    QX230.caption = QStringLiteral("230");
    QXRecoverbadsectors.caption = QStringLiteral("recover bad sectors");
    Verify1.caption = QStringLiteral("Verify against image...");
    Verify1.enabled = false;
    BackupFirst1.caption = QStringLiteral("Back up before flashing");
    ChangedOnly1.caption = QStringLiteral("Flash only changed blocks");

    // The address the loader examples use: a box can be prepared even on a
    // PC without a network (no address to derive one from).
    BoxIP.text = QStringLiteral("192.168.0.20");

    ApplicationTitle = QStringLiteral("繁體中文版Zentaro");
}

TForm1::~TForm1()
{
    // What still runs on the session's thread is aborted and unwinds; the
    // thread ends before anything the reports reach goes.
    if (host_) {
        host_->abort();
        host_.reset();
    }
}

void TForm1::WithSession(std::function<void(BoxSession&)> call)
{
    if (!options_.ownThread) {
        call(*session_);
        return;
    }
    if (host_)
        host_->post([call = std::move(call)](BoxSession& s) { s.Guarded([&] { call(s); }); });
}

void TForm1::ChangeSettings(std::function<void(SessionSettings&)> change)
{
    WithSession([change = std::move(change)](BoxSession& s) { change(s.settings()); });
}

void TForm1::SayInLog(const QString& line)
{
    const QString timed = TimedLine(line);
    WithSession([timed](BoxSession& s) { s.MemoAddLine(timed); });
}

void TForm1::RunJob(std::function<void(BoxSession&)> command, std::function<void()> after)
{
    if (!options_.ownThread) {
        command(*session_);
        return;
    }
    if (!host_)
        return;
    // The commands are off until the session has answered: a second
    // click cannot ask for a second job meanwhile.
    EnableButtons(false);
    ++commandsInFlight_;
    SessionHost* host = host_.get();
    host->post([this, host, command = std::move(command), after = std::move(after)](BoxSession& s) {
        // A command asked for while a job runs waits for no job: it is
        // dropped (its click came before the job's start was shown).
        if (!s.jobRunning())
            s.Guarded([&] { command(s); });
        host->toFrontEnd([this, after] {
            --commandsInFlight_;
            EnableButtons(sessionCommands_);
            if (after)
                after();
        });
    });
}

// ---------------------------------------------------------------------------
// Start and end

void TForm1::FormCreate()
{
    surf_.showWindow(false);
    BuildLocales();
    DebugLevel = 0;
    DebugLevel = options_.debugLevel;
    if (host_) {
        // The level belongs to each thread; the session's is set there.
        const int level = options_.debugLevel;
        host_->run([level](BoxSession&) { DebugLevel = level; });
    }

    if (!CreateComPort()) {
        Tag = -99;
        surf_.messageBox(MsgType::Error, Translate(195, QStringLiteral("ERROR: can't find any serial ports - aborting!")),
                         MsgButtons::Ok);
        Terminate();
        return;
    }

    if (options_.ownThread)
        host_->run([](BoxSession& s) { s.open(); });
    else
        session_->open();
    StartPortWatch();

    Caption = QStringLiteral("Universal Zentaro");
    const QString systemLanguage = options_.systemLanguage
        ? *options_.systemLanguage
        : QLocale::languageToString(QLocale::system().language());
    LanguageIndex = static_cast<std::uint8_t>(LanguageFromSystemName(systemLanguage));

    LoadSettings();
    // A port named on the command line is the one the user wants now.
    if (!options_.extraPorts.isEmpty())
        ComComboBox1.itemIndex = ComComboBox1.indexOf(options_.extraPorts.last());

    SetCaptions();
    Caption = QString::fromLatin1(ProductName) + QStringLiteral(" V") + QString::fromLatin1(FileVersion);
    Changed(FormPart::Caption);

    QStringList addresses;
    ListLocalIPs(addresses);
    CBox_IPs.items = addresses;
    if (!addresses.isEmpty()) {
        CBox_IPs.itemIndex = 0;
        NetAvailable = true;
        if (PcIP.text.isEmpty()) {
            PcIP.text = CBox_IPs.text();
            CBox_IPsSelect();
        } else if (CBox_IPs.indexOf(PcIP.text) >= 0) {
            CBox_IPs.itemIndex = CBox_IPs.indexOf(PcIP.text);
        }
    } else {
        NetAvailable = false;
    }
    Cb_UseNetClick();

    WithSession([](BoxSession& s) {
        s.LogClear();
        s.ShowLoaderNotice();
    });
    Changed(FormPart::Controls);
    surf_.showWindow(true);
}

void TForm1::FormDestroy()
{
    if (Tag != -99)
        SaveSettings();
    if (options_.ownThread) {
        // The host closes the session when it goes.
        if (host_)
            host_->abort();
        host_.reset();
    } else {
        session_->close();
    }
}

bool TForm1::CreateComPort()
{
    QStringList ports;
    if (!ListComPorts(ports))
        return false;
    ComComboBox1.items = ports;
    ComComboBox1.itemIndex = -1;
    return true;
}

// The system's serial ports and those of the command line.
bool TForm1::ListComPorts(QStringList& ports)
{
    const bool listed = options_.listPorts ? options_.listPorts(ports) : zt::ComPort::ListPorts(ports);
    if (!listed)
        return false;
    for (const QString& extra : options_.extraPorts) {
        if (!ports.contains(extra))
            ports.append(extra);
    }
    // Numbers by value, as the user reads them: ttyS2 before ttyS10.
    ComPort::SortPortNames(ports);
    return true;
}

KeptFiles TForm1::keptFiles()
{
    FillSettings();
    if (options_.ownThread)
        return SessionKeptFiles(options_.keptFiles, KeptFiles(), snap_.openPort, ComComboBox1.text());
    return session_->keptFiles();
}

void TForm1::FillSettings()
{
    SessionSettings value;
    value.port = ComComboBox1.text();
    value.useNet = CB_UseNet.checked;
    value.pcIp = PcIP.text;
    value.boxIp = BoxIP.text;
    value.recoverBadSectors = RecoverBadSectors;
    value.backupFirst = BackupFirst1.checked;
    value.changedOnly = ChangedOnly1.checked;
    value.localAddresses = CBox_IPs.items;
    ChangeSettings([value](SessionSettings& s) { s = value; });
}

void TForm1::GetLoader(const QString& model)
{
    FillSettings();
    WithSession([model](BoxSession& s) { s.GetLoader(model); });
}

void TForm1::LoadSettings()
{
    const StoredSettings stored = ReadStoredSettings();
    if (!stored.port.isEmpty())
        ComComboBox1.itemIndex = ComComboBox1.indexOf(stored.port);
    if (!stored.useNet.isEmpty())
        CB_UseNet.checked = stored.useNet == QLatin1String("True");
    if (!stored.pcIp.isEmpty())
        PcIP.text = stored.pcIp;
    if (!stored.boxIp.isEmpty())
        BoxIP.text = stored.boxIp;
    if (!stored.backupFirst.isEmpty())
        BackupFirst1.checked = stored.backupFirst == QLatin1String("True");
    if (!stored.changedOnly.isEmpty())
        ChangedOnly1.checked = stored.changedOnly == QLatin1String("True");
    ChangeSettings([backupFirst = BackupFirst1.checked, changedOnly = ChangedOnly1.checked](SessionSettings& s) {
        s.backupFirst = backupFirst;
        s.changedOnly = changedOnly;
    });
    if (!stored.language.isEmpty()) {
        const int row = LanguageRowOfCode(stored.language);
        if (row >= 0)
            LanguageIndex = static_cast<std::uint8_t>(row);
    }
    recent_ = ReadRecentFiles();
    records_.configure(stored.records);
}

void TForm1::SaveSettings()
{
    StoredSettings stored;
    stored.port = ComComboBox1.text();
    stored.useNet = CB_UseNet.checked ? QStringLiteral("True") : QStringLiteral("False");
    stored.pcIp = PcIP.text;
    stored.boxIp = BoxIP.text;
    stored.language = QString::fromUtf8(Locales.at(LanguageIndex).at(0));
    stored.backupFirst = BackupFirst1.checked ? QStringLiteral("True") : QStringLiteral("False");
    stored.changedOnly = ChangedOnly1.checked ? QStringLiteral("True") : QStringLiteral("False");
    stored.records = records_.storedSetting();
    WriteStoredSettings(stored);
    WriteRecentFiles(recent_);
}

void TForm1::Bt_ExitClick()
{
    HandlerRan("Bt_ExitClick");
    Terminate();
    doEvents();
}

bool TForm1::FormCloseQuery()
{
    if (!jobRunning())
        return true;
    const QString question = Translate(
        91, QStringLiteral("A job is running. Stopping it now may leave the box unusable.\r\n\r\nClose anyway?"));
    if (MessageBox(MsgType::Warning, question, MsgButtons::YesNo) != MsgResult::Yes)
        return false;
    RequestEnd();
    // The Connect button's abort: the job fails where it stands and the
    // program ends when it has unwound.
    if (connected())
        Bt_StartStopClick();
    return false;
}

void TForm1::EndOnSignal(const QString& signal)
{
    if (Terminated || exitRequested()) {
        DebugLog(1, signal + QStringLiteral(": the program is ending already"), true);
        return;
    }
    SayInLog(signal + QStringLiteral(": ending as on Exit"));
    RequestEnd();
    if (jobRunning()) {
        // The Connect button's abort: the job fails where it stands, and the
        // frame ends the program once it has unwound.
        if (connected())
            Bt_StartStopClick();
        return;
    }
    // Connected or still waiting for the box: let the port go first.
    if (connected())
        Bt_StartStopClick();
    Terminate();
}

void TForm1::RequestEnd()
{
    if (options_.ownThread) {
        endRequested_ = true;
        if (host_)
            host_->requestEnd();
    } else {
        session_->requestEnd();
    }
}

void TForm1::Cb_UseNetClick()
{
    const bool on = CB_UseNet.checked && CB_UseNet.enabled && NetAvailable;
    PcIP.enabled = on;
    BoxIP.enabled = on;
    GB_Network.enabled = on;
    CBox_IPs.enabled = on;
    Changed(FormPart::Controls);
}

void TForm1::Invoke(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const EAbort&) {
        // the silent abort: nothing to show
    } catch (const Exception& e) {
        surf_.messageBox(MsgType::Error, e.message(), MsgButtons::Ok);
    } catch (const std::exception& e) {
        surf_.messageBox(MsgType::Error, QString::fromLocal8Bit(e.what()), MsgButtons::Ok);
    }
    Changed(FormPart::Controls);
}

// ---------------------------------------------------------------------------
// Host addresses and ping

bool TForm1::ListLocalIPs(QStringList& list)
{
    list.clear();
    list = options_.localAddresses ? LocalAddressesFor(*options_.localAddresses) : LocalAddressesFor(LocalIPv4Addresses());
    return !list.isEmpty();
}

void TForm1::CBox_IPsSelect()
{
    if (CBox_IPs.itemIndex < 0)
        return;
    PcIP.text = CBox_IPs.text();
    const QString proposed = ProposedBoxAddress(PcIP.text);
    if (proposed.isEmpty())
        return;
    BoxIP.text = proposed;
    Changed(FormPart::Controls);
}

} // namespace zt
