#include "session/SessionProtocol.h"

#include "session/BoxSession.h"
#include "SerialConsole.h"
#include "common/AutoResetEvent.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "locale/Catalogue.h"
#include "net/SharedUdpPort.h"
#include "net/UdpSocket.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zt {

// ---------------------------------------------------------------- link

SessionLink::SessionLink(BoxSession& session) : session_(session) {}

SessionLink::~SessionLink() = default;

bool SessionLink::connected() const
{
    // An abort ends every wait of the protocol at once, before the
    // Disconnect that follows it has run.
    return session_.connected() && !session_.abortRequested();
}

std::uint32_t SessionLink::generation() const
{
    return session_.connectionGeneration();
}

void SessionLink::processMessages()
{
    session_.doEventsIfDue();
}

bool SessionLink::signalEvent()
{
    return session_.wakeUp_ && session_.wakeUp_->valid() && session_.wakeUp_->set();
}

void SessionLink::waitEvent(int ms)
{
    AutoResetEvent* event = session_.wakeUp_.get();
    if (!event || !event->valid()) {
        // Nothing tells what came: look everywhere afterwards.
        SleepMs(ms);
        udpReadable_ = true;
        session_.owePass();
        return;
    }
    // The box answers a datagram with a datagram: wait on the socket alone,
    // in the receive itself.  The serial port and the event (and, with the
    // shared port, the datagrams its reader queued) are looked at again
    // after at most ms, by the pass and the poll that follow.
    if (lastSentUdp_ && stashLength_ == 0) {
        if (shared_ && shared_->boxSocket() >= 0) {
            Ipv4Address from;
            stashLength_ = shared_->receiveWait(stash_, int(sizeof stash_), ms, from, stashPort_);
            stashSender_ = from.value();
            udpReadable_ = stashLength_ > 0;
            if (stashLength_ == 0)
                session_.owePass(); // a slice without an answer: look at the rest now
            return;
        }
        UdpSocket* udp = session_.sharedUdp() ? nullptr : session_.udp_.get();
        if (udp && udp->Active() && udp->MainSocket() >= 0) {
            stashLength_ = udp->RecvDatagramWait(stash_, int(sizeof stash_), ms, stashSender_, stashPort_);
            udpReadable_ = stashLength_ > 0;
            if (stashLength_ == 0)
                session_.owePass();
            return;
        }
    }
    event->wait(ms);
    // What woke the wait decides the next poll's work: a UDP socket (or the
    // shared port's queue) a receive; any other source (the serial port,
    // whose bytes reach the protocol only through the event pump) a pass of
    // the pump.
    int udpSources[2] = {-1, -1};
    if (shared_) {
        udpSources[0] = shared_->boxSocket();
        udpSources[1] = shared_->readyFd();
    } else if (!session_.sharedUdp() && session_.udp_) {
        udpSources[0] = session_.udp_->MainSocket();
    }
    for (int fd : event->readySources()) {
        if (fd >= 0 && (fd == udpSources[0] || fd == udpSources[1]))
            udpReadable_ = true;
        else
            session_.owePass();
    }
}

void SessionLink::sleep(int ms)
{
    session_.pause(ms);
}

int SessionLink::serialWrite(const std::uint8_t* data, int length)
{
    lastSentUdp_ = false;
    const int n = session_.comPort().Write(data, length);
    return n < 0 ? 0 : n;
}

bool SessionLink::serialLost()
{
    return session_.comPort().Lost();
}

void SessionLink::udpConfigure(Ipv4Address remote, std::uint16_t remotePort, std::uint16_t localPort)
{
    if (session_.sharedUdp()) {
        udpClose();
        sharedRemote_ = remote;
        sharedRemotePort_ = remotePort;
        sharedLocalPort_ = localPort;
        return;
    }
    if (!session_.udp_)
        return;
    UdpSocket& udp = *session_.udp_;
    udp.SetBroadcast(false);
    udp.SetRemoteAddress(remote.value());
    udp.RemotePort = remotePort;
    udp.SetLocalPort(localPort);
}

bool SessionLink::udpOpen()
{
    if (session_.sharedUdp()) {
        if (shared_)
            return true;
        UdpSubscription::Options options;
        options.boxAddress = sharedRemote_;
        options.remotePort = sharedRemotePort_;
        options.wakeUp = session_.wakeUp_ && session_.wakeUp_->valid() ? session_.wakeUp_.get() : nullptr;
        sharedOpenError_ = 0;
        shared_ = UdpSubscription::Open(sharedLocalPort_, options, &sharedOpenError_);
        if (shared_)
            sharedUnroutedSeen_ = shared_->port().unrouted();
        udpReadable_ = true;
        stashLength_ = 0;
        return shared_ != nullptr;
    }
    if (!session_.udp_)
        return false;
    UdpSocket& udp = *session_.udp_;
    udp.Activate();
    udp.SetActive(true);
    udpReadable_ = true;
    stashLength_ = 0;
    return udp.Active();
}

QString SessionLink::udpOpenFailure()
{
    if (session_.sharedUdp()) {
        if (shared_ || sharedOpenError_ == 0)
            return QString();
        // Another session of this process talks to a box at this address.
        if (sharedOpenError_ == EEXIST)
            return QStringLiteral("UDP port %1: another box of this run has the address %2")
                .arg(sharedLocalPort_)
                .arg(sharedRemote_.toString());
        return UdpBindFailureText(sharedLocalPort_, sharedOpenError_);
    }
    if (!session_.udp_)
        return QStringLiteral("the session's UDP component is not open");
    const UdpSocket& udp = *session_.udp_;
    if (udp.Active() || udp.ActivateError() == 0)
        return QString();
    return UdpBindFailureText(udp.LocalPort(), udp.ActivateError());
}

Ipv4Address SessionLink::udpRemote() const
{
    if (session_.sharedUdp())
        return sharedRemote_;
    return session_.udp_ ? Ipv4Address::FromValue(session_.udp_->RemoteAddress()) : Ipv4Address();
}

int SessionLink::udpSend(const std::uint8_t* data, int length)
{
    lastSentUdp_ = true;
    if (session_.sharedUdp())
        return shared_ ? shared_->send(data, length) : 0;
    return session_.udp_ ? session_.udp_->SendDatagram(data, length, 0) : 0;
}

int SessionLink::udpReceive(std::uint8_t* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort)
{
    int n = 0;
    if (stashLength_ > 0) {
        // What the last wait received.
        n = std::min(stashLength_, size);
        std::memcpy(buffer, stash_, std::size_t(n));
        sender = Ipv4Address::FromValue(stashSender_);
        senderPort = stashPort_;
        stashLength_ = 0;
        udpReadable_ = false;
    } else if (session_.sharedUdp()) {
        sender = Ipv4Address();
        senderPort = 0;
        udpReadable_ = false; // until a wait sees the box's socket or the queue readable again
        n = shared_ ? shared_->receive(buffer, size, sender, senderPort) : 0;
    } else if (session_.udp_) {
        std::uint32_t from = 0;
        udpReadable_ = false; // until a wait sees the socket readable again
        n = session_.udp_->RecvDatagram(buffer, size, 0, from, senderPort);
        sender = Ipv4Address::FromValue(from);
    }
    // The port's reader thread never logs: what it dropped as nobody's is
    // told here, in this session's log.
    if (shared_ && shared_->port().unrouted() != sharedUnroutedSeen_) {
        const SharedUdpPort::Stats stats = shared_->port().stats();
        DebugLog(2, QStringLiteral("UDP: %1 datagram(s) of no session dropped, the last from %2:%3")
                        .arg(stats.unrouted - sharedUnroutedSeen_)
                        .arg(stats.lastUnroutedSender.toString())
                        .arg(stats.lastUnroutedPort));
        sharedUnroutedSeen_ = stats.unrouted;
    }
    if (n > 0)
        session_.noteBoxActivity();
    return n;
}

bool SessionLink::udpReadable()
{
    return udpReadable_;
}

bool SessionLink::udpAnswerWaiting()
{
    return stashLength_ > 0;
}

void SessionLink::udpClose()
{
    stashLength_ = 0;
    lastSentUdp_ = false;
    shared_.reset();
}

bool SessionLink::ping(Ipv4Address address, int timeoutMs)
{
    return session_.pingWhileConnected(address.toString(), timeoutMs);
}

// ---------------------------------------------------------------- view

QString SessionView::text(int number, const char* base)
{
    return Translate(number, QString::fromUtf8(base));
}

void SessionView::setStatus(int number, const char* base)
{
    session_.SetStatus(text(number, base));
}

void SessionView::setProgress(int position)
{
    session_.SetProgress(position);
}

void SessionView::setBytesPanel(const QString& text)
{
    session_.SetFigures(text);
}

void SessionView::repaint()
{
    session_.Repaint();
}

void SessionView::enableButtons(bool enable)
{
    session_.EnableButtons(enable);
    if (enable && session_.qx().link_state == 1)
        session_.ReportReady(session_.console().boxType(), session_.qx().udp_on);
}

void SessionView::attachFailed(const QString& reason)
{
    session_.frontEnd().attachFailed(reason);
}

void SessionView::disablePing()
{
    session_.frontEnd().pingUnavailable();
}

} // namespace zt
