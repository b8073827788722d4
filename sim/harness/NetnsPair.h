// Two network namespaces, one for the tool and one for the box, joined by a
// veth pair, so that both ends can use UDP port 20824 and the box can have
// its own ICMP behaviour.  The calling thread (the test's main thread, where
// the tool runs) is moved into the tool's namespace for the pair's
// lifetime; sockets it opens meanwhile live there.
#pragma once
#include <QString>
#include <QStringList>

namespace zt::test {

class NetnsPair {
public:
    struct Options {
        QString boxMac = QStringLiteral("02:5a:7e:00:00:01");
        QString toolIp = QStringLiteral("192.168.250.1");
        QString boxIp = QStringLiteral("192.168.250.2");
        int prefixLength = 24;
    };

    // Creates both namespaces (unique names zt-<pid>-<n>-tool / -box) and
    // the link, and enters the tool's namespace.  Stale zt-* namespaces of
    // processes that no longer exist (a pair's or a bridge's) are removed
    // first.  Check ok(): where
    // namespaces cannot be made (not root, no `ip`) it is false and error()
    // says why, for GTEST_SKIP() << error().
    NetnsPair();
    explicit NetnsPair(const Options& options);
    // Leaves the tool's namespace and removes the link and both namespaces.
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return ok_; }
    QString error() const { return error_; }
    QString toolNamespace() const { return toolNs_; }
    QString boxNamespace() const { return boxNs_; }
    QString toolDevice() const { return toolDev_; }
    QString boxDevice() const { return boxDev_; }
    const Options& options() const { return options_; }

    // Runs a command inside the box's namespace (pumping events while it
    // runs); *output gets its standard output and error.  True on exit code 0.
    bool runInBox(const QStringList& command, QString* output = nullptr);

private:
    Options options_;
    bool ok_ = false;
    QString error_;
    QString toolNs_;
    QString boxNs_;
    QString toolDev_;
    QString boxDev_;
    QString ip_;
    int savedNs_ = -1; // the thread's namespace before, to go back to
    bool nsAdded_[2] = {false, false};
    bool linkAdded_ = false;

    bool run(const QStringList& args, QString* output = nullptr, int timeoutMs = 15000);
    void teardown();
};

} // namespace zt::test
