// A pseudo-terminal pair: the port under test opens the slave by path, the
// test holds the master and plays the box.
#pragma once
#include <QByteArray>
#include <QString>
#include <atomic>
#include <mutex>
#include <thread>

namespace zt::test {

// The name of a pty that is not there and that the kernel will not hand out
// while the test runs: an adapter that is gone. A pty freed by the test
// would not do, since its number goes to the next pty made, perhaps by a
// test running beside this one, and opening it would take that test's port.
QString AbsentPtyPath();

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && !slave_.isEmpty(); }
    const QString& slavePath() const { return slave_; }
    int master() const { return master_; }

    // Writes everything to the master (the box sends).
    bool send(const QByteArray& bytes);
    // Reads from the master until n bytes came or timeoutMs passed.
    QByteArray receive(int n, int timeoutMs);
    // Whatever the master can read now.
    QByteArray drain();
    // Reads until the bytes read contain `needle` or timeoutMs passed,
    // pumping the event loop meanwhile (the tool runs in this thread).
    QByteArray receiveUntil(const QByteArray& needle, int timeoutMs);
    // Reads n bytes, pumping the event loop meanwhile.
    QByteArray receivePumping(int n, int timeoutMs);
    // The box goes away.
    void closeMaster();

    // From now on a thread of its own reads the master as fast as bytes
    // come (a box that is always listening, even while the tool blocks its
    // thread); the receive calls then take from what it collected.
    void collectInBackground();

private:
    QByteArray readSome(int max);
    void waitForData(int ms);

    int master_ = -1;
    QString slave_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    QByteArray collected_;
};

} // namespace zt::test
