// Start-up, settings, the network fields and the language choice.
#include "FormHarness.h"
#include "TestSupport.h"
#include "Version.h"
#include "MadeUpLoaders.h"
#include "common/DebugLog.h"
#include "loader/LoaderSet.h"
#include "locale/Catalogue.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// Drives the main form through FormHarness and checks what FormCreate makes of the stored settings
// and of the TForm1Options handed in. A test prepares both before it calls FormCreate, then
// compares the controls, the globals LanguageIndex and DebugLevel, and what the harness recorded
// in rec. The Program tests start the built executable instead and judge its output and exit code.
// The NetworkFields tests leave FormCreate out and call single handlers on controls they set
// themselves. Stored settings outlive a form, so tests on this fixture begin by clearing them.
class Startup : public testing::Test {
protected:
    void SetUp() override { ClearSettings(); }
};

TEST_F(Startup, DesignStateAfterStartUp)
{
    FormHarness h;
    h->FormCreate();
    EXPECT_FALSE(h->Terminated);
    EXPECT_EQ(h->Caption, QStringLiteral("Zentaro V") + QString::fromLatin1(FileVersion));
    EXPECT_TRUE(h.rec.visible);
    EXPECT_EQ(h.rec.showCalls, 2);  // hidden first, shown at the end
    // The log is empty but for what the loaders are.
    if (StandInLoaders) {
        EXPECT_EQ(h.rec.memo, QStringLiteral("Stand-in loaders, which no real box accepts: every model.\r\n"
                                             "For a real box put the maker's loader files and constants into a "
                                             "folder named by --loaders; the README says how.\r\n"));
    } else {
        EXPECT_EQ(h.rec.memo, QStringLiteral("Every model's loader is built in.\r\n"));
    }

    // Ports sorted by name, nothing stored: no selection.
    EXPECT_EQ(h->ComComboBox1.items, QStringList({"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"}));
    EXPECT_EQ(h->ComComboBox1.itemIndex, -1);

    // Local addresses without exactly 127.0.0.1; the first is proposed.
    EXPECT_EQ(h->CBox_IPs.items, QStringList({"192.168.0.5", "10.0.0.2"}));
    EXPECT_EQ(h->CBox_IPs.itemIndex, 0);
    EXPECT_EQ(h->PcIP.text, "192.168.0.5");
    EXPECT_EQ(h->BoxIP.text, "192.168.0.15");
    EXPECT_TRUE(h->NetAvailable);

    // Buttons: Flash shown but disabled, the model-specific ones hidden.
    EXPECT_TRUE(h->Bt_Flash.visible);
    EXPECT_FALSE(h->Bt_Flash.enabled);
    for (const TButton* b : {&h->Bt_Ping, &h->Bt_FlashErase, &h->Bt_Flash2ndStage, &h->Bt_Backup, &h->Bt_FlashBMon})
        EXPECT_FALSE(b->visible) << b->caption.toStdString();
    EXPECT_TRUE(h->Bt_StartStop.enabled);
    EXPECT_TRUE(h->Bt_Exit.enabled);
    EXPECT_EQ(h->Bt_StartStop.caption, "Connect");
    EXPECT_EQ(h->GB_Serial.caption, " Serial ");
    EXPECT_EQ(h->Label3.caption, " Port:");
    EXPECT_EQ(h->GroupBox3.caption, " Progress ");
    EXPECT_EQ(h->Label4.caption, "Done:");

    // Menus enabled; the hidden and disabled language entries.
    EXPECT_TRUE(h->Datei1.enabled && h->Language1.enabled && h->Extras1.enabled);
    EXPECT_TRUE(h->English1.checked);
    EXPECT_FALSE(h->Turkish1.visible);
    EXPECT_FALSE(h->Spanish1.visible);
    EXPECT_FALSE(h->Spanish1.enabled);
    EXPECT_EQ(h->QX230.caption, "qx150pvr,qx110+,qx230,qx310,qx320");
    EXPECT_EQ(h->QXRecoverbadsectors.caption, "recover bad sectors");

    // Use Network is off by default: the address fields are disabled.
    EXPECT_FALSE(h->CB_UseNet.checked);
    EXPECT_FALSE(h->PcIP.enabled);
    EXPECT_FALSE(h->GB_Network.enabled);
    EXPECT_EQ(DebugLevel, 0);
}

// The window's first log lines name the loader folder it was given and
// the models whose loaders are loaded from it.
TEST_F(Startup, TheLogSaysWhichModelsLoadersAreLoadedFromTheFolder)
{
    if (!StandInLoaders)
        GTEST_SKIP() << "the build carries the maker's loaders";
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    QFile::remove(made.dir + "/loader-d.elf");
    made.writeFile("loader-a.bin", "short");
    TForm1Options options = FixedSystem();
    options.loaders = LoaderSet::Read(LoaderFolders::Only(made.dir));
    FormHarness h(options);
    h->FormCreate();
    const QString memo = h.rec.memo;
    EXPECT_TRUE(memo.startsWith("Loader file " + made.dir + "/loader-a.bin refused: is 5 bytes long, expected 43040; "
                                "QX110, QX14xx and KALTRO 91 keep the built-in loader.\r\n"
                                "Loader folder: " + made.dir + "\r\n"
                                "The loaders of QX210, QX220, QX310, QX320, QX110+ and QX150PVR are loaded from " +
                                made.dir + ".\r\n"
                                "Stand-in loaders, which no real box accepts: QX110, QX14xx, KALTRO 91, QX230.\r\n"
                                "For a real box put the maker's loader files and constants into " + made.dir))
        << memo.toStdString();
    EXPECT_EQ(made.leakIn(memo), QString());
}

// --version says, per model, which folder its loader is loaded from (or
// that it is built in): --loaders first, then the XDG data folders, and
// for each file the first folder with a usable one; a --loaders folder that
// is not there is an error.
TEST(Program, VersionSaysWhereEachModelsLoaderIsLoadedFrom)
{
    if (!StandInLoaders)
        GTEST_SKIP() << "the build carries the maker's loaders";
    QTemporaryDir root;
    const MadeUpLoaders named = MadeUpLoaders::Write(root.filePath("named"));
    const MadeUpLoaders user = MadeUpLoaders::Write(root.filePath("data/zentaro/loaders"));
    QFile::remove(user.dir + "/loader-d.elf"); // the user's folder lacks the QX230's
    const MadeUpLoaders broken = MadeUpLoaders::Write(root.filePath("broken/zentaro/loaders"));
    broken.writeFile("loader-d.elf", "not an ELF file"); // and this one's is unusable
    const MadeUpLoaders system = MadeUpLoaders::Write(root.filePath("system/zentaro/loaders"));
    ASSERT_TRUE(QDir().mkpath(root.filePath("empty/zentaro/loaders")));
    const QString others = "QX110, QX14xx, KALTRO 91, QX210, QX220, QX310, QX320, QX110+ and QX150PVR";
    const struct {
        const char* name;
        QStringList args;
        const char* dataHome;
        const char* dataDirs;
        int status;
        QString holds;
    } cases[] = {
        {"--loaders, then the user's folder", {"--version", "--loaders", named.dir}, "data", "nothing", 0,
         "Loader folder: " + named.dir + "\nLoader folder: " + user.dir + "\nEvery model's loader is loaded from " +
             named.dir + ".\n"},
        {"XDG_DATA_HOME alone", {"--version"}, "data", "nothing", 0,
         "Loader folder: " + user.dir + "\nThe loaders of " + others + " are loaded from " + user.dir +
             ".\nStand-in loaders, which no real box accepts: QX230.\n"},
        {"an empty user folder does not hide the system folder", {"--version"}, "empty", "system", 0,
         "Loader folder: " + root.filePath("empty/zentaro/loaders") + "\nLoader folder: " + system.dir +
             "\nEvery model's loader is loaded from " + system.dir + ".\n"},
        {"the user's file missing, the system's taken", {"--version"}, "data", "system", 0,
         "Loader folder: " + user.dir + "\nLoader folder: " + system.dir + "\nThe loaders of " + others +
             " are loaded from " + user.dir + ".\nThe loader of QX230 is loaded from " + system.dir + ".\n"},
        {"the user's file unusable, the system's taken", {"--version"}, "broken", "system", 0,
         "Loader file " + broken.dir + "/loader-d.elf refused: is 15 bytes long, expected 369880; is not an ELF "
             "file, expected ELF 32-bit little-endian MIPS; contains the DCA marker \"<-- hardcoded DCA goes here\" "
             "0 times, expected 1; QX230 takes the one loaded from " + system.dir + ".\nLoader folder: " +
             broken.dir + "\nLoader folder: " + system.dir + "\nThe loaders of " + others + " are loaded from " +
             broken.dir + ".\nThe loader of QX230 is loaded from " + system.dir + ".\n"},
        {"no such folder", {"--version", "--loaders", root.filePath("none")}, "data", "nothing", 2, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", root.filePath(QLatin1String(c.dataHome)));
        env.insert("XDG_DATA_DIRS", root.filePath(QLatin1String(c.dataDirs)));
        program.setProcessEnvironment(env);
        program.start(BuildDir() + "/src/window/zentaro", c.args);
        ASSERT_TRUE(program.waitForFinished(20000));
        EXPECT_EQ(program.exitCode(), c.status);
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        const QString err = QString::fromUtf8(program.readAllStandardError());
        if (c.status != 0) {
            EXPECT_EQ(err, "zentaro: --loaders: " + root.filePath("none") + " is not a folder\n");
            continue;
        }
        EXPECT_TRUE(out.startsWith(QStringLiteral("zentaro ") + QString::fromLatin1(FileVersion) + "\n")) << out.toStdString();
        EXPECT_TRUE(out.contains(c.holds)) << out.toStdString();
        EXPECT_FALSE(out.contains(QLatin1String("maker's loaders"))) << out.toStdString();
        for (const MadeUpLoaders* m : {&named, &user, &broken, &system})
            EXPECT_EQ(m->leakIn(out + err), QString());
    }
}

// --help and --version need no display: with an empty environment (no
// DISPLAY, no QT_QPA_PLATFORM) they print and succeed.
TEST(Program, HelpAndVersionNeedNoDisplay)
{
    const struct {
        const char* option;
        const char* starts; // how stdout begins
        const char* holds;  // and something it holds
    } cases[] = {
        {"--version", "zentaro ", FileVersion},
        {"--help", "Usage: ", "--port <path>"},
        {"-h", "Usage: ", "--debug <level>"},
        {"--help", "Usage: ", "--loaders <dir>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        QProcess program;
        program.start(QStringLiteral("/usr/bin/env"),
                      {QStringLiteral("-i"), BuildDir() + "/src/window/zentaro", QString::fromLatin1(c.option)});
        ASSERT_TRUE(program.waitForFinished(20000));
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        const QString err = QString::fromUtf8(program.readAllStandardError());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(program.exitCode(), 0) << err.toStdString();
        EXPECT_TRUE(out.startsWith(QString::fromLatin1(c.starts))) << out.toStdString();
        EXPECT_TRUE(out.contains(QString::fromLatin1(c.holds))) << out.toStdString();
    }
}

TEST_F(Startup, StoredValuesAreApplied)
{
    // These are the spellings the form itself saves, as SettingsRoundTrip shows: "True" for a tick
    // and a three-letter code for the language.
    WriteSettings({{"ComPort", "/dev/ttyS1"},
                   {"UseNetwork", "True"},
                   {"PCIP", "10.0.0.2"},
                   {"BoxIP", "10.0.0.77"},
                   {"Language", "NOR"}});
    FormHarness h;
    h->FormCreate();
    EXPECT_EQ(h->ComComboBox1.text(), "/dev/ttyS1");
    EXPECT_TRUE(h->CB_UseNet.checked);
    EXPECT_EQ(h->PcIP.text, "10.0.0.2");
    EXPECT_EQ(h->CBox_IPs.text(), "10.0.0.2");  // the stored PC address is selected
    EXPECT_EQ(h->BoxIP.text, "10.0.0.77");      // and the box address is kept
    EXPECT_EQ(LanguageIndex, LangNOR);
    EXPECT_TRUE(h->Norwegian1.checked);
    EXPECT_EQ(h->Bt_StartStop.caption, "Koble til");
    // Three conditions meet here: the box is ticked, it is enabled, and a local address exists.
    // UseNetRule takes them apart.
    EXPECT_TRUE(h->PcIP.enabled && h->BoxIP.enabled && h->CBox_IPs.enabled && h->GB_Network.enabled);
}

TEST_F(Startup, StoredPortThatIsGoneLeavesNoSelection)
{
    WriteSettings({{"ComPort", "/dev/ttyACM7"}});
    FormHarness h;
    h->FormCreate();
    // The stored name is neither added to the list nor replaced by the first port, so the user has
    // to choose one.
    EXPECT_EQ(h->ComComboBox1.itemIndex, -1);
    EXPECT_EQ(h->ComComboBox1.text(), "");
}

TEST_F(Startup, ForeignPcAddressStaysAndTheFirstEntryIsSelected)
{
    WriteSettings({{"PCIP", "172.16.9.9"}, {"BoxIP", "172.16.9.19"}});
    FormHarness h;
    h->FormCreate();
    EXPECT_EQ(h->PcIP.text, "172.16.9.9");
    EXPECT_EQ(h->CBox_IPs.itemIndex, 0);
    EXPECT_EQ(h->BoxIP.text, "172.16.9.19");
}

TEST_F(Startup, EmptyValuesLeaveTheDefaults)
{
    // The keys exist but hold nothing. They must act like absent keys: an empty PCIP, for
    // instance, must not blank the proposed address.
    WriteSettings({{"ComPort", ""}, {"UseNetwork", ""}, {"PCIP", ""}, {"BoxIP", ""}, {"Language", ""}});
    FormHarness h;
    h->FormCreate();
    EXPECT_EQ(h->PcIP.text, "192.168.0.5");
    EXPECT_EQ(h->BoxIP.text, "192.168.0.15");
    EXPECT_FALSE(h->CB_UseNet.checked);
    EXPECT_EQ(LanguageIndex, LangENG);
}

TEST_F(Startup, OnlyTrueWithCapitalTTicksUseNetwork)
{
    // The comparison is exact, so other spellings of yes count as off, just like "False". Each
    // pass overwrites the stored value and starts a new form.
    for (const char* value : {"true", "TRUE", "1", "yes", "False"}) {
        WriteSettings({{"UseNetwork", value}});
        FormHarness h;
        h->FormCreate();
        EXPECT_FALSE(h->CB_UseNet.checked) << value;
    }
}

TEST_F(Startup, LanguageFromTheSystemUnlessOneIsStored)
{
    // Both Norwegian names lead to one row, and a system language without a row, such as French or
    // C, ends at English. A known stored code beats the system, even when it asks for English on a
    // German system.
    const struct {
        const char* system;
        const char* stored;
        int row;
    } cases[] = {
        {"German", "", LangGER},
        {"Norwegian Bokmal", "", LangNOR},
        {"Norwegian Nynorsk", "", LangNOR},
        {"Turkish", "", LangTUR},
        {"Spanish", "", LangSPA},
        {"Portuguese", "", LangPOR},
        {"French", "", LangENG},
        {"C", "", LangENG},
        {"German", "ENG", LangENG},
        {"English", "POR", LangPOR},
        {"German", "XYZ", LangGER},  // an unknown code leaves the system's choice
    };
    for (const auto& c : cases) {
        // An empty stored code means that the key is absent here, not that it is empty, hence the
        // clearing, which also removes what the previous pass wrote.
        if (*c.stored)
            WriteSettings({{"Language", c.stored}});
        else
            ClearSettings();
        TForm1Options o = FixedSystem();
        o.systemLanguage = QString::fromLatin1(c.system);
        FormHarness h(o);
        h->FormCreate();
        // LanguageIndex is not a member of the form and keeps its value between passes, so
        // FormCreate has to set it anew: after Portuguese, French must bring it back to LangENG.
        EXPECT_EQ(LanguageIndex, c.row) << c.system << " / " << c.stored;
    }
}

TEST_F(Startup, SettingsRoundTrip)
{
    {
        FormHarness h;
        h->FormCreate();
        h->ComComboBox1.itemIndex = h->ComComboBox1.indexOf("/dev/ttyUSB0");
        h->CB_UseNet.checked = true;
        h->PcIP.text = "10.0.0.2";
        h->BoxIP.text = "10.0.0.12";
        h->German1Click();
        h->BackupFirst1Click();
        h->ChangedOnly1Click();
        h->FormDestroy();
    }
    const std::map<QString, QString> expected{{"BackupFirst", "True"},
                                              {"ChangedOnly", "True"},
                                              {"ComPort", "/dev/ttyUSB0"},
                                              {"UseNetwork", "True"},
                                              {"PCIP", "10.0.0.2"},
                                              {"BoxIP", "10.0.0.12"},
                                              {"Language", "GER"}};
    EXPECT_EQ(ReadSettings(), expected);

    FormHarness again;
    again->FormCreate();
    EXPECT_EQ(again->ComComboBox1.text(), "/dev/ttyUSB0");
    EXPECT_TRUE(again->CB_UseNet.checked);
    EXPECT_EQ(again->PcIP.text, "10.0.0.2");
    EXPECT_EQ(again->BoxIP.text, "10.0.0.12");
    EXPECT_EQ(LanguageIndex, LangGER);
    EXPECT_TRUE(again->BackupFirst1.checked);
    EXPECT_TRUE(again->session().settings().backupFirst);
    EXPECT_TRUE(again->ChangedOnly1.checked);
    EXPECT_TRUE(again->session().settings().changedOnly);
    again->CB_UseNet.checked = false;
    again->BackupFirst1Click();
    again->ChangedOnly1Click();
    again->FormDestroy();
    EXPECT_EQ(ReadSettings().at("UseNetwork"), "False");
    EXPECT_EQ(ReadSettings().at("BackupFirst"), "False");
    EXPECT_EQ(ReadSettings().at("ChangedOnly"), "False");
}

TEST_F(Startup, NoPortListAbortsAndLeavesTheSettingsUntouched)
{
    const std::map<QString, QString> stored{{"ComPort", "/dev/ttyS0"}, {"Language", "POR"}, {"PCIP", "1.2.3.4"}};
    WriteSettings(stored);
    TForm1Options o = FixedSystem();
    o.listPorts = [](QStringList&) { return false; };
    FormHarness h(o);
    h->FormCreate();
    EXPECT_EQ(h->Tag, -99);
    EXPECT_TRUE(h->Terminated);
    EXPECT_TRUE(h.rec.terminated);
    EXPECT_FALSE(h.rec.visible);
    ASSERT_EQ(h.rec.boxes.size(), 1u);
    EXPECT_EQ(h.rec.boxes[0].type, MsgType::Error);
    EXPECT_EQ(h.rec.boxes[0].text, "ERROR: can't find any serial ports - aborting!");
    h->FormDestroy();
    EXPECT_EQ(ReadSettings(), stored);
}

TEST_F(Startup, EmptyPortListIsNotAFailure)
{
    TForm1Options o = FixedSystem();
    // True with an empty list means that the search worked and found nothing, so start-up goes on.
    o.listPorts = [](QStringList& out) {
        out.clear();
        return true;
    };
    FormHarness h(o);
    h->FormCreate();
    EXPECT_EQ(h->Tag, 0);
    EXPECT_TRUE(h->ComComboBox1.items.isEmpty());
}

TEST_F(Startup, PortsFromTheCommandLineAreAddedAndSelected)
{
    WriteSettings({{"ComPort", "/dev/ttyS0"}});
    TForm1Options o = FixedSystem();
    // Given in reverse order on purpose. The list is sorted after they are added, and the
    // selection falls on box-a, although box-b was named first, and wins over the stored
    // /dev/ttyS0.
    o.extraPorts = {"/tmp/zt/box-b", "/tmp/zt/box-a"};
    FormHarness h(o);
    h->FormCreate();
    EXPECT_EQ(h->ComComboBox1.items,
              QStringList({"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0", "/tmp/zt/box-a", "/tmp/zt/box-b"}));
    EXPECT_EQ(h->ComComboBox1.text(), "/tmp/zt/box-a");
}

TEST_F(Startup, NoLocalAddressMeansNoNetwork)
{
    TForm1Options o = FixedSystem();
    // The loopback address is dropped from the list, which leaves it empty and the network
    // unavailable.
    o.localAddresses = QStringList{"127.0.0.1"};
    WriteSettings({{"UseNetwork", "True"}});
    FormHarness h(o);
    h->FormCreate();
    EXPECT_TRUE(h->CBox_IPs.items.isEmpty());
    EXPECT_FALSE(h->NetAvailable);
    // The user's wish survives although the fields are off, so saving would not turn the stored
    // setting into "False".
    EXPECT_TRUE(h->CB_UseNet.checked);
    EXPECT_FALSE(h->PcIP.enabled);
    EXPECT_FALSE(h->CBox_IPs.enabled);
}

TEST_F(Startup, WithoutAnyAddressTheBoxAddressHasItsDesignDefault)
{
    // A laptop cabled straight to a box, first run: nothing to derive the
    // box address from and no way to type one, yet the loaders of the
    // second-stage models need one.
    TForm1Options o = FixedSystem();
    o.localAddresses = QStringList{};
    FormHarness h(o);
    h->FormCreate();
    EXPECT_FALSE(h->NetAvailable);
    EXPECT_FALSE(h->BoxIP.enabled);
    EXPECT_EQ(h->BoxIP.text, "192.168.0.20");
    // Fails if the loader cannot be prepared from the default address, the case described above.
    EXPECT_NO_THROW(h->GetLoader("QX230"));
    EXPECT_EQ(h->session().boxInfo().QX_HTTPFLASH, -1);

    // A stored address still wins.
    WriteSettings({{"BoxIP", "10.1.1.9"}});
    // Settings are read in FormCreate, so a second form is needed to see the address stored after
    // the first one started.
    FormHarness stored(o);
    stored->FormCreate();
    EXPECT_EQ(stored->BoxIP.text, "10.1.1.9");
}

TEST_F(Startup, PortsAreListedWithTheirNumbersInOrder)
{
    TForm1Options o = FixedSystem();
    o.listPorts = [](QStringList& out) {
        // Plain text order would put ttyS10 before ttyS2 and ttyUSB10 before ttyUSB9. The expected
        // list compares the trailing numbers as numbers, and the additional ttyS3 is sorted in
        // between.
        out = {"/dev/ttyS10", "/dev/ttyUSB0", "/dev/ttyS2", "/dev/ttyS1", "/dev/ttyUSB10", "/dev/ttyUSB9"};
        return true;
    };
    o.extraPorts = {"/dev/ttyS3"};
    FormHarness h(o);
    h->FormCreate();
    EXPECT_EQ(h->ComComboBox1.items,
              QStringList({"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS10", "/dev/ttyUSB0", "/dev/ttyUSB9",
                           "/dev/ttyUSB10"}));
}

TEST_F(Startup, OnlyExactlyLoopbackOneIsDropped)
{
    TForm1Options o = FixedSystem();
    o.localAddresses = QStringList{"127.0.0.1", "127.0.1.1", "192.168.7.1"};
    FormHarness h(o);
    // ListLocalIPs works from the options alone, so this form needs no FormCreate.
    QStringList list;
    EXPECT_TRUE(h->ListLocalIPs(list));
    EXPECT_EQ(list, QStringList({"127.0.1.1", "192.168.7.1"}));
}

TEST_F(Startup, DebugLevelFromTheCommandLine)
{
    TForm1Options o = FixedSystem();
    o.debugLevel = 3;
    FormHarness h(o);
    h->FormCreate();
    EXPECT_EQ(DebugLevel, 3);
    // DebugLevel is global. The second form must set it back to its own default instead of
    // inheriting the 3.
    FormHarness plain;
    plain->FormCreate();
    EXPECT_EQ(DebugLevel, 0);
}

TEST_F(Startup, ExitAsksTheApplicationToEnd)
{
    FormHarness h;
    h->FormCreate();
    // Start-up may already have pumped messages, so the test looks for growth over this count
    // instead of a fixed number.
    const int pumps = h.rec.pumps;
    h->Bt_ExitClick();
    EXPECT_TRUE(h->Terminated);
    EXPECT_TRUE(h.rec.terminated);
    EXPECT_GT(h.rec.pumps, pumps);
}

TEST(NetworkFields, UseNetRule)
{
    // The fields are on when all three conditions hold. The last three rows each switch off one of
    // them, starting from the first row.
    const struct {
        bool checked, enabled, net, fieldsOn;
    } cases[] = {
        {true, true, true, true},
        {false, true, true, false},
        {true, false, true, false},
        {true, true, false, false},
    };
    for (const auto& c : cases) {
        FormHarness h;
        h->CB_UseNet.checked = c.checked;
        h->CB_UseNet.enabled = c.enabled;
        h->NetAvailable = c.net;
        // Setting the members above changes no other control; the handler is what applies the
        // rule.
        h->Cb_UseNetClick();
        const TControl* fields[] = {&h->PcIP, &h->BoxIP, &h->GB_Network, &h->CBox_IPs};
        for (const TControl* ctl : fields)
            EXPECT_EQ(ctl->enabled, c.fieldsOn) << c.checked << c.enabled << c.net;
    }
}

TEST(NetworkFields, ProposedBoxAddress)
{
    // Adding 10 works up to 245, which gives 255. With 246 the sum would be 256, no valid last
    // number, and 11 is expected instead.
    const struct {
        const char* pc;
        const char* box;
    } cases[] = {
        {"192.168.0.5", "192.168.0.15"},
        {"10.0.0.245", "10.0.0.255"},
        {"10.0.0.246", "10.0.0.11"},
        {"172.16.1.0", "172.16.1.10"},
    };
    for (const auto& c : cases) {
        FormHarness h;
        h->CBox_IPs.items = {"1.1.1.1", c.pc};
        h->CBox_IPs.itemIndex = 1;
        h->CBox_IPsSelect();
        EXPECT_EQ(h->PcIP.text, c.pc);
        EXPECT_EQ(h->BoxIP.text, c.box);
    }
}

} // namespace
