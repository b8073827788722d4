// The service protocol's link and view, provided by the main window's core:
// the link over the serial port, the UDP component and the wake-up event;
// the view over the window's status, progress and buttons.
#pragma once
#include "qxtest/QxLink.h"

namespace zt {

class TForm1;

class FormLink : public QxLink {
public:
    explicit FormLink(TForm1& form) : form_(form) {}

    bool connected() const override;
    std::uint32_t generation() const override;
    void processMessages() override;
    bool signalEvent() override;
    void waitEvent(int ms) override;
    void sleep(int ms) override;
    int serialWrite(const std::uint8_t* data, int length) override;
    bool serialLost() override;
    void udpConfigure(Ipv4Address remote, std::uint16_t remotePort, std::uint16_t localPort) override;
    bool udpOpen() override;
    QString udpOpenFailure() override;
    Ipv4Address udpRemote() const override;
    int udpSend(const std::uint8_t* data, int length) override;
    int udpReceive(std::uint8_t* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort) override;
    bool ping(Ipv4Address address, int timeoutMs) override;

private:
    TForm1& form_;
};

class FormView : public QxView {
public:
    explicit FormView(TForm1& form) : form_(form) {}

    QString text(int number, const char* base) override;
    void setStatus(int number, const char* base) override;
    void setProgress(int position) override;
    void setBytesPanel(const QString& text) override;
    void repaint() override;
    void enableButtons(bool enable) override;
    void disablePing() override;
    void attachFailed(const QString& reason) override;

private:
    TForm1& form_;
};

} // namespace zt
