// What the service protocol needs of the program around it, in two parts:
// the link it talks over (serial line, UDP, the wake-up event, the event
// pump, the connection flag) and the view it reports to (progress, status,
// buttons).  The main window's core provides both; the tests provide a
// scripted link and a recording view.
#pragma once
#include "net/Ipv4Address.h"

#include <QString>
#include <cstdint>

namespace zt {

class QxLink {
public:
    virtual ~QxLink() = default;

    // The connection flag: the Connect button's tag is not 0.
    virtual bool connected() const = 0;
    // Advanced by every Disconnect.  A wait that began in an older
    // generation has lost its connection, even when a new one is open by
    // the time it looks (Disconnect and Connect handled in one pump).
    virtual std::uint32_t generation() const = 0;

    // Handles every pending window event: received serial data, clicks,
    // repaints.  Protocol handlers are re-entered from here.  A link may
    // skip a pass that is not due yet (one every few milliseconds keeps the
    // window responsive), but not one that input waits for.
    virtual void processMessages() = 0;
    // Signals the wake-up event; false when that failed.
    virtual bool signalEvent() = 0;
    // Sleeps until the wake-up event is signalled or input is readable, at
    // most ms.
    virtual void waitEvent(int ms) = 0;
    // Waits ms whatever arrives, the program's events going on; cut short
    // once the connection has ended.
    virtual void sleep(int ms) = 0;

    // One write to the serial line; the bytes written (errors are the
    // caller's to swallow).
    virtual int serialWrite(const std::uint8_t* data, int length) = 0;
    // The serial line's device went away (adapter pulled): nothing will
    // come over it again on this connection.
    virtual bool serialLost() { return false; }

    // The UDP endpoint: where datagrams go, from which local port.
    virtual void udpConfigure(Ipv4Address remote, std::uint16_t remotePort, std::uint16_t localPort) = 0;
    // Opens the endpoint; whether it is active afterwards.
    virtual bool udpOpen() = 0;
    // Why the last udpOpen failed, in plain words (the port, the system's
    // error, the program holding the port); empty when nothing is known.
    virtual QString udpOpenFailure() { return QString(); }
    // The address datagrams go to (the box address udpConfigure set).
    virtual Ipv4Address udpRemote() const = 0;
    virtual int udpSend(const std::uint8_t* data, int length) = 0;
    // One datagram without blocking, 0 when none is waiting; who sent it.
    virtual int udpReceive(std::uint8_t* buffer, int size, Ipv4Address& sender, std::uint16_t& senderPort) = 0;
    // Whether a receive can find a datagram.  False only when the link
    // knows it would find none: there was a receive since the last wait
    // that saw the socket readable (the next wait tells when one comes).
    // A link that cannot tell says true.
    virtual bool udpReadable() { return true; }
    // Whether a datagram is already here, received by the last wait and
    // held for the next receive.
    virtual bool udpAnswerWaiting() { return false; }

    // One ICMP echo with a time-out; false on any failure.
    virtual bool ping(Ipv4Address address, int timeoutMs) = 0;
};

class QxView {
public:
    virtual ~QxView() = default;

    // The catalogue's text of a message in the current language, the base
    // text when the language lacks it.
    virtual QString text(int number, const char* base) = 0;
    // The status label shows a message of the catalogue.
    virtual void setStatus(int number, const char* base) = 0;
    virtual void setProgress(int position) = 0;        // progress bar position
    virtual void setBytesPanel(const QString& text) = 0; // status bar panel 2
    virtual void repaint() = 0;
    virtual void enableButtons(bool enable) = 0;      // the command buttons' rule
    virtual void disablePing() = 0;                   // the Ping button
    // The attach gave up for good on this connection (the UDP port cannot
    // be bound, or the box does not answer the NOP check): the reason, for
    // a front end that cannot wait for a box that will never become ready.
    virtual void attachFailed(const QString& reason) {}
};

// The window's network settings, handed to the protocol at Connect.
struct QxNetSettings {
    bool useNet = false; // "Use Network" ticked
    QString boxIp;       // text of the box address field
    QString pcIp;        // text of the PC address field
};

} // namespace zt
