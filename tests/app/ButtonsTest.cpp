// Which buttons and menus the window offers, and the menu handlers.
#include "FormHarness.h"
#include "common/DebugLog.h"
#include "locale/Catalogue.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// googletest builds this fixture anew for each test, so ticks, link state and recorded boxes set
// on the form in one test do not reach the next. LanguageIndex and DebugLevel are not members of
// it; a test that changes them has to mind what it leaves behind.
class Buttons : public testing::Test {
protected:
    // The settings are cleared before FormCreate, so that nothing stored earlier can be there
    // while the form is set up.
    void SetUp() override
    {
        ClearSettings();
        h.form->FormCreate();
    }
    // Through -> the harness gives the form; h.rec is the recorder that holds the memo text, the
    // boxes shown and the answers to give.
    FormHarness h;
};

// The tables fill this by position, so the order of the fields matters: {true, false, false, true,
// true} for the QX220 means ping, second and flash shown, erase and backup hidden.
struct Shown {
    bool ping, erase, backup, second, flash;
};

TEST_F(Buttons, ReadyBoxShowsTheModelsCommands)
{
    const struct {
        const char* model;
        Shown shown;
    } cases[] = {
        {"QX110", {true, true, true, false, true}},    {"QX14xx", {true, true, true, false, true}},
        {"KALTRO 91", {true, true, true, false, true}}, {"QX210", {true, true, true, false, true}},
        {"QX220", {true, false, false, true, true}},    {"QX110+", {false, false, false, false, true}},
        {"QX150PVR", {false, false, false, false, true}}, {"QX230", {false, false, false, false, true}},
        {"QX310", {false, false, false, false, true}},  {"QX320", {false, false, false, false, true}},
        {"QX160", {false, false, false, false, true}},  {"QX110PVR", {false, false, false, false, true}},
    };
    for (const auto& c : cases) {
        // One form serves all rows. Zeroing the box info first keeps the previous model's values
        // from deciding this model's buttons.
        ClearBoxInfo(h->session().boxInfo());
        h->BoxIP.text = "192.168.0.20";
        h->GetLoader(QString::fromLatin1(c.model));
        // Connected, link_state 1 and EnableButtons(true) together make a ready, idle box. The
        // state is set before the call because EnableButtons derives the buttons from it.
        h->session().assumeConnected(true);
        h->session().qx().link_state = 1;
        h->EnableButtons(true);
        const Shown got{h->Bt_Ping.visible, h->Bt_FlashErase.visible, h->Bt_Backup.visible,
                        h->Bt_Flash2ndStage.visible, h->Bt_Flash.visible};
        EXPECT_EQ(got.ping, c.shown.ping) << c.model;
        EXPECT_EQ(got.erase, c.shown.erase) << c.model;
        EXPECT_EQ(got.backup, c.shown.backup) << c.model;
        EXPECT_EQ(got.second, c.shown.second) << c.model;
        EXPECT_EQ(got.flash, c.shown.flash) << c.model;
        // Visible and enabled are separate: a QX230 hides Ping, yet the hidden button is enabled
        // like the others. The model decides what is visible, the connection what is enabled.
        for (const TButton* b : {&h->Bt_Ping, &h->Bt_FlashErase, &h->Bt_Backup, &h->Bt_Flash2ndStage, &h->Bt_Flash})
            EXPECT_TRUE(b->enabled) << c.model;
        EXPECT_FALSE(h->Bt_FlashBMon.visible);
        EXPECT_FALSE(h->Bt_FlashBMon.enabled);
        // A ready box locks the menus, the port list and Use Network; of
        // Extras only Verify stays, for the models whose loader checks
        // their flash, and of the File menu Save log.
        const bool verify = c.shown.erase; // QX110, QX14xx, KALTRO 91, QX210
        // The joined condition fails if even one of the three is still enabled.
        EXPECT_FALSE(h->Language1.enabled || h->QX230.enabled || h->Exit1.enabled) << c.model;
        EXPECT_TRUE(h->Datei1.enabled && h->SaveLog1.enabled) << c.model;
        EXPECT_EQ(h->Verify1.enabled, verify) << c.model;
        EXPECT_EQ(h->Extras1.enabled, verify) << c.model;
        EXPECT_EQ(h->session().offers(Command::Verify), verify) << c.model;
        EXPECT_FALSE(h->CB_UseNet.enabled);
        EXPECT_FALSE(h->ComComboBox1.enabled);
    }
}

// Flash goes to the job that fits the model and the link: the service
// protocol for the NOR models whatever the link, HTTP over TCP for the NAND
// models whose box answered pings, HTTP over the serial line otherwise.
TEST_F(Buttons, FlashIsRoutedByModelAndLink)
{
    const struct {
        const char* model;
        FlashRoute networked, serial;
    } cases[] = {
        {"QX110", FlashRoute::Qxtest, FlashRoute::Qxtest},     {"QX14xx", FlashRoute::Qxtest, FlashRoute::Qxtest},
        {"KALTRO 91", FlashRoute::Qxtest, FlashRoute::Qxtest}, {"QX210", FlashRoute::Qxtest, FlashRoute::Qxtest},
        {"QX220", FlashRoute::Qxtest, FlashRoute::Qxtest},     {"QX230", FlashRoute::HttpTcp, FlashRoute::HttpSerial},
        {"QX310", FlashRoute::HttpTcp, FlashRoute::HttpSerial}, {"QX320", FlashRoute::HttpTcp, FlashRoute::HttpSerial},
        {"QX110+", FlashRoute::HttpTcp, FlashRoute::HttpSerial},
        {"QX150PVR", FlashRoute::HttpTcp, FlashRoute::HttpSerial},
    };
    for (const auto& c : cases) {
        ClearBoxInfo(h->session().boxInfo());
        h->BoxIP.text = "192.168.0.20";
        h->GetLoader(QString::fromLatin1(c.model));
        // Only udp_on changes between the two checks, with the same loader data, so a differing
        // route comes from the link alone: QX230 goes from HttpTcp to HttpSerial, while QX110
        // stays on Qxtest.
        h->session().qx().udp_on = true;
        EXPECT_EQ(h->session().flashRoute(), c.networked) << c.model;
        h->session().qx().udp_on = false;
        EXPECT_EQ(h->session().flashRoute(), c.serial) << c.model;
        h->session().assumeConnected(true);
        h->session().qx().link_state = 1;
        h->EnableButtons(true);
        EXPECT_FALSE(h->Bt_FlashBMon.visible || h->Bt_FlashBMon.enabled) << c.model;
    }
}

TEST_F(Buttons, SituationsOfTheJobControl)
{
    h->BoxIP.text = "192.168.0.20";
    h->GetLoader("QX110");
    const struct {
        const char* situation;
        int tag, link;
        bool enable;
        bool menus, jobs, useNetAndPorts;
    } cases[] = {
        {"disconnected", 0, 0, true, true, false, true},
        {"connecting", 1, 0, false, false, false, false},
        {"ready, idle", 1, 1, true, false, true, false},
        {"job running", 1, 1, false, false, false, false},
        // A job failed and left no box ready (a detach, an attach that gave
        // up), the connection still open: the language and the loader
        // options wait until it is closed.
        {"connected, no box yet", 1, 0, true, false, false, false},
    };
    // Extras holds the loader options, usable as the other menus are, and
    // Verify, usable as the job buttons are (a QX110 offers it).

    for (const auto& c : cases) {
        h->session().assumeConnected(c.tag != 0);
        h->session().qx().link_state = c.link;
        h->EnableButtons(c.enable);
        EXPECT_EQ(h->Language1.enabled, c.menus) << c.situation;
        EXPECT_EQ(h->QX230.enabled, c.menus) << c.situation;
        EXPECT_EQ(h->Verify1.enabled, c.jobs) << c.situation;
        EXPECT_EQ(h->Extras1.enabled, c.menus || c.jobs) << c.situation;
        EXPECT_EQ(h->Bt_Flash.enabled, c.jobs) << c.situation;
        EXPECT_EQ(h->Bt_Backup.enabled, c.jobs) << c.situation;
        EXPECT_EQ(h->ComComboBox1.enabled, c.useNetAndPorts) << c.situation;
        EXPECT_EQ(h->CB_UseNet.enabled, c.useNetAndPorts) << c.situation;
    }
    // Use Network also needs a local address.
    h->session().assumeConnected(false);
    h->session().qx().link_state = 0;
    h->NetAvailable = false;
    h->EnableButtons(true);
    EXPECT_FALSE(h->CB_UseNet.enabled);
    EXPECT_TRUE(h->ComComboBox1.enabled);
}

TEST_F(Buttons, ZeroFilledBoxInfoHidesEveryModelButton)
{
    h->GetLoader("QX110");
    h->session().qx().link_state = 1;
    h->EnableButtons(true);
    // Guards against an empty proof: the buttons must have been shown once for their hiding below
    // to mean anything.
    ASSERT_TRUE(h->Bt_Ping.visible);
    ClearBoxInfo(h->session().boxInfo());
    h->session().qx().link_state = 0;
    h->EnableButtons(true);
    for (const TButton* b : {&h->Bt_Ping, &h->Bt_FlashErase, &h->Bt_Backup, &h->Bt_Flash2ndStage})
        EXPECT_FALSE(b->visible);
    // Flash does not depend on the box info for being visible; without a ready box it is merely
    // disabled.
    EXPECT_TRUE(h->Bt_Flash.visible);
    EXPECT_FALSE(h->Bt_Flash.enabled);
}

TEST_F(Buttons, RecoverBadSectorsAsksOnlyWhenTicking)
{
    // The answer is set before the click because the handler asks during the call. On No, the menu
    // tick and the RecoverBadSectors flag must both stay off; the two have to agree.
    h.rec.answers = {MsgResult::No};
    h->QXRecoverbadsectorsClick();
    EXPECT_FALSE(h->QXRecoverbadsectors.checked);
    EXPECT_FALSE(h->RecoverBadSectors);
    ASSERT_EQ(h.rec.boxes.size(), 1u);
    EXPECT_EQ(h.rec.boxes[0].type, MsgType::Warning);
    EXPECT_EQ(h.rec.boxes[0].buttons, MsgButtons::YesNo);
    EXPECT_TRUE(h.rec.boxes[0].text.startsWith("This option applies to qx150pvr, qx110+, qx230, qx310 and qx320 ONLY"));

    h.rec.answers = {MsgResult::Yes};
    h->QXRecoverbadsectorsClick();
    EXPECT_TRUE(h->QXRecoverbadsectors.checked);
    EXPECT_TRUE(h->RecoverBadSectors);
    EXPECT_EQ(h.rec.boxes.size(), 2u);

    h->QXRecoverbadsectorsClick();  // unticking asks nothing
    EXPECT_FALSE(h->QXRecoverbadsectors.checked);
    EXPECT_FALSE(h->RecoverBadSectors);
    // The recorder's list grows over the whole test, so a count still at 2 shows that unticking
    // opened no box.
    EXPECT_EQ(h.rec.boxes.size(), 2u);
}

TEST_F(Buttons, RowsWithoutMessage88ShowTheCallersOwnText)
{
    // Every row has it now: the Portuguese one speaks Portuguese.
    h->Portugese1Click();
    h.rec.answers = {MsgResult::No};
    h->QXRecoverbadsectorsClick();
    ASSERT_EQ(h.rec.boxes.size(), 1u);
    EXPECT_TRUE(h.rec.boxes[0].text.startsWith("Esta opção aplica-se APENAS a qx150pvr")) << h.rec.boxes[0].text.toStdString();
    // A row without it shows the caller's own text.
    Locales[LangPOR][88].clear();
    h.rec.answers = {MsgResult::No};
    h->QXRecoverbadsectorsClick();
    ASSERT_EQ(h.rec.boxes.size(), 2u);
    EXPECT_TRUE(h.rec.boxes[1].text.startsWith("This option applies to qx150pvr, qx110+, qx230 ,qx310 and qx320 ONLY"));
    BuildLocales();
}

TEST_F(Buttons, LanguageMenuMovesTheCheckMarkAndRelabels)
{
    const std::pair<void (TForm1::*)(), int> handlers[] = {
        {&TForm1::German1Click, LangGER},  {&TForm1::Norwegian1Click, LangNOR}, {&TForm1::Turkish1Click, LangTUR},
        {&TForm1::Spanish1Click, LangSPA}, {&TForm1::Portugese1Click, LangPOR}, {&TForm1::English1Click, LangENG},
    };
    for (const auto& [handler, row] : handlers) {
        (h.form.get()->*handler)();
        EXPECT_EQ(LanguageIndex, row);
        const TMenuItem* items[] = {&h->English1, &h->German1, &h->Norwegian1, &h->Turkish1, &h->Spanish1, &h->Portugese1};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(items[i]->checked, i == row) << row << " item " << i;
        EXPECT_EQ(h->Bt_StartStop.caption, Translate(1, "Connect"));
        EXPECT_EQ(h->GB_Serial.caption, u' ' + Translate(35, "Serial") + u' ');
        EXPECT_EQ(h->Label3.caption, u' ' + Translate(36, "Port:"));
        EXPECT_EQ(h->GroupBox2.caption, u' ' + Translate(47, "Command") + u' ');
        EXPECT_EQ(h->session().imageDialog().title, Translate(82, "Select Image to flash"));
        EXPECT_EQ(h->session().backupDialog().title, Translate(83, "Save as"));
        EXPECT_EQ(h->Portugese1.caption, Translate(84, "&Portuguese"));
        EXPECT_EQ(h->GroupBox4.caption, Translate(102, "Log"));
    }
    h->German1Click();
    EXPECT_EQ(h->Bt_StartStop.caption, "&Verbinden");
    EXPECT_EQ(h->German1.caption, "&Deutsch");
    EXPECT_EQ(h->GroupBox4.caption, "Protokoll");
    h->English1Click();
    EXPECT_EQ(h->GroupBox4.caption, "Log");
}

TEST_F(Buttons, LineErrorsAreLoggedInOrderAtLevelOne)
{
    DebugLevel = 1;
    h.rec.memo.clear();
    h->session().ComPortError(ComPort::ceTxFull | ComPort::ceFrame | ComPort::ceBreak);
    EXPECT_EQ(h.rec.memo,
              "COM: The hardware detected a framing error.\r\n"
              "COM: The hardware detected a break condition.\r\n"
              "COM: The output buffer is full.\r\n");
    h.rec.memo.clear();
    h->session().udpError(98);
    EXPECT_EQ(h.rec.memo, "UDP Socket Error 98\r\n");
    DebugLevel = 0;
    h.rec.memo.clear();
    h->session().ComPortError(ComPort::ceFrame);
    EXPECT_EQ(h.rec.memo, "");
}

TEST_F(Buttons, ExceptionsReachingTheFrameworkShowTheDefaultBox)
{
    h->Invoke([] { throw EConvertError("'x' is not a valid integer value"); });
    // EAbort ends the handler quietly: two exceptions are thrown, but only the first may show a
    // box.
    h->Invoke([] { throw EAbort(); });
    ASSERT_EQ(h.rec.boxes.size(), 1u);
    EXPECT_EQ(h.rec.boxes[0].type, MsgType::Error);
    EXPECT_EQ(h.rec.boxes[0].text, "'x' is not a valid integer value");
}

TEST_F(Buttons, StepLinesAndMemoLines)
{
    h.rec.memo.clear();
    // The false leaves the line open. StepLine must then start on a line of its own, so splitting
    // gives three parts: "partial", the step with its time, and the empty rest after the last line
    // end.
    DebugLog(0, "partial", false);
    h->session().StepLine("erasing flash...");
    // The status label gets the bare text; only the memo line carries the time.
    EXPECT_EQ(h->Lb_Status.caption, "erasing flash...");
    const QStringList lines = h.rec.memo.split("\r\n");
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "partial");
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d erasing flash\\.\\.\\.$").match(lines[1]).hasMatch()) << lines[1].toStdString();
    EXPECT_EQ(lines[2], "");
}

} // namespace
