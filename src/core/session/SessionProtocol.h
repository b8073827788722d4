// The service protocol's link and view, provided by the box session: the
// link over its serial port, its UDP component and its wake-up event; the
// view over its status, progress and commands.
#pragma once
#include "common/BoxConstants.h"
#include "qxtest/QxLink.h"

#include <memory>

namespace zt {

class BoxSession;
class UdpSubscription;

class SessionLink : public QxLink {
public:
    explicit SessionLink(BoxSession& session);
    ~SessionLink() override;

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
    bool udpReadable() override;
    bool udpAnswerWaiting() override;
    bool ping(Ipv4Address address, int timeoutMs) override;

    // Leaves the shared UDP port (Disconnect, the session's end); on the
    // session's thread.
    void udpClose();

private:
    BoxSession& session_;
    // With the shared UDP port: where udpConfigure points, and the
    // session's share of the port while it is open.
    Ipv4Address sharedRemote_;
    std::uint16_t sharedRemotePort_ = 0;
    std::uint16_t sharedLocalPort_ = 0;
    int sharedOpenError_ = 0;
    std::uint64_t sharedUnroutedSeen_ = 0; // the port's count of nobody's datagrams already logged
    std::unique_ptr<UdpSubscription> shared_;
    // The UDP component's socket (with the shared port: the box's socket
    // and the queue): false once a receive has run since the last wait
    // that saw it readable.
    bool udpReadable_ = true;
    // After a datagram went out, a wait is a blocking receive on the
    // socket alone (the component's, or the box's own on the shared port),
    // and the datagram it takes waits here for the poll's receive: the
    // answer costs one system call, not a poll and a read.
    bool lastSentUdp_ = false;
    int stashLength_ = 0; // 0: nothing held
    std::uint32_t stashSender_ = 0;
    std::uint16_t stashPort_ = 0;
    std::uint8_t stash_[QxMaxPacket];
};

class SessionView : public QxView {
public:
    explicit SessionView(BoxSession& session) : session_(session) {}

    QString text(int number, const char* base) override;
    void setStatus(int number, const char* base) override;
    void setProgress(int position) override;
    void setBytesPanel(const QString& text) override;
    void repaint() override;
    void enableButtons(bool enable) override;
    void disablePing() override;
    void attachFailed(const QString& reason) override;

private:
    BoxSession& session_;
};

} // namespace zt
