// Connect against the simulated box: recognition, loader upload and its
// validation by the box, the second stage's hand-over, ping and MAC check.
#include "E2EHarness.h"
#include "locale/Catalogue.h"

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

E2EOptions Box(const char* model, QStringList args = {}, bool network = false)
{
    E2EOptions o;
    o.model = QString::fromLatin1(model);
    o.simArgs = std::move(args);
    o.network = network;
    return o;
}

struct ModelCase {
    const char* simModel;
    const char* toolModel;
    bool http;
};

void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.simModel;
}

class EveryModel : public testing::TestWithParam<ModelCase> {};

// The loader the tool prepares reaches the box and passes its boot code's
// checks (size, trailer, header and decryption, ELF form, DCA); HTTP models
// then reach serial HTTP mode without a ping.
TEST_P(EveryModel, LoaderPassesTheBoxChecks)
{
    const ModelCase c = GetParam();
    ZT_E2E(e, Box(c.simModel));
    e.press();
    QString accepted;
    ASSERT_TRUE(e.sim().waitForEvent("loader-accepted", 30000, &accepted)) << e.sim().events().join('\n').toStdString();
    EXPECT_EQ(e.form().session().console().boxType(), c.toolModel);
    EXPECT_EQ(e.sim().eventCount("loader-rejected"), 0);
    for (const QString& check : e.sim().eventsNamed("loader-check"))
        EXPECT_EQ(BoxSimProcess::field(check, "ok"), "1") << check.toStdString();
    if (c.http) {
        EXPECT_EQ(BoxSimProcess::field(accepted, "ip"), "192.168.0.20");
        EXPECT_EQ(BoxSimProcess::field(accepted, "recover"), "0");
        ASSERT_TRUE(e.waitStatus("Box is in serial HTTP mode", 20000)) << e.form().Lb_Status.caption.toStdString();
        EXPECT_EQ(e.form().session().qx().link_state, 1);
        EXPECT_TRUE(e.form().Bt_Flash.enabled);
        EXPECT_EQ(e.pings, 0);
    } else {
        ASSERT_TRUE(WaitUntil([&] { return e.form().session().console().state() == ssLoaderRunning; }, 10000));
    }
    EXPECT_TRUE(e.form().PB_Progress.position == e.form().PB_Progress.max);
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel,
                         testing::Values(ModelCase{"QX110", "QX110", false}, ModelCase{"QX1400", "QX14xx", false},
                                         ModelCase{"QX1420", "QX14xx", false},
                                         ModelCase{"KALTRO 91", "KALTRO 91", false},
                                         ModelCase{"QX210", "QX210", false}, ModelCase{"QX220", "QX220", false},
                                         ModelCase{"QX230", "QX230", true}, ModelCase{"QX310", "QX310", true},
                                         ModelCase{"QX320", "QX320", true}, ModelCase{"QX110+", "QX110+", true},
                                         ModelCase{"QX150PVR", "QX150PVR", true}),
                         [](const testing::TestParamInfo<ModelCase>& info) {
                             std::string name = info.param.simModel;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = ch == '+' ? 'P' : '_';
                             return name;
                         });

TEST(ConnectE2E, RecoveryFlagAndAddressReachTheBox)
{
    E2EOptions o = Box("QX310");
    o.recoverBadSectors = true;
    o.boxIp = "10.0.0.300";
    ZT_E2E(e, o);
    e.press();
    QString accepted;
    ASSERT_TRUE(e.sim().waitForEvent("loader-accepted", 30000, &accepted)) << e.sim().events().join('\n').toStdString();
    EXPECT_EQ(BoxSimProcess::field(accepted, "recover"), "1");
    EXPECT_EQ(BoxSimProcess::field(accepted, "ip"), "10.0.0.44");
    EXPECT_EQ(e.memoCount("Enabled recovery of bad sectors"), 1);
}

TEST(ConnectE2E, BoxRestartingAfterTheKeywordIsAnsweredAgain)
{
    ZT_E2E(e, Box("QX230", {"--reboots-after-keyword", "1"}));
    e.press();
    ASSERT_TRUE(e.sim().waitForEvent("loader-accepted", 30000)) << e.sim().events().join('\n').toStdString();
    EXPECT_EQ(e.sim().eventCount("keyword"), 2);
    EXPECT_EQ(e.sim().eventCount("banner"), 2);
    EXPECT_EQ(e.memoCount("box type: QX230"), 1);
    EXPECT_EQ(e.form().session().console().boxType(), "QX230");
}

TEST(ConnectE2E, BoxRestartingAfterTheUploadCommandIsAnsweredAgain)
{
    ZT_E2E(e, Box("QX110", {"--reboots-after-command", "1"}));
    e.press();
    ASSERT_TRUE(e.sim().waitForEvent("loader-accepted", 30000)) << e.sim().events().join('\n').toStdString();
    EXPECT_EQ(e.sim().eventCount("upload-command"), 2);
    EXPECT_EQ(e.sim().eventCount("keyword"), 2);
    EXPECT_EQ(e.memoCount("box type: QX110"), 1);
}

TEST(ConnectE2E, NoCaFoundDisconnects)
{
    ZT_E2E(e, Box("QX230", {"--no-ca"}));
    e.press();
    ASSERT_TRUE(WaitUntil([&] { return e.sim().eventCount("no-ca") > 0 && e.form().Bt_StartStop.tag == 0; }, 30000));
    const QString message = "No CA found by 2nd stage loader, please contact support at Quastel!";
    EXPECT_TRUE(e.rec.boxTexts().contains(message));
    EXPECT_EQ(e.memoCount(message), 1);
    EXPECT_EQ(e.form().session().qx().link_state, 0);
    EXPECT_FALSE(e.form().Bt_Flash.enabled);
    EXPECT_TRUE(e.sim().waitForEvent("port-closed", 5000));
}

TEST(ConnectE2E, BoxAddressThatIsNotFourNumbers)
{
    E2EOptions o = Box("QX230");
    o.boxIp = "192.168.0";
    ZT_E2E(e, o);
    e.press();
    ASSERT_TRUE(e.sim().waitForEvent("keyword", 10000));
    ASSERT_TRUE(WaitUntil([&] { return !e.rec.boxes.empty(); }, 5000));
    EXPECT_EQ(e.rec.boxes.back().text, "'' is not a valid integer value");
    // The box's "ok" stays unanswered: no upload command, the dialogue does not advance.
    PumpFor(1500);
    EXPECT_EQ(e.sim().eventCount("upload-command"), 0);
    EXPECT_EQ(e.form().session().console().state(), ssWaitBanner);
    EXPECT_EQ(e.form().Bt_StartStop.tag, 1);
}

TEST(ConnectE2E, PortHeldByAnotherProgram)
{
    ZT_E2E(e, Box("QX230"));
    zt::ComPort other;
    other.Port = e.sim().ptyPath();
    ASSERT_TRUE(other.Open());
    e.press();
    EXPECT_EQ(e.form().Bt_StartStop.tag, 0);
    ASSERT_EQ(e.rec.boxes.size(), 1u);
    EXPECT_EQ(e.rec.boxes[0].text, "Unable to open the serial port, aborting");
}

TEST(ConnectE2E, DisconnectInHttpModeHidesTheModelButtons)
{
    ZT_E2E(e, Box("QX110+"));
    e.press();
    ASSERT_TRUE(e.waitStatus("Box is in serial HTTP mode", 40000)) << e.sim().events().join('\n').toStdString();
    e.press();
    EXPECT_EQ(e.form().session().qx().link_state, 0);
    EXPECT_EQ(e.form().Bt_StartStop.tag, 0);
    for (const TButton* b : {&e.form().Bt_Ping, &e.form().Bt_FlashErase, &e.form().Bt_Backup, &e.form().Bt_Flash2ndStage})
        EXPECT_FALSE(b->visible);
    EXPECT_FALSE(e.form().Bt_Flash.enabled);
    EXPECT_EQ(e.form().session().boxInfo().QX_HTTPFLASH, 0);
    EXPECT_TRUE(e.sim().waitForEvent("port-closed", 5000));
}

// ---- over the network, in namespaces of their own ----

TEST(ConnectNetE2E, BoxAnsweringPingsIsNetworked)
{
    ZT_E2E(e, Box("QX230", {}, true));
    e.press();
    ASSERT_TRUE(e.waitStatus("Box is in networked HTTP mode", 40000)) << e.form().Lb_Status.caption.toStdString();
    EXPECT_TRUE(e.form().session().qx().udp_on);
    EXPECT_EQ(e.form().session().qx().link_state, 1);
    EXPECT_GE(e.pings, 2);  // Connect's probe and the reachability loop
    EXPECT_TRUE(e.rec.boxes.empty());  // the box's MAC has the maker's prefix
}

TEST(ConnectNetE2E, ThirdPingAnsweredAfterTwoTimeOuts)
{
    ZT_E2E(e, Box("QX230", {"--ping", "skip:2"}, true));
    e.press();
    ASSERT_TRUE(e.waitStatus("Box is in networked HTTP mode", 40000)) << e.form().Lb_Status.caption.toStdString();
    ASSERT_TRUE(e.sim().waitForEventCount("echo-request", 4, 5000));
    QStringList afterLoader;
    for (const QString& line : e.sim().eventsNamed("echo-request"))
        if (BoxSimProcess::field(line, "n") != "0")
            afterLoader << BoxSimProcess::field(line, "answered");
    EXPECT_EQ(afterLoader, QStringList({"0", "0", "1"})) << e.sim().eventsNamed("echo-request").join('\n').toStdString();
    EXPECT_EQ(e.pings, 4);  // Connect's probe, two time-outs, the answer
}

TEST(ConnectNetE2E, BoxIgnoringPingsIsUsedOverTheSerialLine)
{
    ZT_E2E(e, Box("QX110+", {"--ping", "never"}, true));
    e.press();
    ASSERT_TRUE(e.waitStatus("Box is in serial HTTP mode", 60000)) << e.form().Lb_Status.caption.toStdString();
    EXPECT_FALSE(e.form().session().qx().udp_on);
    EXPECT_EQ(e.memoCount(Translate(77, "Unable to ping the box, using serial mode...")), 1);
    EXPECT_EQ(e.pings, 1 + 15);
    EXPECT_EQ(e.form().session().qx().link_state, 1);
}

TEST(ConnectNetE2E, DeviceOfAnotherMakerAtTheBoxAddressIsWarnedAbout)
{
    E2EOptions o = Box("QX230", {}, true);
    o.boxMac = "0e:5e:4d:00:00:07";
    o.debugLevel = 1;
    ZT_E2E(e, o);
    e.press();
    ASSERT_EQ(e.rec.boxes.size(), 1u);
    EXPECT_EQ(e.rec.boxes[0].type, MsgType::Warning);
    EXPECT_EQ(e.rec.boxes[0].text, "There is something alive with the ip 192.168.250.2\r\nin your network which is not a "
                                   "Sylvaran.\r\nZentaro may not work properly.");
    EXPECT_EQ(e.memoCount("Found MAC 0E-5E-4D-00-00-07 for IP 192.168.250.2"), 1);
    // The connection goes on.
    EXPECT_EQ(e.form().Bt_StartStop.tag, 1);
    EXPECT_TRUE(e.sim().waitForEvent("loader-accepted", 30000));
}

TEST(ConnectNetE2E, MakersDeviceIsNotWarnedAbout)
{
    E2EOptions o = Box("QX230", {}, true);
    o.debugLevel = 1;
    ZT_E2E(e, o);
    e.press();
    EXPECT_TRUE(e.rec.boxes.empty());
    EXPECT_EQ(e.memoCount("Found MAC 02-5A-7E-00-00-01 for IP 192.168.250.2"), 1);
}

TEST(ConnectNetE2E, PcAddressNotAmongTheLocalOnes)
{
    ZT_E2E(e, Box("QX230", {}, true));
    e.form().PcIP.text = "192.168.251.1";
    e.press();
    EXPECT_EQ(e.form().Bt_StartStop.tag, 0);
    ASSERT_EQ(e.rec.boxes.size(), 1u);
    EXPECT_EQ(e.rec.boxes[0].text, "Invalid PC-IP, please select a valid one.");
    EXPECT_EQ(e.pings, 0);
    EXPECT_FALSE(e.form().session().comPort().Connected());
}

} // namespace
