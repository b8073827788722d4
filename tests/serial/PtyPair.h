// A pseudo-terminal pair for the serial tests: the port opens the slave by
// path, the test holds the master and plays the box.
#pragma once
#include <QByteArray>
#include <QString>

namespace zt::test {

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
    // The box goes away.
    void closeMaster();

private:
    int master_ = -1;
    QString slave_;
};

} // namespace zt::test
