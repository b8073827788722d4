#include "net/UdpSocket.h"

#include "common/DebugLog.h"
#include "common/ProcessScan.h"
#include "common/Format.h"
#include "common/AutoResetEvent.h"
#include "common/SysCallCount.h"

#include <QFile>
#include <QSet>
#include <QSocketNotifier>
#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Everything here runs on the window thread, so the component needs no lock
// around its operations.
//
// Readiness arrives through two socket notifiers, delivered the way the
// original message-based notification delivered it: a read notification
// comes once and again only after the next RecvDatagram; a write
// notification comes once after activation and again only after a send that
// would have blocked.  Once a ready signal is registered, the main socket
// wakes that event instead and the notifiers are gone.

namespace zt {

namespace {

const char* const kBroadcastText = "255.255.255.255";

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

QString ErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

} // namespace

UdpSocket::UdpSocket(QObject* owner)
    : QObject(owner)
{
    // The socket layer needs no start-up here.
}

UdpSocket::~UdpSocket()
{
    OnReceive = nullptr;
    OnWriteReady = nullptr;
    OnError = nullptr;
    // Without OnError a failed close would raise; nothing may leave a
    // destructor, and the handles are gone either way.
    try {
        Deactivate();
    } catch (const Exception&) {
    }
    try {
        DropSocket(socket_);
    } catch (const Exception&) {
    }
    try {
        DropSocket(broadcastSocket_);
    } catch (const Exception&) {
    }
}

void UdpSocket::ReportError(int error, const char* apiName)
{
    if (OnError) {
        OnError(this, error);
        return;
    }
    throw EUSUError(Format(QStringLiteral("Windows socket error: %s (%d), on API '%s'"),
                           {ErrorText(error), error, apiName}));
}

int UdpSocket::CheckSocketError(int returnValue, const char* apiName)
{
    if (returnValue == 0)
        return 0;
    const int error = errno;
    if (WouldBlock(error))
        return error;
    ReportError(error, apiName);
    return error;
}

void UdpSocket::DropSocket(int& handle)
{
    if (handle < 0)
        return;
    const int fd = handle;
    if (&handle == &socket_) {
        StopNotifications();
        UnregisterReadySignal();
    }
    handle = -1;
    if (fd == blockingSocket_)
        blockingSocket_ = -1;
    CheckSocketError(::close(fd), "CloseSocket");
}

void UdpSocket::CloseIfInactive(int& handle)
{
    if (!closeInactive_)
        return;
    if (&handle == &socket_ && active_)
        return;
    DropSocket(handle);
}

void UdpSocket::MakeSocket(int& handle, std::uint16_t port, bool broadcast)
{
    if (handle >= 0)
        return;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        if (&handle == &socket_)
            activateError_ = error;
        if (OnError)
            OnError(this, error);
        else
            throw EUSUError(QStringLiteral("Can't create new socket"));
        return;
    }

    const sockaddr_in local = Endpoint(INADDR_ANY, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        if (&handle == &socket_)
            activateError_ = error;
        ReportError(error, "Bind");
        return;
    }

    if (broadcast) {
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            const int error = errno;
            ::close(fd);
            ReportError(error, "SetSockOpt");
            return;
        }
    }
    handle = fd;
}

void UdpSocket::StartNotifications()
{
    StopNotifications();
    readNotifier_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Read);
    writeNotifier_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Write);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, [this] { HandleReadiness(false); });
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, [this] { HandleReadiness(true); });
}

void UdpSocket::StopNotifications()
{
    readNotifier_.reset();
    writeNotifier_.reset();
}

void UdpSocket::UnregisterReadySignal()
{
    if (registeredSignal_ && socket_ >= 0)
        registeredSignal_->removeReadSource(socket_);
    registeredSignal_ = nullptr;
}

void UdpSocket::HandleReadiness(bool writable)
{
    QSocketNotifier* notifier = writable ? writeNotifier_.get() : readNotifier_.get();
    if (!notifier)
        return;
    notifier->setEnabled(false); // until the next receive / blocked send

    // Nothing may unwind into the event loop: a silent abort ends here as
    // the window framework would end it, any other failure is shown in the
    // log.
    try {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            ReportError(error, "MessageHandler");
            return;
        }
        if (writable) {
            if (OnWriteReady)
                OnWriteReady(this);
        } else if (OnReceive) {
            OnReceive(this);
        }
    } catch (const EAbort&) {
    } catch (const std::exception& e) {
        DebugLog(0, QString::fromUtf8(e.what()));
    }
}

void UdpSocket::Activate()
{
    active_ = false;
    activateError_ = 0;
    if (localPort_ == 0) {
        activateError_ = EINVAL;
        if (OnError)
            OnError(this, EINVAL);
        else
            throw EUSUError(QStringLiteral("UDP-Listen mit Port 0 nicht unterstützt!"));
    } else {
        MakeSocket(socket_, localPort_, false);
        if (socket_ >= 0) {
            StartNotifications();
            if (readNotifier_->isValid() && writeNotifier_->isValid()) {
                active_ = true;
            } else {
                StopNotifications();
                activateError_ = EBADF;
                ReportError(EBADF, "WSAAsyncSelect");
            }
        }
    }

    // The protocol's event takes over the main socket's read readiness.
    if (readySignal_ && socket_ >= 0) {
        StopNotifications();
        if (registeredSignal_ != readySignal_)
            UnregisterReadySignal();
        readySignal_->addReadSource(socket_);
        registeredSignal_ = readySignal_;
    }
}

void UdpSocket::Deactivate()
{
    active_ = false;
    StopNotifications();
    UnregisterReadySignal();
    CloseIfInactive(socket_);
}

void UdpSocket::SetActive(bool on)
{
    if (on == active_)
        return;
    if (on)
        Activate();
    else
        Deactivate();
}

void UdpSocket::SetLocalPort(std::uint16_t port)
{
    if (port == localPort_)
        return;
    localPort_ = port;
    const bool wasActive = active_;
    if (wasActive)
        Deactivate();
    DropSocket(socket_);
    if (wasActive)
        Activate();
}

void UdpSocket::SetCloseInactiveSockets(bool on)
{
    if (on == closeInactive_)
        return;
    closeInactive_ = on;
    CloseIfInactive(socket_);
    CloseIfInactive(broadcastSocket_);
}

void UdpSocket::SetBroadcast(bool on)
{
    broadcast_ = on;
    if (on) {
        remoteAddr_ = 0xFFFFFFFFu;
        remoteHost_ = QString::fromLatin1(kBroadcastText);
    }
}

void UdpSocket::SetRemoteAddress(std::uint32_t address)
{
    remoteAddr_ = address;
    remoteHost_ = QStringLiteral("%1.%2.%3.%4")
                      .arg(address >> 24)
                      .arg((address >> 16) & 0xFF)
                      .arg((address >> 8) & 0xFF)
                      .arg(address & 0xFF);
}

void UdpSocket::SetRemoteHost(const QString& host)
{
    if (host == remoteHost_)
        return;
    if (host == QLatin1String(kBroadcastText)) {
        SetBroadcast(true);
        return;
    }
    remoteHost_ = host;

    const QByteArray text = host.toUtf8();
    in_addr numeric;
    if (::inet_pton(AF_INET, text.constData(), &numeric) == 1) {
        remoteAddr_ = ntohl(numeric.s_addr);
        return;
    }

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (!text.isEmpty() && ::getaddrinfo(text.constData(), nullptr, &hints, &found) == 0 && found) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        remoteAddr_ = ntohl(a->sin_addr.s_addr);
        ::freeaddrinfo(found);
        return;
    }
    if (found)
        ::freeaddrinfo(found);
    SetBroadcast(true);
}

int UdpSocket::RecvDatagram(void* buffer, int size, int flags, std::uint32_t& sender)
{
    std::uint16_t port = 0;
    return RecvDatagram(buffer, size, flags, sender, port);
}

int UdpSocket::RecvDatagram(void* buffer, int size, int flags, std::uint32_t& sender, std::uint16_t& senderPort)
{
    sender = 0xFFFFFFFFu;
    senderPort = 0;
    if (socket_ < 0)
        return 0;
    return ReceiveFrom(buffer, size, flags | MSG_DONTWAIT, false, sender, senderPort);
}

int UdpSocket::ReceiveFrom(void* buffer, int size, int flags, bool blocking, std::uint32_t& sender,
                              std::uint16_t& senderPort)
{
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t fromLength = sizeof from;
    CountSysCall(SysCall::DatagramReceive);
    const ssize_t n = ::recvfrom(socket_, buffer, size > 0 ? static_cast<std::size_t>(size) : 0, flags,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    const int error = errno;
    if (n > 0)
        NoteDatagramReceived();
    if (!blocking && readNotifier_)
        readNotifier_->setEnabled(true); // a receive asks for the next read notification

    if (n >= 0) {
        if (fromLength >= sizeof from && from.sin_family == AF_INET) {
            sender = ntohl(from.sin_addr.s_addr);
            senderPort = ntohs(from.sin_port);
        }
        return static_cast<int>(n);
    }
    if (WouldBlock(error) || (blocking && error == EINTR))
        return 0;
    if (OnError) {
        OnError(this, error);
        throw EAbort();
    }
    ReportError(error, "RecvFrom");
    return 0;
}

int UdpSocket::RecvDatagramWait(void* buffer, int size, int timeoutMs, std::uint32_t& sender,
                                   std::uint16_t& senderPort)
{
    sender = 0xFFFFFFFFu;
    senderPort = 0;
    if (socket_ < 0)
        return 0;
    // The socket blocks for this receive alone: every other receive and
    // send passes MSG_DONTWAIT.  Mode and time-out are set once, not per
    // wait.
    if (blockingSocket_ != socket_) {
        const int mode = ::fcntl(socket_, F_GETFL);
        if (mode < 0 || ::fcntl(socket_, F_SETFL, mode & ~O_NONBLOCK) < 0)
            return RecvDatagram(buffer, size, 0, sender, senderPort);
        blockingSocket_ = socket_;
        receiveTimeoutMs_ = -1;
    }
    if (receiveTimeoutMs_ != timeoutMs) {
        const int ms = std::max(timeoutMs, 1);
        timeval t{ms / 1000, (ms % 1000) * 1000};
        if (::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0)
            return RecvDatagram(buffer, size, 0, sender, senderPort);
        receiveTimeoutMs_ = timeoutMs;
    }
    return ReceiveFrom(buffer, size, 0, true, sender, senderPort);
}

int UdpSocket::SendDatagram(const void* buffer, int length, int flags)
{
    int& handle = broadcast_ ? broadcastSocket_ : socket_;
    if (broadcast_)
        MakeSocket(broadcastSocket_, 0, true);
    else
        MakeSocket(socket_, localPort_, false);

    int result = 0;
    if (handle >= 0) {
        const sockaddr_in to = Endpoint(broadcast_ ? 0xFFFFFFFFu : remoteAddr_, RemotePort);
        CountSysCall(SysCall::DatagramSend);
        NoteDatagramSending();
        const ssize_t n = ::sendto(handle, buffer, length > 0 ? static_cast<std::size_t>(length) : 0,
                                   flags | MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                                   sizeof to);
        if (n >= 0) {
            result = static_cast<int>(n);
        } else {
            const int error = errno;
            if (WouldBlock(error)) {
                if (&handle == &socket_ && writeNotifier_)
                    writeNotifier_->setEnabled(true); // tell when there is room again
            } else if (OnError) {
                OnError(this, error);
                throw EAbort();
            } else {
                ReportError(error, "SendTo");
            }
        }
    }
    CloseIfInactive(handle);
    return result;
}

namespace {

// The inodes of the sockets bound to this local port in one of the
// kernel's tables ("sl local_address rem_address st ... uid timeout inode",
// addresses and ports in hexadecimal).
// False when the table cannot be read.
bool BoundInodes(const char* table, std::uint16_t port, QSet<QByteArray>& inodes)
{
    QFile f(QString::fromLatin1(table));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    f.readLine(); // the column names
    for (QByteArray line = f.readLine(); !line.isEmpty(); line = f.readLine()) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 10)
            continue;
        const QByteArray& local = fields[1];
        const int colon = local.lastIndexOf(':');
        bool ok = false;
        if (colon < 0 || local.mid(colon + 1).toUInt(&ok, 16) != port || !ok)
            continue;
        if (fields[9] != "0")
            inodes.insert(fields[9]);
    }
    return true;
}

} // namespace

QStringList UdpPortHolders(std::uint16_t port, bool* hidden)
{
    bool unseen = false;
    QStringList holders;
    // The tables of the calling thread's network namespace: a thread that
    // entered another namespace sees that one's sockets.
    QSet<QByteArray> inodes;
    // (A kernel older than 3.17 has no thread-self: the process's tables.)
    if (!BoundInodes("/proc/thread-self/net/udp", port, inodes))
        BoundInodes("/proc/net/udp", port, inodes);
    if (!BoundInodes("/proc/thread-self/net/udp6", port, inodes))
        BoundInodes("/proc/net/udp6", port, inodes);
    QSet<QByteArray> links;
    for (const QByteArray& inode : inodes)
        links.insert("socket:[" + inode + "]");
    const std::vector<long> pids = links.isEmpty()
        ? std::vector<long>()
        : ProcessesHolding([&](const QByteArray& link) { return links.contains(link); }, &unseen);
    for (const long pid : pids) {
        const QString command = ProcessCommand(pid);
        const bool self = pid == long(::getpid());
        QString text = QStringLiteral("process %1").arg(pid);
        if (!command.isEmpty() && self)
            text += QStringLiteral(" (%1, this program)").arg(command);
        else if (!command.isEmpty())
            text += QStringLiteral(" (%1)").arg(command);
        else if (self)
            text += QStringLiteral(" (this program)");
        holders.append(text);
    }
    if (hidden)
        *hidden = unseen;
    return holders;
}

QString UdpBindFailureText(std::uint16_t port, int error)
{
    QString text = QStringLiteral("UDP port %1: %2").arg(port).arg(ErrorText(error));
    if (error != EADDRINUSE)
        return text;
    bool hidden = false;
    const QStringList holders = UdpPortHolders(port, &hidden);
    if (!holders.isEmpty())
        return text + QStringLiteral(", held by ") + holders.join(QStringLiteral(", "));
    return text + (hidden ? QStringLiteral(", held by a program of another user (sudo ss -uapn shows it)")
                          : QStringLiteral(", held by a program that /proc does not show"));
}

} // namespace zt
