#include "net/IPHelper.h"

#include "net/Ipv4Address.h"

#include <QFile>
#include <QStringList>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zt {

namespace {

const char* const kArpTable = "/proc/net/arp";

// /proc files report no size: read until the end.
bool ReadWholeFile(const char* path, QByteArray& out)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            out.append(chunk, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ::close(fd);
        return n == 0;
    }
}

// "02:5a:7e:00:00:01" to its bytes; at most 8 of them, as the rows of the
// ARP table hold.  A field that is no hardware address gives no bytes.
int HardwareBytes(const QString& text, std::uint8_t (&bytes)[8])
{
    const QStringList parts = text.split(u':');
    int count = 0;
    for (const QString& part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok, 16);
        if (!ok || part.size() > 2)
            return 0;
        if (count < 8)
            bytes[count++] = static_cast<std::uint8_t>(value);
    }
    return count;
}

} // namespace

bool LoadIpHlpApi()
{
    // Shared by the sessions of every thread.
    static std::atomic<bool> loaded{false};
    if (!loaded)
        loaded = ::access(kArpTable, R_OK) == 0;
    return loaded;
}

QString GetMacForIp(const QString& address)
{
    QByteArray table;
    if (!ReadWholeFile(kArpTable, table))
        return QString();
    return MacFromArpTable(QString::fromLatin1(table), address);
}

QString MacFromArpTable(const QString& table, const QString& address)
{
    const std::optional<Ipv4Address> wanted = Ipv4Address::FromDottedQuad(address);
    if (!wanted)
        return QString();

    QString result;
    const QStringList lines = table.split(u'\n');
    // Line 0 is the column header.
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList fields = lines[i].simplified().split(u' ', Qt::SkipEmptyParts);
        if (fields.size() < 4)
            continue;
        if (Ipv4Address::FromDottedQuad(fields[0]) != wanted)
            continue;
        std::uint8_t bytes[8] = {};
        const int length = HardwareBytes(fields[3], bytes);
        result = MacText(bytes, length);
    }
    return result;
}

QString MacText(const std::uint8_t* bytes, int length)
{
    if (length <= 0 || !bytes)
        return QStringLiteral("00-00-00-00-00-00");
    QString text;
    for (int i = 0; i < length; ++i) {
        if (i > 0)
            text += u'-';
        text += QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return text;
}

} // namespace zt
