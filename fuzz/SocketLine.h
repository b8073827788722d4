// A serial line for a fuzz target without a pseudo-terminal: two connected
// local stream sockets, one end the box's, the other opened by the tool's
// real serial port under a device name of its own.  A pseudo-terminal
// hands every write on to a kernel worker, which the writer then waits
// for; a socket has the bytes at the other end when the write returns, so
// that the box's answers cost no hand-over.
//
// The target links SocketLine.cpp with the linker's --wrap for open,
// open64, tcgetattr, tcsetattr and tcflush: on the tool's end those act as
// on a raw pseudo-terminal (the line settings are kept as given, a flush of
// the input drops what waits), everything else goes to the system.  The
// port's other calls (read, write, poll, FIONREAD, flock, the modem and
// counter requests a pseudo-terminal does not have either) work on the
// socket as they are.
#pragma once
#include <QByteArray>
#include <QString>

namespace zt::fuzz {

class SocketLine {
public:
    SocketLine();
    ~SocketLine();
    SocketLine(const SocketLine&) = delete;
    SocketLine& operator=(const SocketLine&) = delete;
    bool ok() const { return box_ >= 0; }
    // The name the tool opens as its serial port (no such file exists).
    QString devicePath() const { return path_; }
    // Writes what the line can take now; the bytes written.
    int write(const QByteArray& bytes);
    // Everything the tool wrote so far (non-blocking).
    QByteArray drain();
    // The box's end, readable when the tool has written.
    int boxEnd() const { return box_; }

private:
    int box_ = -1;
    int tool_ = -1; // the tool's end; every open of the device gets a copy
    QString path_;
};

} // namespace zt::fuzz
