// The Manager object of the stand-in logind: Inhibit hands out one end of a
// pipe per call and keeps the other, which shows when the caller lets go.
#pragma once
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QTextStream>
#include <map>
#include <vector>

class QSocketNotifier;

namespace zt::test {

class FakeLogindManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // How Inhibit answers.
    enum class Answer {
        Lock,     // a descriptor, as logind does
        Refuse,   // an AccessDenied error
        Silence,  // no answer at all: the caller runs into its time-out
        Hold,     // a descriptor, but only when told to answer (AnswerHeld)
    };
    FakeLogindManager(Answer answer, QTextStream& out, QObject* parent = nullptr);
    ~FakeLogindManager() override;

    // One line: "STATUS open=<held> released=<let go> calls=<Inhibit calls>",
    // each held descriptor looked at now, so that a close that happened
    // before the question is always counted.
    QString Status();
    // Answers every call held so far with its lock; how many it answered.
    int AnswerHeld();

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode);

private:
    struct Lock {
        int fd = -1;  // our end: hangs up once every copy of the caller's end is closed
        QSocketNotifier* notifier = nullptr;
    };
    // A new lock for call n: the caller's end of its pipe.
    QDBusUnixFileDescriptor makeLock(int n, QString* error);
    void checkReleased(int n);
    bool hungUp(int fd) const;

    Answer answer_;
    QTextStream& out_;
    int calls_ = 0;
    int released_ = 0;
    std::map<int, Lock> held_;  // by call number
    struct HeldCall {
        int n;
        QDBusMessage call;
        QString connection; // the bus connection's name
    };
    std::vector<HeldCall> waiting_; // calls not answered yet (Hold)
};

} // namespace zt::test
