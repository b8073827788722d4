// The TCP client of the HTTP upload: one connection to a box, bound to a
// chosen local address, over a non-blocking socket used on the window thread.
//
// Every write reports what the kernel accepted at that moment, so a caller
// can pace a transfer by what the connection really took; nothing is queued
// here.  Nothing blocks except WriteText, which waits at most a second for
// room (it carries header lines only).
//
// State is read from the socket by the queries themselves: a connect that
// completes or fails, a peer that closes or resets, shows up on the next
// IsConnected / ErrorCode / ErrorText / CanTakeData call.
//
// Waiting: WaitForActivity sleeps until something happens on the
// connection.  Handle() may instead be registered as a read source of an
// AutoResetEvent; it then wakes the event on received data, on the peer's
// close and on errors, but not on a connect that completes (use
// WaitForActivity for that phase).  A closed or failed connection stays
// readable and so keeps waking the event: take the handle out of the event
// once the connection is over, and always before Deactivate, since the
// descriptor number is reused afterwards.
#pragma once
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace zt {

class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient(); // closes the connection
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Addresses are IPv4 dotted quads ("192.168.1.10"); names are never
    // looked up.  An empty local host leaves the choice to the system.
    // The port is a decimal text ("80").  Checked by Activate.
    void SetRemoteHost(const QString& host) { remoteHost_ = host; }
    void SetLocalHost(const QString& host) { localHost_ = host; }
    void SetRemotePort(const QString& port) { remotePort_ = port; }
    const QString& RemoteHost() const { return remoteHost_; }
    const QString& LocalHost() const { return localHost_; }
    const QString& RemotePort() const { return remotePort_; }

    // The client keeps no queue of unsent data: "off" is its only mode, so
    // writes always report what the connection accepted.  Asking for a
    // queue changes nothing; SendQueue() stays false.
    void SetSendQueue(bool on) { (void)on; }
    bool SendQueue() const { return false; }

    // Closes any earlier connection, binds a new socket to the local host
    // (port 0) and starts connecting to remote host and port without waiting.
    // False when that failed outright (bad address or port text, local
    // address not available, network unreachable...): ErrorCode() and
    // ErrorText() tell why and Handle() is -1.  A connect that fails later
    // (refused, timed out) is reported by the queries once the kernel knows.
    bool Activate();
    // Closes the connection and forgets its errors; never fails.
    void Deactivate();

    // Established: connected, no error, and the peer has not closed.
    bool IsConnected();
    // The connection has failed or the peer has closed it: it will not be
    // established (again), whatever the wait.  False while connecting, while
    // established and without a socket.
    bool IsOver();
    // The connection accepts writes now (there is room in the kernel's
    // send buffer); nothing unsent is held here.
    bool CanTakeData();

    // Writes the whole text, waiting up to a second in all for room.  Bytes
    // written; a shorter count means the connection failed or timed out
    // (ErrorCode() is then set and the connection is given up, since the
    // stream is broken).
    int WriteText(const QByteArray& text);
    // Offers length bytes without waiting; returns how many were accepted
    // (0 when the send buffer is full or the connection is still being
    // made).  On a real error ErrorCode() is set and 0 returned.
    int WriteBytes(const void* data, int length);

    // What SendFile did.
    enum class FileSend {
        Sent,             // bytes went out (possibly fewer than asked)
        NoRoom,           // nothing taken: the send buffer is full
        Unsupported,      // the kernel cannot send this file by itself: the
                          // caller reads and writes the bytes instead
        FileFailed,       // reading the file failed (fileError: its errno)
        FileEnded,        // the file ends before the offset (it shrank)
        ConnectionFailed, // ErrorCode() tells why
    };
    struct FileSendResult {
        FileSend what;
        int bytes = 0;     // taken by the connection
        int fileError = 0; // errno of the file's read, FileFailed only
    };
    // Hands up to length bytes of the file fileFd from offset straight to
    // the connection without waiting (sendfile; the file's own position is
    // not moved).  A failure of the call is told apart: the file is read
    // once more over the same range, and only when that read fails is it
    // the file's; otherwise the connection has failed (ErrorCode() is set,
    // as by WriteBytes).  No SIGPIPE either.
    FileSendResult SendFile(int fileFd, std::int64_t offset, int length);

    // The system calls SendFile makes.  Tests put in their own to make the
    // file fail or the kernel refuse the call; SystemFileCalls() puts the
    // real ones back.
    struct FileCalls {
        ssize_t (*sendfile)(int out, int in, off_t* offset, std::size_t count);
        ssize_t (*pread)(int fd, void* buffer, std::size_t count, off_t offset);
    };
    static void SetFileCalls(const FileCalls& calls);
    static FileCalls SystemFileCalls();

    // Every received byte not yet taken, possibly none, without waiting.
    // Bytes that arrived before the peer closed or reset stay readable.
    QByteArray TakeReceived();
    // Number of received bytes not yet taken.
    int BytesWaiting() const;
    // Bytes written that the peer has not acknowledged yet (still in the
    // kernel's send queue, sent or not); 0 without a socket.  What a write
    // accepted went only as far as the kernel; this tells what reached the
    // peer.
    int UnacknowledgedBytes() const;
    // The receive window the peer advertised last: the room its end has
    // for more data, which shrinks while its program does not read what
    // arrived.  -1 when the system does not tell.
    std::int64_t PeerWindow() const;
    // While on, an idle connection (nothing unacknowledged, nothing
    // received for a second) sends the peer a keep-alive probe every
    // second, and the peer's kernel answers each with the room it has
    // now: PeerWindow() then follows a peer program that reads without
    // sending anything, which its kernel otherwise tells only once the room
    // has doubled.  A peer whose kernel answers no probe for a minute fails
    // the connection (ErrorCode() ETIMEDOUT).  False when there is no
    // socket or the system refused.
    bool SetIdleProbes(bool on);

    // errno value of the first failure, 0 when none.
    int ErrorCode();
    // Readable text of that failure; "connection closed by peer" (with the
    // code staying 0) once the peer has closed cleanly; else empty.
    QString ErrorText();

    // The socket descriptor, -1 when there is none.
    int Handle() const { return fd_; }
    // Sleeps until something happens on the connection, at most timeoutMs:
    // the connect completes or fails, data arrives, the peer closes, an
    // error.  True when something did, also when it happened unseen since
    // the last query, and at once while received data is waiting or the
    // connection is over; false on time-out.  Without a socket it sleeps
    // out the time and returns false.
    bool WaitForActivity(int timeoutMs);
    // Sleeps until the connection can take more data, at most timeoutMs.
    // True when it can, and at once when the connection has failed or is
    // over (the next write tells); false on time-out.  Without a socket it
    // sleeps out the time and returns false.
    bool WaitForRoom(int timeoutMs);

private:
    enum class State { Idle, Connecting, Connected, PeerClosed, Failed };

    bool Fail(int error, const QString& text = QString());
    bool FailToStart(int error);
    void CloseSocket();
    void Refresh();
    int TakePendingError() const;
    bool WaitWritable(int timeoutMs) const;

    QString remoteHost_;
    QString localHost_;
    QString remotePort_;
    int fd_ = -1;
    State state_ = State::Idle;
    int errorCode_ = 0;
    QString errorText_;
};

} // namespace zt
