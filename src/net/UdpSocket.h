// A UDP endpoint: one socket bound to a local port on all IPv4 interfaces,
// datagrams to a remote host or to broadcast, failures reported through
// OnError or EUSUError.  Error numbers are errno values.
#pragma once
#include "common/Exceptions.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace zt {

class AutoResetEvent;
class UdpSocket;

class EUSUError : public Exception {
public:
    using Exception::Exception;
};

using TUSUNotifyEvent = std::function<void(UdpSocket* sender)>;
using TUSUErrorEvent = std::function<void(UdpSocket* sender, int error)>;

class UdpSocket : public QObject {
    Q_OBJECT
public:
    explicit UdpSocket(QObject* owner = nullptr);
    ~UdpSocket() override;

    TUSUNotifyEvent OnReceive;
    TUSUNotifyEvent OnWriteReady;
    TUSUErrorEvent OnError;

    std::uint16_t LocalPort() const { return localPort_; }
    void SetLocalPort(std::uint16_t port);
    bool CloseInactiveSockets() const { return closeInactive_; }
    void SetCloseInactiveSockets(bool on);
    const QString& RemoteHost() const { return remoteHost_; }
    void SetRemoteHost(const QString& host);
    // A remote address that is already known: stored as it is, never looked
    // up and never replaced by the broadcast address.  Broadcast stays as it
    // was.
    void SetRemoteAddress(std::uint32_t address);
    std::uint16_t RemotePort = 0;
    bool Broadcast() const { return broadcast_; }
    void SetBroadcast(bool on);

    bool Active() const { return active_; }
    // Remote IPv4 address, a.b.c.d as (a << 24) | (b << 16) | (c << 8) | d.
    std::uint32_t RemoteAddress() const { return remoteAddr_; }

    void Activate();
    void Deactivate();
    void SetActive(bool on);

    // One datagram without blocking; 0 when nothing is waiting.  sender gets
    // the sender's address (all ones when nothing was read).
    int RecvDatagram(void* buffer, int size, int flags, std::uint32_t& sender);
    // The same, also giving the sender's port (0 when nothing was read).
    int RecvDatagram(void* buffer, int size, int flags, std::uint32_t& sender, std::uint16_t& senderPort);
    // Waits up to timeoutMs for one datagram on the main socket and takes
    // it, in one blocking receive with a time-out (the socket's other
    // operations stay non-blocking); 0 when none came in that time.
    int RecvDatagramWait(void* buffer, int size, int timeoutMs, std::uint32_t& sender, std::uint16_t& senderPort);
    // One datagram to the remote endpoint; bytes sent, 0 on a failure.
    int SendDatagram(const void* buffer, int length, int flags);

    // The shared event that the main socket's read readiness signals once
    // the component is active (replaces OnReceive / OnWriteReady).
    void SetReadySignal(AutoResetEvent* event) { readySignal_ = event; }

    // errno of the last Activate that failed (the bind's, when another
    // program holds the local port), 0 after one that worked.
    int ActivateError() const { return activateError_; }

    int MainSocket() const { return socket_; } // -1 when none
    int BroadcastSocket() const { return broadcastSocket_; }

private:
    // (implementation details are the module's own)
    int CheckSocketError(int returnValue, const char* apiName);
    void DropSocket(int& handle);
    void CloseIfInactive(int& handle);
    void MakeSocket(int& handle, std::uint16_t port, bool broadcast);
    void ReportError(int error, const char* apiName);
    // One recvfrom on the main socket: the datagram's length and sender, 0
    // for none (nothing waiting; in a blocking wait also its time-out or a
    // signal), a failure as the component reports them.  A receive that
    // does not block asks for the next read notification.
    int ReceiveFrom(void* buffer, int size, int flags, bool blocking, std::uint32_t& sender, std::uint16_t& senderPort);
    void StartNotifications();
    void StopNotifications();
    void UnregisterReadySignal();
    void HandleReadiness(bool writable);

    int activateError_ = 0;
    int socket_ = -1;
    int blockingSocket_ = -1;   // the main socket once a wait made it blocking
    int receiveTimeoutMs_ = -1; // its receive time-out as last set
    std::uint16_t localPort_ = 0;
    bool active_ = false;
    int broadcastSocket_ = -1;
    bool broadcast_ = false;
    QString remoteHost_;
    std::uint32_t remoteAddr_ = 0xFFFFFFFFu;
    bool closeInactive_ = false;
    AutoResetEvent* readySignal_ = nullptr;
    AutoResetEvent* registeredSignal_ = nullptr; // holds socket_ as a read source
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
};

// The processes that have a UDP socket bound to this local port in this
// network namespace, as far as /proc shows them (other users' processes
// are hidden from a user who is not root): "process 1234 (socat)", one
// text each.  *hidden, when given, tells whether some processes could not
// be looked at.
QStringList UdpPortHolders(std::uint16_t port, bool* hidden = nullptr);

// Why the UDP endpoint could not be opened on that local port, in plain
// words: the system's error text and, when the port is in use, the
// program holding it.
QString UdpBindFailureText(std::uint16_t port, int error);

} // namespace zt
