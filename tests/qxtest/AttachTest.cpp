// Attaching a box: network settings, the ATTACH exchange, the move to UDP
// and the NOP check, each started by the box's DISCOVER on the serial line.
#include "ScriptedLink.h"

#include "common/BoxConstants.h"
#include "common/Exceptions.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

const Bytes NetMac = {0x02, 0x5A, 0x7E, 0x00, 0x00, 0xFF};
const Bytes BoxMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

const QString Msg34 = "attached box, waiting for 2nd acknowledge";
const QString Msg60 = "Box doesn't answer, attach aborted!";
const QString Msg61 = "Box attached and ready";
const QString Msg9999 = "Unable to bind UDP port, attach aborted!";

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Attach : public ::testing::Test {
protected:
    Attach()
    {
        link.consoleParses = true; // bytes are framed in the console's receive handler
        box.install(link);
    }

    // The loader announces itself on the serial line; the attach runs inside
    // the event pump that delivers it.
    void Announce(const Bytes& ip = {10, 1, 2, 3}, const Bytes& mac = BoxMac, std::uint32_t baud = 57600)
    {
        link.queueSerial(MakeDiscover(baud, mac, ip));
        qxtest_poll(c);
    }

    void UseNetwork(const QString& boxIp = "192.168.1.20", const QString& pcIp = "192.168.1.10")
    {
        c.net.useNet = true;
        c.net.boxIp = boxIp;
        c.net.pcIp = pcIp;
    }

    std::vector<int> TransportsOf(std::uint8_t opcode) const
    {
        std::vector<int> t;
        for (const Sent& s : link.sentWith(opcode))
            t.push_back(s.transport);
        return t;
    }

    // A level-0 line with the time of day in front.
    static bool HasTimedLine(const LogCapture& log, const QString& text)
    {
        const QRegularExpression re("^\\d\\d:\\d\\d:\\d\\d " + QRegularExpression::escape(text) + "$");
        for (const QString& l : log.lines())
            if (re.match(l).hasMatch())
                return true;
        return false;
    }

    Rig rig;
    qx_context& c = rig.c;
    ScriptedLink& link = rig.link;
    RecordingView& view = rig.view;
    BoxScript box;
};

} // namespace

TEST_F(Attach, WithoutNetworkTheBoxStaysOnTheSerialLine)
{
    LogCapture log(1);
    const std::uint8_t heldPc[4] = {172, 16, 0, 9};
    std::copy(heldPc, heldPc + 4, c.pc_ip);
    c.udp_on = false;
    c.try_other_device = false;

    Announce({10, 1, 2, 3}, BoxMac, 57600);

    const auto attach = link.sentWith(OP_ATTACH);
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(attach[0].transport, 0);
    EXPECT_EQ(attach[0].bytes,
              MakeRequest(OP_ATTACH, 0, Cat({Bytes{0x01, 0xC2, 0x00}, NetMac, Bytes{10, 1, 2, 3}, Bytes(heldPc, heldPc + 4)})));
    EXPECT_EQ(TransportsOf(OP_NOP), (std::vector<int>{0}));
    EXPECT_EQ(c.link_state, 1);
    EXPECT_FALSE(c.udp_on);
    EXPECT_EQ(c.device, 0);
    EXPECT_EQ(c.use_net, 0);
    EXPECT_EQ(c.rx_expected, 1);
    EXPECT_EQ(c.attach_allowed, 0);
    EXPECT_EQ(c.timeout_s, 1);
    EXPECT_TRUE(c.ping_ok);
    EXPECT_FALSE(c.try_other_device);
    EXPECT_EQ(view.statuses, (QStringList{Msg34, Msg61}));
    EXPECT_EQ(view.enables, (std::vector<bool>{true}));
    EXPECT_EQ(link.udpOpens, 0);
    EXPECT_FALSE(link.udpConfigured);
    EXPECT_TRUE(link.pinged.isEmpty());
    EXPECT_FALSE(view.pingDisabled);
    EXPECT_TRUE(log.has("server: got discover packet, ip 10.1.2.3, baud 57600"));
    EXPECT_TRUE(log.has("server: ATTACHED box!, temporary, ip 10.1.2.3, baud 115200"));
    EXPECT_TRUE(HasTimedLine(log, "Ping result: OK, box is alive and speaking to us")) << log.text().toStdString();
}

TEST_F(Attach, WithNetworkTheBoxMovesToUdp)
{
    LogCapture log(1);
    UseNetwork();
    int pingTimeout = 0;
    link.pingAnswer = [&](Ipv4Address, int ms) {
        pingTimeout = ms;
        return true;
    };

    Announce();

    const auto attach = link.sentWith(OP_ATTACH);
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(attach[0].transport, 0);
    EXPECT_EQ(attach[0].bytes, MakeRequest(OP_ATTACH, 0,
                                           Cat({Bytes{0x01, 0xC2, 0x00}, NetMac, Bytes{192, 168, 1, 20},
                                                Bytes{192, 168, 1, 10}})));
    EXPECT_EQ(link.remote.toString(), "192.168.1.20");
    EXPECT_EQ(link.udpRemotePort, 20824);
    EXPECT_EQ(link.udpLocalPort, 20824);
    EXPECT_EQ(link.udpOpens, 1);
    EXPECT_EQ(link.pinged, QStringList{"192.168.1.20"});
    EXPECT_EQ(pingTimeout, 500);
    EXPECT_EQ(TransportsOf(OP_NOP), (std::vector<int>{1}));
    EXPECT_TRUE(c.udp_on);
    EXPECT_EQ(c.device, 1);
    EXPECT_EQ(c.use_net, 1);
    EXPECT_EQ(c.link_state, 1);
    EXPECT_TRUE(c.ping_ok);
    EXPECT_FALSE(c.try_other_device);
    EXPECT_EQ(view.statuses.back(), Msg61);
    EXPECT_EQ(view.enables, (std::vector<bool>{true}));
    EXPECT_TRUE(log.has("server: ATTACHED box!, temporary, ip 192.168.1.20, baud 115200"));
}

TEST_F(Attach, SilentUdpFallsBackToTheSerialLineOnTheFifthTransmission)
{
    UseNetwork();
    box.silentUdp = true;
    Announce();
    EXPECT_EQ(TransportsOf(OP_NOP), (std::vector<int>{1, 1, 1, 1, 0}));
    EXPECT_TRUE(c.ping_ok);
    EXPECT_EQ(c.device, 0); // stays where the answer came from
    EXPECT_EQ(c.link_state, 1);
    EXPECT_EQ(view.statuses.back(), Msg61);
}

TEST_F(Attach, BoxAddressWithFirstOctetZeroStaysSerial)
{
    UseNetwork("0.1.2.3", "192.168.1.10");
    Announce();
    const auto attach = link.sentWith(OP_ATTACH);
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(Bytes(attach[0].bytes.begin() + 15, attach[0].bytes.begin() + 19), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(c.use_net, 1);
    EXPECT_FALSE(c.udp_on);
    EXPECT_EQ(c.device, 0);
    EXPECT_EQ(link.udpOpens, 0);
    EXPECT_TRUE(link.pinged.isEmpty());
    EXPECT_EQ(TransportsOf(OP_NOP), (std::vector<int>{0}));
    EXPECT_EQ(c.link_state, 1);
}

TEST_F(Attach, SecondDiscoverDuringTheAttachOnlyUpdatesTheAnnouncedValues)
{
    LogCapture log(1);
    const Bytes otherMac = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01};
    box.before = [&](ScriptedLink& h, const Sent& s) {
        if (s.opcode() == OP_ATTACH)
            h.queueSerial(MakeDiscover(38400, otherMac, {10, 9, 9, 9}));
    };
    Announce({10, 1, 2, 3});
    EXPECT_EQ(link.sentWith(OP_ATTACH).size(), 1u);
    EXPECT_EQ(log.count("server: got discover packet, ip 10.9.9.9, baud 38400"), 1);
    EXPECT_TRUE(log.has("server: ATTACHED box!, temporary, ip 10.9.9.9, baud 38400"));
    EXPECT_EQ(Bytes(c.mac, c.mac + 6), otherMac);
    EXPECT_EQ(c.baud, 38400);
    EXPECT_EQ(c.link_state, 1);
    EXPECT_EQ(view.statuses.back(), Msg61);
}

TEST_F(Attach, RefusedAttachLetsTheNextDiscoverTryAgain)
{
    LogCapture log(1);
    box.attachResult = 3;
    Announce();
    EXPECT_TRUE(log.has("attach failed!"));
    EXPECT_EQ(view.statuses, QStringList{Msg60});
    EXPECT_EQ(c.attach_allowed, 1);
    EXPECT_EQ(c.tx_seq, 0);
    EXPECT_EQ(c.rx_expected, 0);
    EXPECT_EQ(c.acked_seq, 0);
    EXPECT_EQ(c.timeout_s, 1);
    EXPECT_EQ(c.link_state, 0);
    EXPECT_TRUE(view.pingDisabled);
    EXPECT_TRUE(view.enables.empty());
    EXPECT_TRUE(link.sentWith(OP_NOP).empty());

    box.attachResult = 0;
    Announce();
    EXPECT_EQ(link.sentWith(OP_ATTACH).size(), 2u);
    EXPECT_EQ(c.link_state, 1);
    EXPECT_EQ(view.statuses.back(), Msg61);
}

TEST_F(Attach, AfterARefusalWithNetworkTheAnnouncedAddressesAreSent)
{
    UseNetwork();
    box.attachResult = -1;
    Announce({192, 168, 1, 20});
    ASSERT_EQ(link.sentWith(OP_ATTACH).size(), 1u);
    EXPECT_EQ(c.use_net, 1);

    box.attachResult = 0;
    const Bytes mac2 = {0x02, 0x5A, 0x7E, 0x12, 0x34, 0x56};
    Announce({192, 168, 1, 20}, mac2);
    const auto attach = link.sentWith(OP_ATTACH);
    ASSERT_EQ(attach.size(), 2u);
    EXPECT_EQ(Bytes(attach[1].bytes.begin() + 9, attach[1].bytes.begin() + 15), mac2);
    EXPECT_EQ(c.link_state, 1);
    EXPECT_TRUE(c.udp_on);
}

TEST_F(Attach, UnansweredAttachWaitsFourSecondsPerTransmission)
{
    LogCapture log(1);
    box.dropNext = 1000;
    c.timeout_s = 1;
    // The ATTACH waits 4 s of silence per transmission; the box keeps the
    // wait short here by refusing after the first transmissions instead.
    int attaches = 0;
    box.before = [&](ScriptedLink& h, const Sent& s) {
        if (s.opcode() == OP_ATTACH && ++attaches == 2)
            h.deliver(0, MakeAck(0, -1));
    };
    const std::int64_t start = link.now;
    Announce();
    EXPECT_GE(link.now - start, 4000); // the first transmission waited 4 s
    EXPECT_EQ(attaches, 2);
    EXPECT_TRUE(log.has("server: retry  1"));
    EXPECT_TRUE(log.has("attach failed!"));
    EXPECT_EQ(c.timeout_s, 1);
}

TEST_F(Attach, SecondNopCheckDecidesWhenTheFirstFails)
{
    LogCapture log(0);
    box.answerNop = false;
    int nops = 0;
    box.before = [&](ScriptedLink& h, const Sent& s) {
        if (s.opcode() != OP_NOP)
            return;
        ++nops;
        // The first answer is not the NOP answer; the second is.
        h.deliver(s.transport, MakeAck(s.seq(), nops == 1 ? 0 : std::int32_t(QxNopAnswer)));
    };
    Announce();
    EXPECT_EQ(nops, 2);
    EXPECT_TRUE(c.ping_ok);
    EXPECT_EQ(c.link_state, 1);
    EXPECT_EQ(view.statuses.back(), Msg61);
    EXPECT_FALSE(log.contains("NOT OK"));
}

TEST_F(Attach, BoxThatNeverAnswersNopLeavesTheLinkDown)
{
    LogCapture log(1);
    UseNetwork();
    box.answerNop = false;
    Announce();
    // Two NOP requests of seven transmissions, switching transports on the
    // last three of each.
    EXPECT_EQ(TransportsOf(OP_NOP), (std::vector<int>{1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0}));
    EXPECT_FALSE(c.ping_ok);
    EXPECT_EQ(c.link_state, 0);
    EXPECT_EQ(c.attach_allowed, 0);
    EXPECT_TRUE(c.try_other_device);
    EXPECT_EQ(view.statuses, (QStringList{Msg34, Msg60}));
    EXPECT_EQ(view.enables, (std::vector<bool>{true}));
    EXPECT_TRUE(HasTimedLine(log, "Ping result: NOT OK!!!"));

    // Later announcements are ignored until the connection is reset.
    Announce();
    EXPECT_EQ(link.sentWith(OP_ATTACH).size(), 1u);
}

TEST_F(Attach, UnbindableUdpPortAbortsTheAttach)
{
    LogCapture log(1);
    UseNetwork();
    link.udpOpenOk = false;
    Announce();
    EXPECT_TRUE(log.has("bind failed!"));
    EXPECT_EQ(view.statuses, (QStringList{Msg34, Msg9999}));
    EXPECT_EQ(c.attach_allowed, 1);
    EXPECT_EQ(c.tx_seq, 0);
    EXPECT_EQ(c.rx_expected, 0);
    EXPECT_EQ(c.acked_seq, 0);
    EXPECT_TRUE(view.pingDisabled);
    EXPECT_EQ(c.link_state, 1);
    EXPECT_TRUE(c.udp_on);
    EXPECT_EQ(c.device, 1);
    EXPECT_TRUE(link.sentWith(OP_NOP).empty());
    EXPECT_TRUE(view.enables.empty());
    // link_state 1: a further announcement starts no attach.
    Announce();
    EXPECT_EQ(link.sentWith(OP_ATTACH).size(), 1u);
}

TEST_F(Attach, StatusAndLogTextsComeThroughTheView)
{
    BuildLocales();
    const std::uint8_t saved = LanguageIndex;
    LanguageIndex = LangGER;
    view.translate = [](int number, const QString& base) { return Translate(number, base); };
    LogCapture log(0);
    Announce();
    EXPECT_EQ(view.statusNumbers, (std::vector<int>{34, 61}));
    EXPECT_EQ(view.statuses, (QStringList{"Box verbunden, warte auf zweite Bestätigung", "Box verbunden und bereit"}));
    EXPECT_TRUE(HasTimedLine(log, "Ping-Ergebnis: OK, die Box lebt und spricht mit uns"));

    // 9999 is not in the catalogue: English in every language.
    Rig r;
    BoxScript b;
    b.install(r.link);
    r.c.net.useNet = true;
    r.c.net.boxIp = "192.168.1.20";
    r.c.net.pcIp = "192.168.1.10";
    r.link.udpOpenOk = false;
    r.link.queueSerial(MakeDiscover(115200, BoxMac, {1, 2, 3, 4}));
    qxtest_poll(r.c);
    EXPECT_EQ(r.view.status(), Msg9999);
    LanguageIndex = saved;
}

TEST_F(Attach, MalformedBoxAddressEndsTheAttachWithAConversionError)
{
    UseNetwork("192.168.x.20");
    EXPECT_THROW(Announce(), EConvertError);
    EXPECT_TRUE(link.sentWith(OP_ATTACH).empty());
    EXPECT_EQ(c.attach_allowed, 0);
    EXPECT_EQ(c.rx_pos, 0);
}

TEST_F(Attach, PingWaitCountsSlowFailuresOnly)
{
    struct Case {
        const char* name;
        int answerAt;   // attempt that answers; 0: none
        int expectedPings;
    };
    for (const Case& k : {Case{"answers at once", 1, 1}, Case{"answers the third", 3, 3},
                          Case{"never answers", 0, 5}}) {
        SCOPED_TRACE(k.name);
        Rig r;
        BoxScript b;
        b.install(r.link);
        r.link.consoleParses = true;
        r.c.net.useNet = true;
        r.c.net.boxIp = "192.168.1.20";
        r.c.net.pcIp = "192.168.1.10";
        int attempts = 0;
        r.link.pingAnswer = [&](Ipv4Address, int ms) {
            ++attempts;
            if (attempts == k.answerAt)
                return true;
            r.link.now += ms; // the echo waited its whole time
            return false;
        };
        r.link.queueSerial(MakeDiscover(115200, BoxMac, {1, 2, 3, 4}));
        qxtest_poll(r.c);
        EXPECT_EQ(attempts, k.expectedPings);
        EXPECT_TRUE(r.c.ping_ok); // the outcome of the wait changes nothing
        EXPECT_EQ(r.c.link_state, 1);
    }
}

TEST_F(Attach, PingWaitEndsFastFailuresAfterFiveSeconds)
{
    UseNetwork();
    int attempts = 0;
    link.pingAnswer = [&](Ipv4Address, int) {
        ++attempts;
        link.now += 1; // fails at once (no route, no permission)
        return false;
    };
    const std::int64_t start = link.now;
    Announce();
    EXPECT_GE(link.now - start, 6000); // more than 5 whole seconds
    EXPECT_GT(attempts, 5);           // fast failures do not count
    EXPECT_TRUE(c.ping_ok);
}

// ------------------------------------------------------------ address text

TEST(QxParseIp, DottedQuads)
{
    struct Case {
        const char* text;
        int result;
        Bytes bytes; // target afterwards; 0xEE = untouched
    };
    const Case cases[] = {
        {"192.168.1.20", 0, {192, 168, 1, 20}},
        {"10.0.0", -1, {10, 0, 0, 0xEE}},
        {"10.0.0.300", 0, {10, 0, 0, 44}},
        {"1.2.3.4.5", 0, {1, 2, 3, 4}},
        {"10.0.0.", -1, {10, 0, 0, 0xEE}},
        {"", -1, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"7", -1, {7, 0xEE, 0xEE, 0xEE}},
        {"-1.256.257.0", 0, {255, 0, 1, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::uint8_t target[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(qxtest_parse_ip(QString::fromLatin1(k.text), target), k.result);
        EXPECT_EQ(Bytes(target, target + 4), k.bytes);
    }
}

TEST(QxParseIp, NonNumericPartRaisesAConversionError)
{
    for (const char* text : {"1.x.3.4", "1..3.4", "1.2.3.x", "1.2.3. 4"}) {
        SCOPED_TRACE(text);
        std::uint8_t target[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_THROW(qxtest_parse_ip(QString::fromLatin1(text), target), EConvertError);
        EXPECT_EQ(target[0], 1);
    }
}

TEST(QxNetSettings, WithoutNetworkOnlyTheHardwareAddressChanges)
{
    Rig r;
    const std::uint8_t ip[4] = {10, 1, 2, 3}, pc[4] = {5, 6, 7, 8};
    std::copy(ip, ip + 4, r.c.box_ip);
    std::copy(pc, pc + 4, r.c.pc_ip);
    r.c.use_net = 1;
    qxtest_net_settings(r.c);
    EXPECT_EQ(Bytes(r.c.mac, r.c.mac + 6), NetMac);
    EXPECT_EQ(Bytes(r.c.box_ip, r.c.box_ip + 4), Bytes(ip, ip + 4));
    EXPECT_EQ(Bytes(r.c.pc_ip, r.c.pc_ip + 4), Bytes(pc, pc + 4));
    EXPECT_EQ(r.c.use_net, 0);
    EXPECT_FALSE(r.link.udpConfigured);
}

TEST_F(Attach, ReconnectDuringTheAttachLeavesTheNewConnectionAlone)
{
    LogCapture log(1);
    box.dropNext = 1000; // the ATTACH is never answered
    int pumps = 0;
    link.onPump = [&] {
        if (++pumps == 3) { // Disconnect, then Connect, in one pump
            link.reconnect();
            qxtest_zero(c);
            qxtest_reset(c);
        }
    };
    Announce();
    EXPECT_FALSE(log.contains("ATTACHED box"));
    EXPECT_FALSE(log.contains("attach failed!"));
    EXPECT_TRUE(link.sentWith(OP_NOP).empty());
    EXPECT_EQ(link.sentWith(OP_ATTACH).size(), 1u);
    EXPECT_TRUE(view.statuses.isEmpty());
    EXPECT_EQ(c.link_state, 0);
    EXPECT_EQ(c.attach_allowed, 1); // the new connection attaches the next announcement
}

TEST_F(Attach, BoxAddressIsReadStrictlyAndNeverLookedUp)
{
    for (const char* text : {"10.250.0.2.", "10.250.0.2.5", "box.local", "10.250.0", "10.250.0.2 "}) {
        SCOPED_TRACE(text);
        Rig r;
        BoxScript b;
        b.install(r.link);
        r.link.consoleParses = true;
        r.c.net = QxNetSettings{true, QString::fromLatin1(text), QStringLiteral("10.250.0.1")};
        r.link.queueSerial(MakeDiscover(115200, BoxMac, {1, 2, 3, 4}));
        EXPECT_THROW(qxtest_poll(r.c), EConvertError);
        EXPECT_FALSE(r.link.udpConfigured);
        EXPECT_TRUE(r.link.sentWith(OP_ATTACH).empty());
    }
}
