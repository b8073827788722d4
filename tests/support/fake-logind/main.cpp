// zt-fake-logind: stands in for systemd-logind on a private bus, for tests.
//
//   zt-fake-logind --address ADDRESS [--refuse | --silent | --hold]
//
// Registers org.freedesktop.login1 with the Manager object at
// /org/freedesktop/login1 on the bus at ADDRESS and answers Inhibit(ssss)
// with one end of a pipe.  On stdout it writes
//   READY                                   once the name is owned
//   INHIBIT n=N what=.. who=.. why=.. mode=..  for every call
//   RELEASED n=N                            when the caller closed lock N
// and answers the line "status" on stdin with
//   STATUS open=<held> released=<let go> calls=<calls>
// It ends when stdin is closed.  --refuse answers Inhibit with AccessDenied,
// --silent never answers it, --hold answers it only when the line "answer"
// comes on stdin (then writes ANSWERED n=N for each call it answered).
#include "FakeLogind.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

using zt::test::FakeLogindManager;

// In a sanitized build: Qt's allocations that live until exit are no leak.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: zt-fake-logind --address ADDRESS [--refuse | --silent | --hold]\n");
    return 2;
}

// Commands on stdin, one a line; end of input ends the program.
void ServeStdin(FakeLogindManager& manager, QTextStream& out)
{
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &manager);
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(notifier, &QSocketNotifier::activated, &manager, [&manager, &out, notifier, pending] {
        char buf[256];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending->append(buf, int(got));
        int end;
        while ((end = pending->indexOf('\n')) >= 0) {
            const QByteArray line = pending->left(end).trimmed();
            pending->remove(0, end + 1);
            if (line == "status")
                out << manager.Status() << Qt::endl;
            else if (line == "answer")
                manager.AnswerHeld();
            else if (!line.isEmpty())
                out << "UNKNOWN " << QString::fromLatin1(line) << Qt::endl;
        }
    });
}

} // namespace

int main(int argc, char** argv)
{
    QString address;
    FakeLogindManager::Answer answer = FakeLogindManager::Answer::Lock;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc)
            address = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--refuse") == 0)
            answer = FakeLogindManager::Answer::Refuse;
        else if (std::strcmp(argv[i], "--silent") == 0)
            answer = FakeLogindManager::Answer::Silence;
        else if (std::strcmp(argv[i], "--hold") == 0)
            answer = FakeLogindManager::Answer::Hold;
        else
            return Usage();
    }
    if (address.isEmpty())
        return Usage();

    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("fake-logind"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "zt-fake-logind: no bus at %s: %s\n", qPrintable(address),
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    FakeLogindManager manager(answer, out);
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &manager, QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        std::fprintf(stderr, "zt-fake-logind: cannot register: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    ServeStdin(manager, out);
    out << "READY" << Qt::endl;
    return app.exec();
}
