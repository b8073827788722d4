#include "FormProtocol.h"

#include "Form1.h"
#include "SerialConsole.h"
#include "common/AutoResetEvent.h"
#include "common/Clock.h"
#include "locale/mylocales.h"
#include "net/UdpSockUtil.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

namespace zt {

// ---------------------------------------------------------------- link

bool FormLink::connected() const
{
    return form_.connected();
}

std::uint32_t FormLink::generation() const
{
    return form_.connectionGeneration();
}

void FormLink::processMessages()
{
    form_.doEvents();
}

bool FormLink::signalEvent()
{
    return form_.QXHANDLE01_ && form_.QXHANDLE01_->valid() && form_.QXHANDLE01_->set();
}

void FormLink::waitEvent(int ms)
{
    if (form_.QXHANDLE01_ && form_.QXHANDLE01_->valid())
        form_.QXHANDLE01_->wait(ms);
    else
        SleepMs(ms);
}

void FormLink::sleep(int ms)
{
    SleepMs(ms);
}

int FormLink::serialWrite(const std::uint8_t* data, int length)
{
    const int n = form_.comPort().Write(data, length);
    return n < 0 ? 0 : n;
}

bool FormLink::serialLost()
{
    return form_.comPort().Lost();
}

void FormLink::udpConfigure(Ipv4Address remote, std::uint16_t remotePort, std::uint16_t localPort)
{
    TUdpSockUtil& udp = *form_.udpsock2_;
    udp.SetBroadcast(false);
    udp.SetRemoteAddress(remote.value());
    udp.RemotePort = remotePort;
    udp.SetLocalPort(localPort);
}

bool FormLink::udpOpen()
{
    TUdpSockUtil& udp = *form_.udpsock2_;
    udp.Activate();
    udp.SetActive(true);
    return udp.Active();
}

QString FormLink::udpOpenFailure()
{
    const TUdpSockUtil& udp = *form_.udpsock2_;
    if (udp.Active() || udp.ActivateError() == 0)
        return QString();
    return UdpBindFailureText(udp.LocalPort(), udp.ActivateError());
}

Ipv4Address FormLink::udpRemote() const
{
    return Ipv4Address::FromValue(form_.udpsock2_->RemoteAddress());
}

int FormLink::udpSend(const std::uint8_t* data, int length)
{
    return form_.udpsock2_->SendDatagram(data, length, 0);
}

int FormLink::udpReceive(std::uint8_t* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort)
{
    std::uint32_t from = 0;
    const int n = form_.udpsock2_->RecvDatagram(buffer, size, 0, from, senderPort);
    if (n > 0)
        form_.noteBoxActivity();
    sender = Ipv4Address::FromValue(from);
    return n;
}

bool FormLink::ping(Ipv4Address address, int timeoutMs)
{
    return form_.doPing(address.toString(), timeoutMs);
}

// ---------------------------------------------------------------- view

QString FormView::text(int number, const char* base)
{
    return Translate(number, QString::fromUtf8(base));
}

void FormView::setStatus(int number, const char* base)
{
    form_.SetStatus(text(number, base));
}

void FormView::setProgress(int position)
{
    form_.SetProgress(position);
}

void FormView::setBytesPanel(const QString& text)
{
    form_.SetPanel(2, text);
}

void FormView::repaint()
{
    form_.Repaint();
}

void FormView::enableButtons(bool enable)
{
    form_.EnableButtons(enable);
    if (enable && form_.qx().link_state == 1)
        form_.surfaces().boxReady(form_.console().boxType(), form_.qx().udp_on);
}

void FormView::attachFailed(const QString& reason)
{
    form_.surfaces().attachFailed(reason);
}

void FormView::disablePing()
{
    form_.Bt_Ping.enabled = false;
    form_.Changed(FormPart::Controls);
}

} // namespace zt
