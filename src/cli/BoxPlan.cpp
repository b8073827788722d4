#include "BoxPlan.h"

#include "net/Ipv4Address.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <sys/stat.h>

namespace zt::cli {

namespace {

// The highest last number a counted address may have (.255 is the
// network's broadcast address).
constexpr int LastCountedOctet = 254;

QString CleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString Value(const char* name)
{
    const QSettings store(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
    return store.value(QString::fromLatin1(name)).toString();
}

// Four decimal numbers from 0 to 255: an address to count up from (the
// lenient reading would take .300 as .44).
std::optional<Ipv4Address> StrictAddress(const QString& text)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (part.isEmpty() || part.size() > 3 || !ok || value < 0 || value > 255 || !part.at(0).isDigit())
            return std::nullopt;
    }
    return Ipv4Address::FromDottedQuad(text);
}

bool SameAddress(const QString& a, const QString& b)
{
    const std::optional<Ipv4Address> x = Ipv4Address::FromDottedQuad(a);
    const std::optional<Ipv4Address> y = Ipv4Address::FromDottedQuad(b);
    if (x && y)
        return *x == *y;
    return a == b;
}

// "slot 3 (/dev/ttyUSB0)", or the port alone when the slot is its basename.
QString SlotText(const PlannedBox& box)
{
    if (box.slot == QFileInfo(box.port).fileName())
        return box.port;
    return QStringLiteral("slot %1 (%2)").arg(box.slot, box.port);
}

} // namespace

QString StoredPort()
{
    return Value("ComPort");
}

QString StoredBoxIp()
{
    const QString stored = Value("BoxIP");
    return stored.isEmpty() ? QString::fromLatin1(DefaultBoxIpText) : stored;
}

std::optional<QString> NextBoxIp(const QString& address)
{
    const std::optional<Ipv4Address> a = StrictAddress(address);
    if (!a || a->octet(3) >= LastCountedOctet)
        return std::nullopt;
    return Ipv4Address::FromValue(a->value() + 1).toString();
}

bool SamePort(const QString& a, const QString& b)
{
    struct stat x {};
    struct stat y {};
    if (::stat(QFile::encodeName(a).constData(), &x) == 0 && ::stat(QFile::encodeName(b).constData(), &y) == 0)
        return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
    return CleanAbsolute(a) == CleanAbsolute(b);
}

int PlanBoxes(const CliOptions& options, const QString& defaultPort, const QString& defaultBoxIp,
              std::vector<PlannedBox>* boxes, QString* error)
{
    boxes->clear();
    const auto refuse = [&](const QString& text) {
        *error = text;
        boxes->clear();
        return int(ExitUsage);
    };

    QStringList ports = options.ports;
    if (ports.isEmpty())
        ports << (options.port ? *options.port : defaultPort);
    QStringList given = options.boxIps;
    if (given.isEmpty() && options.boxIp)
        given << *options.boxIp;
    const int count = int(ports.size());

    if (given.size() > 1 && given.size() != count)
        return refuse(QStringLiteral("--box-ip is given %1 times for %2 %3: give it once (the first box's address, "
                                     "the next boxes count up from it) or once per --port, in the same order")
                          .arg(given.size())
                          .arg(count)
                          .arg(count == 1 ? QStringLiteral("port") : QStringLiteral("ports")));

    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (SamePort(ports.at(i), ports.at(j)))
                return refuse(QStringLiteral("--port %1 and --port %2 are the same device: each box needs a port "
                                             "of its own")
                                  .arg(ports.at(i), ports.at(j)));
        }
    }

    // A slot is named, or is its port's basename; unnamed ports whose
    // basenames clash are their paths.
    QStringList names;
    for (int i = 0; i < count; ++i) {
        const QString named = options.slotNames.value(i);
        QString slot = named;
        if (slot.isEmpty()) {
            const QString base = QFileInfo(ports.at(i)).fileName();
            bool clash = false;
            for (int j = 0; j < count; ++j)
                clash = clash || (j != i && options.slotNames.value(j).isEmpty() && QFileInfo(ports.at(j)).fileName() == base);
            slot = clash ? ports.at(i) : base;
        }
        const int other = int(names.indexOf(slot));
        if (other >= 0)
            return refuse(QStringLiteral("two slots are named %1 (%2 and %3): each slot needs a name of its own")
                              .arg(slot, ports.at(other), ports.at(i)));
        names << slot;
    }

    for (int i = 0; i < count; ++i) {
        PlannedBox box;
        box.slot = names.at(i);
        box.port = ports.at(i);
        if (i < given.size()) {
            box.boxIp = given.at(i);
            box.boxIpGiven = true;
        } else if (i == 0) {
            box.boxIp = defaultBoxIp;
        } else {
            const QString& previous = boxes->back().boxIp;
            const QString& first = boxes->front().boxIp;
            if (!StrictAddress(first))
                return refuse(QStringLiteral("the box address %1 is no address to count up from for the next "
                                             "boxes: give --box-ip")
                                  .arg(first.isEmpty() ? QStringLiteral("(none)") : first));
            const std::optional<QString> next = NextBoxIp(previous);
            if (!next)
                return refuse(QStringLiteral("no address is left for box %1 of %2 (%3): the addresses counted up "
                                             "from %4 end at .%5 and never wrap to .0, .255 or another network; "
                                             "give a lower first --box-ip or one --box-ip per --port")
                                  .arg(i + 1)
                                  .arg(count)
                                  .arg(box.port, first)
                                  .arg(LastCountedOctet));
            box.boxIp = *next;
        }
        boxes->push_back(box);
    }

    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (SameAddress(boxes->at(std::size_t(i)).boxIp, boxes->at(std::size_t(j)).boxIp))
                return refuse(QStringLiteral("the box address %1 is given for both %2 and %3: two boxes never "
                                             "share an address")
                                  .arg(boxes->at(std::size_t(i)).boxIp, SlotText(boxes->at(std::size_t(i))),
                                       SlotText(boxes->at(std::size_t(j)))));
        }
    }
    return ExitOk;
}

} // namespace zt::cli
