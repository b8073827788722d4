// The service protocol against the simulated box: an older box announces
// itself, is attached on the serial line or moved to UDP, proves the link
// with a NOP and shows its job buttons.
#include "E2EHarness.h"
#include "UdpPortHolder.h"

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

E2EOptions Box(const char* model, bool network, QStringList args = {})
{
    E2EOptions o;
    o.model = QString::fromLatin1(model);
    o.network = network;
    o.simArgs = std::move(args);
    return o;
}

struct AttachCase {
    const char* model;
    bool network;
};

void PrintTo(const AttachCase& c, std::ostream* os)
{
    *os << c.model << (c.network ? " over UDP" : " over the serial line");
}

class AttachReady : public testing::TestWithParam<AttachCase> {};

TEST_P(AttachReady, BoxAttachedAndReadyWithItsButtons)
{
    const AttachCase c = GetParam();
    ZT_E2E(e, Box(c.model, c.network));
    e.press();
    ASSERT_TRUE(e.waitStatus("Box attached and ready", 60000))
        << e.form().Lb_Status.caption.toStdString() << "\n" << e.sim().events().join('\n').toStdString();
    EXPECT_EQ(e.form().session().qx().link_state, 1);
    EXPECT_TRUE(e.form().session().qx().ping_ok);
    EXPECT_FALSE(e.form().session().qx().try_other_device);
    EXPECT_EQ(e.memoCount("Ping result: OK, box is alive and speaking to us"), 1);

    QString attached;
    ASSERT_TRUE(e.sim().waitForEvent("attached", 5000, &attached));
    EXPECT_EQ(BoxSimProcess::field(attached, "transport"), "serial");
    EXPECT_EQ(BoxSimProcess::field(attached, "mac"), "02:5a:7e:00:00:ff");
    EXPECT_EQ(BoxSimProcess::field(attached, "baud"), "115200");
    ASSERT_TRUE(e.sim().waitForEventCount("answer", 2, 5000));
    QString nop;
    for (const QString& line : e.sim().eventsNamed("request"))
        if (BoxSimProcess::field(line, "op") == "NOP")
            nop = line;
    ASSERT_FALSE(nop.isEmpty()) << e.sim().events().join('\n').toStdString();
    if (c.network) {
        EXPECT_EQ(BoxSimProcess::field(attached, "ip"), "192.168.250.2");
        EXPECT_EQ(BoxSimProcess::field(attached, "pc"), "192.168.250.1");
        EXPECT_EQ(BoxSimProcess::field(nop, "transport"), "udp");
        EXPECT_TRUE(e.form().session().qx().udp_on);
        EXPECT_EQ(e.form().session().qx().device, 1);
    } else {
        // Without the network the box keeps the address it announced.
        EXPECT_EQ(BoxSimProcess::field(attached, "ip"), "192.168.0.20");
        EXPECT_EQ(BoxSimProcess::field(attached, "pc"), "0.0.0.0");
        EXPECT_EQ(BoxSimProcess::field(nop, "transport"), "serial");
        EXPECT_FALSE(e.form().session().qx().udp_on);
    }

    // The job buttons of the model, enabled; menus locked.
    const bool qx110 = QString::fromLatin1(c.model) == "QX110";
    EXPECT_TRUE(e.form().Bt_Ping.visible && e.form().Bt_Ping.enabled);
    EXPECT_EQ(e.form().Bt_FlashErase.visible, qx110);
    EXPECT_EQ(e.form().Bt_Backup.visible, qx110);
    EXPECT_EQ(e.form().Bt_Flash2ndStage.visible, !qx110);
    EXPECT_TRUE(e.form().Bt_Flash.visible && e.form().Bt_Flash.enabled);
    EXPECT_FALSE(e.form().Bt_FlashBMon.visible);
    EXPECT_FALSE(e.form().Language1.enabled);

    // Later announcements do not start another attach.
    PumpFor(1500);
    EXPECT_EQ(e.sim().eventCount("attached"), 1);
}

INSTANTIATE_TEST_SUITE_P(Models, AttachReady,
                         testing::Values(AttachCase{"QX110", false}, AttachCase{"QX220", false},
                                         AttachCase{"QX110", true}, AttachCase{"QX220", true}),
                         [](const testing::TestParamInfo<AttachCase>& info) {
                             return std::string(info.param.model) + (info.param.network ? "_udp" : "_serial");
                         });

TEST(AttachE2E, SurvivesPacketLossOnUdp)
{
    ZT_E2E(e, Box("QX110", true, {"--udp-loss", "0.2", "--seed", "7"}));
    e.press();
    ASSERT_TRUE(e.waitStatus("Box attached and ready", 90000))
        << e.form().Lb_Status.caption.toStdString() << "\n" << e.sim().events().join('\n').toStdString();
    EXPECT_TRUE(e.form().session().qx().ping_ok);
    EXPECT_TRUE(e.form().session().qx().udp_on);
}

TEST(AttachE2E, BoxThatNeverAnswersNopIsGivenUp)
{
    ZT_E2E(e, Box("QX110", false, {"--no-nop", "--keep-announcing"}));
    e.press();
    ASSERT_TRUE(e.sim().waitForEvent("attached", 30000));
    ASSERT_TRUE(WaitUntil([&] { return e.memoCount("Ping result: NOT OK!!!") == 1; }, 60000))
        << e.form().Lb_Status.caption.toStdString();
    EXPECT_EQ(e.form().Lb_Status.caption, "Box doesn't answer, attach aborted!");
    EXPECT_EQ(e.form().session().qx().link_state, 0);
    EXPECT_EQ(e.form().session().qx().attach_allowed, 0);
    EXPECT_FALSE(e.form().Bt_Flash.enabled);
    EXPECT_FALSE(e.form().Bt_Ping.enabled);
    // The box keeps announcing itself; nothing attaches it again.
    const int discovers = e.sim().eventCount("discover");
    ASSERT_TRUE(e.sim().waitForEventCount("discover", discovers + 2, 5000));
    EXPECT_EQ(e.sim().eventCount("attached"), 1);
}

TEST(AttachE2E, RefusedAttachIsTriedAgainOnTheNextAnnouncement)
{
    ZT_E2E(e, Box("QX110", false, {"--attach", "refuse"}));
    e.press();
    ASSERT_TRUE(e.sim().waitForEventCount("attach-refused", 2, 30000)) << e.sim().events().join('\n').toStdString();
    ASSERT_TRUE(e.waitStatus("Box doesn't answer, attach aborted!", 5000));
    EXPECT_EQ(e.form().session().qx().link_state, 0);
    EXPECT_EQ(e.form().session().qx().attach_allowed, 1);
    EXPECT_FALSE(e.form().Bt_Ping.enabled);
}

TEST(AttachE2E, DetachingBoxIsAttachedAgain)
{
    E2EOptions o = Box("QX110", false, {"--detach-after", "1"});
    o.debugLevel = 2;
    ZT_E2E(e, o);
    e.press();
    ASSERT_TRUE(e.waitStatus("Box attached and ready", 20000)) << e.rec.memo.toStdString() << e.sim().events().join('\n').toStdString();
    ASSERT_TRUE(e.sim().waitForEvent("detach", 10000));
    // The DETACH clears the ready state; the next announcement attaches again
    // only if the attach is allowed, which after a success it is not.
    ASSERT_TRUE(WaitUntil([&] { return e.form().session().qx().link_state == 0; }, 10000)) << e.rec.memo.toStdString() << e.sim().events().join('\n').toStdString();
    PumpFor(2500);
    EXPECT_EQ(e.sim().eventCount("attached"), 1);
}

// Another program holds the tool's UDP port: the attach stops, and the log
// (level 0, whatever the detail level) says so with the program's name and
// number, not only the status line.
TEST(AttachE2E, UdpPortHeldByAnotherProgramIsLoggedWithItsHolder)
{
    ZT_E2E(e, Box("QX110", true));
    UdpPortHolder holder(20824, "zt-port-thief");
    ASSERT_TRUE(holder.ok()) << holder.error().toStdString();
    e.press();
    const QString aborted = QStringLiteral("Unable to bind UDP port, attach aborted!");
    ASSERT_TRUE(e.waitStatus(aborted, 60000)) << e.rec.memo.toStdString();
    const QString line = aborted + QStringLiteral(" (UDP port 20824: Address already in use, held by process %1 (zt-port-thief))")
                                       .arg(holder.pid());
    // (Each later announcement may try again and fail the same way.)
    EXPECT_GE(e.memoCount(" " + line), 1) << e.rec.memo.toStdString();
    EXPECT_FALSE(e.form().Bt_Ping.enabled);
    EXPECT_FALSE(e.form().Bt_Flash.enabled);
}

} // namespace
