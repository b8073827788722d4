// The serial port: 115200 8N1 raw, no flow control, opened exclusively.
// Received data and line errors arrive as signals on the window thread;
// they re-enter when the event loop is pumped from inside a handler.
#pragma once
#include "SerialLine.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace zt {

class AutoResetEvent;

class ComPort : public QObject, public SerialLine {
    Q_OBJECT
public:
    // Line error kinds (a set of these is passed to Error).
    enum LineError {
        ceFrame = 0x01,     // framing error
        ceOverrun = 0x02,   // hardware overrun
        ceRxParity = 0x04,  // parity error
        ceBreak = 0x08,     // break condition
        ceIO = 0x10,        // I/O error talking to the device
        ceMode = 0x20,      // requested mode not supported
        ceRxOver = 0x40,    // input queue overflow
        ceTxFull = 0x80,    // output queue full
    };
    // Event kinds for SetEvents / WaitForEvent.
    enum EventKind {
        evRxChar = 0x01,    // data received
        evError = 0x02,     // line error
        evRx80Full = 0x04,  // receive queue 80 % full
    };
    static constexpr int QueueSize = 10240;

    explicit ComPort(QObject* parent = nullptr);
    ~ComPort() override;

    // Serial devices the system reports, sorted by name.  False when the
    // system gives no list at all.
    static bool ListPorts(QStringList& out);
    // The same, with the kernel's tty class folder (normally /sys/class/tty)
    // given: when it cannot be read there is no list at all.
    static bool ListPorts(QStringList& out, const QString& ttyClassDir);
    // Sorts device paths by name, numbers by value (ttyS2 before ttyS10).
    static void SortPortNames(QStringList& names);

    QString Port;  // device path, e.g. /dev/ttyUSB0

    // The driver's low-latency mode (ASYNC_LOW_LATENCY): small answers are
    // handed on at once instead of after the adapter's latency timer (16 ms
    // on common USB chips, which would cost a stop-and-wait upload about
    // 15 %).  Open asks for it; a device without it (a pseudo-terminal)
    // opens all the same.
    enum class LowLatency {
        Set,         // on (also when it already was)
        Unsupported, // the driver has no such setting (a pseudo-terminal)
        Refused,     // the driver refused it or did not keep it
    };
    static LowLatency SetLowLatency(int fd, int* error = nullptr);
    // What the last successful Open got.
    LowLatency lowLatency() const { return lowLatency_; }

    // Opens Port with the line settings.  On failure *reason (if given)
    // says why (in use, permission, missing).
    bool Open(QString* reason = nullptr);
    // The errno behind the last failed Open, 0 after a successful one.  A
    // port that another program holds (its lock file, the exclusive lock)
    // reads as EBUSY, a device without the line settings as EINVAL.
    int LastOpenError() const { return lastOpenError_; }
    void Close();
    bool Connected() const { return fd_ >= 0; }
    // The device went away while it was open (adapter pulled, the other
    // side of a pseudo-terminal closed): the port closed itself then.
    // Stays set until the next successful Open; a Close does not set it.
    bool Lost() const { return lost_; }
    int Handle() const { return fd_; }

    bool ClearBuffer(bool input, bool output);  // purge
    void AbortAllAsync();                       // no asynchronous writes pending here
    int InputCount() const;                     // bytes waiting
    int Read(std::uint8_t* buffer, int count) override;  // what has arrived, never blocks; -1 on error
    // Writes, waiting at most 10 ms + 1 ms per byte; bytes written, -1 on error.
    int Write(const std::uint8_t* data, int count) override;
    using SerialLine::WriteStr;

    // Events delivered as signals (EventKind set); 0 switches them off.
    int Events() const { return events_; }
    void SetEvents(int events);
    // Waits up to timeoutMs for one of the events; returns those that
    // happened (0 on time-out).
    int WaitForEvent(int events, int timeoutMs);
    // Reads and clears the line errors seen since the last call.
    int LineErrors();

    // Readable-data wake-up for protocol waits.
    void SetReadySignal(AutoResetEvent* event);

    // The driver's running line-error counts (TIOCGICOUNT).
    struct LineCounters {
        std::uint32_t frame = 0;
        std::uint32_t overrun = 0;
        std::uint32_t parity = 0;
        std::uint32_t brk = 0;
        std::uint32_t bufOverrun = 0;
    };
    // Reads the counts of the open descriptor; false where the driver keeps
    // none (a pty).
    using LineCounterSource = std::function<bool(int fd, LineCounters& out)>;
    // For tests: replaces the driver's counters; an empty function puts the
    // driver back.  The next reading becomes the new baseline.
    void SetLineCounterSource(LineCounterSource source);

signals:
    // Bytes are waiting (count, at most QueueSize).  Sent when new bytes
    // have arrived, also nested inside a handler that lets events run;
    // bytes a handler leaves unread are announced again about every 10 ms.
    void RxChar(int count);
    // New line errors (LineError set).  ceIO comes once when the device
    // goes away (unplugged, peer closed); the port is closed by then.
    void Error(int errors);

private:
    void onReadable();
    void onRecheck();
    int pollLineErrors();
    bool hungUp() const;
    void portDied();
    void updateNotifier();
    void suspendNotifier();
    void resumeNotifier();
    int waitingNow() const;

    int fd_ = -1;
    int lastOpenError_ = 0;
    bool lost_ = false;
    LowLatency lowLatency_ = LowLatency::Unsupported;
    int events_ = evRxChar | evError;
    int pendingErrors_ = 0;
    AutoResetEvent* readySignal_ = nullptr;
    // Parented to this port; replaced on every open.
    QSocketNotifier* notifier_ = nullptr;
    // While all waiting bytes have been announced and are still unread the
    // notifier is off; this timer looks again.
    QTimer* recheck_ = nullptr;
    bool suspended_ = false;
    int announced_ = 0;  // bytes announced by RxChar and not yet read
    int rxDepth_ = 0;    // RxChar emissions on the stack
    struct Counters;
    std::unique_ptr<Counters> counters_;
};

} // namespace zt
