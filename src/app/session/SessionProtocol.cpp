#include "session/SessionProtocol.h"

#include "session/BoxSession.h"
#include "SerialConsole.h"
#include "common/AutoResetEvent.h"
#include "common/Clock.h"
#include "locale/mylocales.h"
#include "net/UdpSockUtil.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

namespace zt {

// ---------------------------------------------------------------- link

bool SessionLink::connected() const
{
    return session_.connected();
}

std::uint32_t SessionLink::generation() const
{
    return session_.connectionGeneration();
}

void SessionLink::processMessages()
{
    session_.doEvents();
}

bool SessionLink::signalEvent()
{
    return session_.QXHANDLE01_ && session_.QXHANDLE01_->valid() && session_.QXHANDLE01_->set();
}

void SessionLink::waitEvent(int ms)
{
    if (session_.QXHANDLE01_ && session_.QXHANDLE01_->valid())
        session_.QXHANDLE01_->wait(ms);
    else
        SleepMs(ms);
}

void SessionLink::sleep(int ms)
{
    SleepMs(ms);
}

int SessionLink::serialWrite(const std::uint8_t* data, int length)
{
    const int n = session_.comPort().Write(data, length);
    return n < 0 ? 0 : n;
}

bool SessionLink::serialLost()
{
    return session_.comPort().Lost();
}

void SessionLink::udpConfigure(Ipv4Address remote, std::uint16_t remotePort, std::uint16_t localPort)
{
    TUdpSockUtil& udp = *session_.udpsock2_;
    udp.SetBroadcast(false);
    udp.SetRemoteAddress(remote.value());
    udp.RemotePort = remotePort;
    udp.SetLocalPort(localPort);
}

bool SessionLink::udpOpen()
{
    TUdpSockUtil& udp = *session_.udpsock2_;
    udp.Activate();
    udp.SetActive(true);
    return udp.Active();
}

QString SessionLink::udpOpenFailure()
{
    const TUdpSockUtil& udp = *session_.udpsock2_;
    if (udp.Active() || udp.ActivateError() == 0)
        return QString();
    return UdpBindFailureText(udp.LocalPort(), udp.ActivateError());
}

Ipv4Address SessionLink::udpRemote() const
{
    return Ipv4Address::FromValue(session_.udpsock2_->RemoteAddress());
}

int SessionLink::udpSend(const std::uint8_t* data, int length)
{
    return session_.udpsock2_->SendDatagram(data, length, 0);
}

int SessionLink::udpReceive(std::uint8_t* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort)
{
    std::uint32_t from = 0;
    const int n = session_.udpsock2_->RecvDatagram(buffer, size, 0, from, senderPort);
    if (n > 0)
        session_.noteBoxActivity();
    sender = Ipv4Address::FromValue(from);
    return n;
}

bool SessionLink::ping(Ipv4Address address, int timeoutMs)
{
    return session_.doPing(address.toString(), timeoutMs);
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
        session_.frontEnd().boxReady(session_.console().boxType(), session_.qx().udp_on);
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
