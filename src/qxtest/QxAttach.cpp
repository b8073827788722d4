// Attaching a box that has announced itself: ATTACH on the serial line,
// the move to UDP when the network is used, and the NOP check that proves
// the link.
#include "qxtest/QxInternal.h"

#include "common/Clock.h"
#include "common/DebugLog.h"

#include <cstring>

namespace zt {

using namespace qxdetail;

namespace {

// The attach gave up: a later announcement may attach again.
void AttachAborted(qx_context& c, int number, const char* text)
{
    c.view->setStatus(number, text);
    c.attach_allowed = 1;
    c.tx_seq = 0;
    c.rx_expected = 0;
    c.acked_seq = 0;
    c.view->disablePing();
}

// Waits for the box's network interface: up to five counted attempts;
// attempts that fail fast do not count until the time cap has passed.
void WaitForBoxPing(qx_context& c, Ipv4Address box)
{
    const std::int64_t start = qxtest_now(c);
    int counted = 0;
    while (counted < QxBoxPingAttempts && Connected(c)) {
        const std::int64_t attemptStart = qxtest_now(c);
        if (c.link->ping(box, QxBoxPingTimeoutMs))
            return;
        if (qxtest_now(c) - attemptStart >= QxBoxPingTimeoutMs) {
            ++counted;
            continue;
        }
        if ((qxtest_now(c) - start) / 1000 > QxBoxPingFastFailCapS)
            return;
        // Not at once again: a refusal costs nothing to repeat, and the
        // link's events go on meanwhile.
        c.link->sleep(QxBoxPingFastFailPauseMs);
    }
}

bool NopCheck(qx_context& c)
{
    std::uint8_t packet[QxLenNop];
    qxtest_build_nop(c, packet, int(sizeof packet));
    const QxAnswer answer = qxtest_ask(c, packet, int(sizeof packet), QxCurrent, QxDefaultTimeoutS);
    return answer.answered() && answer.value == std::int32_t(QxNopAnswer);
}

void LogTimed(qx_context& c, int number, const char* base)
{
    DebugLog(0, TimedLine(c.view->text(number, base)));
}

} // namespace

void qxtest_attach(qx_context& c)
{
    if (!c.link || !c.view)
        return;
    QxLink& link = *c.link;
    // Everything below belongs to this connection; a Disconnect inside one
    // of the waits ends the attach without touching the next one.
    const std::uint32_t generation = link.generation();
    const auto gone = [&] { return link.generation() != generation; };

    c.attach_allowed = 0;
    if (!c.udp_on && !c.use_net)
        qxtest_net_settings(c);
    c.baud = SerialBaud;
    c.try_other_device = true;

    std::uint8_t packet[QxLenAttach];
    qxtest_build_attach(c, packet, int(sizeof packet));
    const QxAnswer answer = qxtest_ask(c, packet, int(sizeof packet), QxCurrent, QxAttachTimeoutS);
    if (gone())
        return;
    if (!answer.answered() || answer.value != 0) {
        c.timeout_s = QxDefaultTimeoutS;
        DebugLog(1, QStringLiteral("attach failed!"));
        AttachAborted(c, 60, "Box doesn't answer, attach aborted!");
        return;
    }

    // The waits of the attached link.
    c.timeout_s = QxDefaultTimeoutS;
    c.view->setStatus(34, "attached box, waiting for 2nd acknowledge");
    c.view->repaint();
    DebugLog(1, QStringLiteral("server: ATTACHED box!, temporary, ip ") + Dotted(c.box_ip)
                    + QStringLiteral(", baud ") + QString::number(c.baud));

    if (c.use_net == 1 && c.box_ip[0] != 0)
        c.udp_on = true;
    if (c.udp_on)
        c.device = QxUdp;
    c.rx_expected = 1;
    c.link_state = 1;

    if (c.udp_on) {
        WaitForBoxPing(c, link.udpRemote());
        if (gone() || !Connected(c))
            return;
        if (!link.udpOpen()) {
            DebugLog(1, QStringLiteral("bind failed!"));
            // Not only in the status line: the log keeps the reason, and who
            // holds the port is what the user has to act on.
            QString text = c.view->text(9999, "Unable to bind UDP port, attach aborted!");
            const QString reason = link.udpOpenFailure();
            if (!reason.isEmpty())
                text += QStringLiteral(" (") + reason + u')';
            DebugLog(0, TimedLine(text));
            c.view->attachFailed(text);
            AttachAborted(c, 9999, "Unable to bind UDP port, attach aborted!");
            return;
        }
    }

    for (int check = 1; check <= QxNopChecks; ++check) {
        link.processMessages();
        if (gone())
            return;
        qxtest_flush(c);
        if (check > 1)
            link.sleep(QxNopCheckGapMs);
        c.ping_ok = NopCheck(c);
        if (gone())
            return;
        if (c.ping_ok)
            break;
    }

    if (c.ping_ok) {
        LogTimed(c, 11, "Ping result: OK, box is alive and speaking to us");
        c.view->setStatus(61, "Box attached and ready");
        c.view->enableButtons(true);
        c.try_other_device = false;
    } else {
        LogTimed(c, 12, "Ping result: NOT OK!!!");
        c.view->setStatus(60, "Box doesn't answer, attach aborted!");
        c.link_state = 0;
        c.view->enableButtons(true);
        // No later announcement attaches again on this connection: a front
        // end that waits for the box can stop waiting.
        c.view->attachFailed(c.view->text(60, "Box doesn't answer, attach aborted!"));
    }
}

void qxtest_net_settings(qx_context& c)
{
    std::memcpy(c.mac, QxNetMac, sizeof QxNetMac);
    if (c.net.useNet) {
        // The box address is read once, as an address: it is what the
        // ATTACH carries and where the datagrams go.  A text that is none
        // ends the attach with the conversion error.
        const Ipv4Address box = Ipv4Address::ConvertDottedQuad(c.net.boxIp);
        box.toOctets(c.box_ip);
        qxtest_parse_ip(c.net.pcIp, c.pc_ip);
        c.use_net = 1;
        c.link->udpConfigure(box, QxUdpPort, QxUdpPort);
    } else {
        qxtest_parse_ip(QString(), c.box_ip);
        qxtest_parse_ip(QString(), c.pc_ip);
        c.use_net = 0;
    }
}

int qxtest_parse_ip(const QString& text, std::uint8_t target[4])
{
    return Ipv4Address::ReadParts(text, target) == 4 ? 0 : -1;
}

} // namespace zt
