// zt-fake-notifications: stands in for the desktop's notification service
// on a private bus, for tests.
//
//   zt-fake-notifications --address ADDRESS
//
// Registers org.freedesktop.Notifications with its object at
// /org/freedesktop/Notifications on the bus at ADDRESS and answers
// Notify(susssasa{sv}i) with the notification's number.  On stdout it
// writes
//   READY                                      once the name is owned
//   NOTIFY n=N app=.. summary=.. body=.. entry=.. urgency=.. timeout=..
//                                              for every call
// (line breaks of the texts written as "\n").  It ends when stdin is closed.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <QVariantMap>

#include <cstdio>
#include <cstring>
#include <unistd.h>

// In a sanitized build: Qt's allocations that live until exit are no leak.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

QString OneLine(QString text)
{
    return text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit FakeNotifications(QTextStream& out) : out_(out) {}

public slots:
    uint Notify(const QString& app, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        Q_UNUSED(replacesId);
        Q_UNUSED(icon);
        Q_UNUSED(actions);
        const uint n = ++calls_;
        out_ << "NOTIFY n=" << n << " app=" << app << " summary=" << OneLine(summary) << " body=" << OneLine(body)
             << " entry=" << hints.value(QStringLiteral("desktop-entry")).toString()
             << " urgency=" << hints.value(QStringLiteral("urgency")).toInt() << " timeout=" << timeout
             << Qt::endl;
        return n;
    }

private:
    QTextStream& out_;
    uint calls_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QString address;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc)
            address = QString::fromLocal8Bit(argv[++i]);
        else
            address.clear(), i = argc;
    }
    if (address.isEmpty()) {
        std::fprintf(stderr, "usage: zt-fake-notifications --address ADDRESS\n");
        return 2;
    }

    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("fake-notifications"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "zt-fake-notifications: no bus at %s: %s\n", qPrintable(address),
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    FakeNotifications service(out);
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                            QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "zt-fake-notifications: cannot register: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    out << "READY" << Qt::endl;
    return app.exec();
}

#include "main.moc"
