// Several boxes on one network: a PC namespace holding a Linux bridge with
// the PC's address, and per box a namespace of its own joined to the bridge
// by a veth pair, each box with its own address and MAC.  As with
// NetnsPair, the calling thread is moved into the PC namespace for the
// bridge's lifetime; sockets it opens meanwhile live there.
//
// Namespaces are per thread.  A thread takes the namespace of the thread
// that creates it, at that moment: threads started by the calling thread
// after construction are in the PC namespace from their start; threads that
// ran before, or are started by such threads, stay in theirs (measured,
// BoxSimBridge.ThreadsAndThePcNamespace).  Any thread can move itself in
// with enterPcNamespace().  A thread that entered keeps the PC namespace
// alive until it ends or leaves it, but not the bridge's links: the
// destructor deletes those in any case.
//
// Names: namespaces zt-<pid>-<n>-pc and zt-<pid>-<n>-box1 ... -boxN;
// interfaces (made in their namespaces, never in the caller's) zt-br, the
// bridge, and per box zt-pc<k> (the bridge's port) and zt-box<k> (the
// box's), k = i + 1.  Box indices i in the accessors count from 0.
#pragma once
#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>

class QProcess;

namespace zt::test {

class NetnsBridge {
public:
    struct Options {
        QString pcIp = QStringLiteral("192.168.250.1");
        int prefixLength = 24;
        int boxCount = 1;
        // Per box; a missing or empty entry takes the default: the address
        // after the PC's plus i (.2, .3, ... for the PC's .1), and the MAC
        // 02:5a:7e:00:00:01 plus i, in the maker's range.
        QStringList boxIps;
        QStringList boxMacs;
    };

    // Removes stale zt-* namespaces of processes that no longer exist (a
    // pair's or a bridge's), creates the namespaces, the bridge and the
    // links, and enters the PC namespace.  Check ok(): where the options do
    // not fit (two boxes with one address or MAC, an address outside the
    // PC's network) or namespaces cannot be made it is false and error()
    // says why; unavailable() tells the second case (not root, no `ip`),
    // for GTEST_SKIP() << error().
    explicit NetnsBridge(const Options& options);
    // Puts the calling thread back into its namespace (call it on the
    // thread that constructed), deletes the links, then the namespaces.
    ~NetnsBridge();
    NetnsBridge(const NetnsBridge&) = delete;
    NetnsBridge& operator=(const NetnsBridge&) = delete;

    bool ok() const { return ok_; }
    bool unavailable() const { return unavailable_; }
    QString error() const { return error_; }
    const Options& options() const { return options_; }

    int boxCount() const { return int(boxes_.size()); }
    QString pcIp() const { return options_.pcIp; }
    QString pcNamespace() const { return pcNs_; }
    QString bridgeDevice() const { return bridgeDev_; }
    QString boxNamespace(int i) const;
    QString boxDevice(int i) const;  // the box's interface, in its namespace (the simulator's --net-if)
    QString portDevice(int i) const; // the bridge's end of box i's link, in the PC namespace
    QString boxIp(int i) const;
    QString boxMac(int i) const;     // lower case

    // Moves the calling thread, any thread, into the PC namespace.  True on
    // success; else *error says why.
    bool enterPcNamespace(QString* error = nullptr) const;

    // Runs a command inside box i's namespace (pumping events while it
    // runs); *output gets its standard output and error.  True on exit code 0.
    bool runInBox(int i, const QStringList& command, QString* output = nullptr);
    // Starts a command inside box i's namespace and returns it running, its
    // channels merged (null when it cannot start); it ends with the object.
    std::unique_ptr<QProcess> startInBox(int i, const QStringList& command);

private:
    struct Box {
        QString ns;
        QString device;
        QString port;
        QString ip;
        QString mac;
        bool nsAdded = false;
        bool linkAdded = false;
    };

    Options options_;
    bool ok_ = false;
    bool unavailable_ = false;
    QString error_;
    QString ip_;
    QString pcNs_;
    QString bridgeDev_;
    QVector<Box> boxes_;
    bool pcNsAdded_ = false;
    bool bridgeAdded_ = false;
    int savedNs_ = -1; // the thread's namespace before, to go back to

    bool planBoxes();
    bool build();
    bool run(const QStringList& args, QString* output = nullptr, int timeoutMs = 15000);
    void teardown();
};

} // namespace zt::test
