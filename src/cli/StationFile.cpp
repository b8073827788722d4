#include "StationFile.h"

#include "loader/Crc32.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <map>
#include <vector>

namespace zt::cli {

namespace {

// A station file is a few lines; anything much larger is no station file.
constexpr qint64 LargestStationFile = 1024 * 1024;

struct Slot {
    QString name, port, boxIp;
    QString where; // for messages: "slot 3" / "line 12"
};

struct Station {
    std::map<QString, QString> values; // key -> value of the station section
    std::map<QString, QString> where;  // key -> "line N"
    std::vector<Slot> slotEntries;
};

const char* const StationKeys[] = {"command", "image", "crc32", "net", "pc-ip", "yes", "final-erase",
                                   "timeout", "job-timeout", "continuous", "count"};
const char* const SlotKeys[] = {"name", "port", "box-ip"};

bool Known(const QString& key, const char* const* keys, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (key == QLatin1String(keys[i]))
            return true;
    }
    return false;
}

bool ParseIni(const QString& text, Station* s, QString* error)
{
    Slot* slot = nullptr;
    const QStringList lines = text.split(u'\n');
    for (int n = 0; n < lines.size(); ++n) {
        const QString where = QStringLiteral("line %1").arg(n + 1);
        QString line = lines.at(n).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']')) {
                *error = where + QStringLiteral(": a section needs its closing ]");
                return false;
            }
            const QString section = line.mid(1, line.size() - 2).trimmed();
            if (section == QLatin1String("station")) {
                slot = nullptr;
                continue;
            }
            if (!section.startsWith(QLatin1String("slot"))) {
                *error = where + QStringLiteral(": unknown section [%1] (only [station] and [slot NAME])").arg(section);
                return false;
            }
            s->slotEntries.push_back(Slot{section.mid(4).trimmed(), QString(), QString(), where});
            slot = &s->slotEntries.back();
            continue;
        }
        const int eq = int(line.indexOf(u'='));
        if (eq <= 0) {
            *error = where + QStringLiteral(": expected KEY = VALUE");
            return false;
        }
        const QString key = line.left(eq).trimmed().toLower();
        QString value = line.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.mid(1, value.size() - 2);
        if (slot) {
            if (!Known(key, SlotKeys, std::size(SlotKeys))) {
                *error = where + QStringLiteral(": unknown key '%1' in a slot (port, box-ip, name)").arg(key);
                return false;
            }
            if (key == QLatin1String("port"))
                slot->port = value;
            else if (key == QLatin1String("box-ip"))
                slot->boxIp = value;
            else
                slot->name = value;
        } else {
            if (!Known(key, StationKeys, std::size(StationKeys))) {
                *error = where + QStringLiteral(": unknown key '%1'").arg(key);
                return false;
            }
            s->values[key] = value;
            s->where[key] = where;
        }
    }
    return true;
}

QString JsonText(const QJsonValue& v)
{
    if (v.isBool())
        return v.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

bool ParseJson(const QByteArray& bytes, Station* s, QString* error)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (!doc.isObject()) {
        *error = parseError.error != QJsonParseError::NoError
                     ? QStringLiteral("not valid JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString())
                     : QStringLiteral("the JSON is no object");
        return false;
    }
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (it.key() == QLatin1String("slots")) {
            if (!it.value().isArray()) {
                *error = QStringLiteral("\"slots\" must be a list");
                return false;
            }
            int index = 0;
            for (const QJsonValue& entry : it.value().toArray()) {
                ++index;
                const QString where = QStringLiteral("slot %1 of the list").arg(index);
                if (!entry.isObject()) {
                    *error = where + QStringLiteral(": not an object");
                    return false;
                }
                Slot slot{QString(), QString(), QString(), where};
                const QJsonObject o = entry.toObject();
                for (auto f = o.begin(); f != o.end(); ++f) {
                    if (!Known(f.key(), SlotKeys, std::size(SlotKeys))) {
                        *error = where + QStringLiteral(": unknown key '%1' (port, box-ip, name)").arg(f.key());
                        return false;
                    }
                }
                slot.name = JsonText(o.value(QStringLiteral("name")));
                slot.port = JsonText(o.value(QStringLiteral("port")));
                slot.boxIp = JsonText(o.value(QStringLiteral("box-ip")));
                s->slotEntries.push_back(slot);
            }
            continue;
        }
        if (!Known(it.key(), StationKeys, std::size(StationKeys))) {
            *error = QStringLiteral("unknown key '%1'").arg(it.key());
            return false;
        }
        s->values[it.key()] = JsonText(it.value());
        s->where[it.key()] = QStringLiteral("\"%1\"").arg(it.key());
    }
    return true;
}

std::optional<bool> YesNo(const QString& text)
{
    const QString t = text.toLower();
    if (t == QLatin1String("yes") || t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("on"))
        return true;
    if (t == QLatin1String("no") || t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("off"))
        return false;
    return std::nullopt;
}

} // namespace

bool ValidSlotName(const QString& text)
{
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9._-]{1,32}$"));
    return name.match(text).hasMatch() && text != QLatin1String(".") && text != QLatin1String("..");
}

bool FileCrc32(const QString& path, quint32* crc, qint64* size, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    std::uint32_t value = 0xFFFFFFFFu;
    qint64 total = 0;
    QByteArray block(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0) {
            *error = file.errorString();
            return false;
        }
        if (n == 0)
            break;
        value = CalcCrc32Pieces(value, block.constData(), std::size_t(n));
        total += n;
    }
    *crc = ~value;
    *size = total;
    return true;
}

bool ApplyStationFile(const QString& path, CliOptions* o, QString* error)
{
    const auto fail = [&](const QString& text) {
        *error = QStringLiteral("the station file %1: ").arg(path) + text;
        return false;
    };
    QFile file(path);
    if (!QFileInfo(path).isFile())
        return fail(QStringLiteral("no such file"));
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    if (file.size() > LargestStationFile)
        return fail(QStringLiteral("larger than a station file is (%1 bytes)").arg(file.size()));
    const QByteArray bytes = file.readAll();
    Station s;
    QString why;
    const bool json = bytes.trimmed().startsWith('{');
    if (!(json ? ParseJson(bytes, &s, &why) : ParseIni(QString::fromUtf8(bytes), &s, &why)))
        return fail(why);

    const QDir folder = QFileInfo(path).absoluteDir();
    const auto absolute = [&](const QString& p) { return QFileInfo(p).isRelative() ? folder.absoluteFilePath(p) : p; };
    const auto value = [&](const char* key) -> std::optional<QString> {
        const auto it = s.values.find(QString::fromLatin1(key));
        if (it == s.values.end())
            return std::nullopt;
        return it->second;
    };
    const auto bad = [&](const char* key, const QString& text) {
        return fail(s.where[QString::fromLatin1(key)] + QStringLiteral(": ") + QString::fromLatin1(key) + u' ' + text);
    };
    const auto flag = [&](const char* key, bool* out) {
        if (const auto v = value(key)) {
            const std::optional<bool> b = YesNo(*v);
            if (!b)
                return bad(key, QStringLiteral("needs yes or no, not '%1'").arg(*v));
            *out = *b;
            return true;
        }
        return true;
    };
    const auto seconds = [&](const char* key, std::optional<int>* out) {
        if (const auto v = value(key)) {
            bool ok = false;
            const int n = v->toInt(&ok);
            if (!ok || n < 0)
                return bad(key, QStringLiteral("needs a number of seconds (0: no limit), not '%1'").arg(*v));
            if (!*out)
                *out = n;
        }
        return true;
    };

    if (const auto v = value("command"); v && o->commandName.isEmpty())
        o->stationCommand = *v;
    if (const auto v = value("image"); v && !v->isEmpty())
        o->stationImage = absolute(*v);
    if (const auto v = value("crc32")) {
        QString t = v->trimmed();
        if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            t = t.mid(2);
        bool ok = false;
        const quint32 crc = t.toUInt(&ok, 16);
        if (!ok || t.isEmpty() || t.size() > 8)
            return bad("crc32", QStringLiteral("needs a hexadecimal CRC-32 (0x1A2B3C4D), not '%1'").arg(*v));
        o->imageCrc = crc;
    }
    if (const auto v = value("net"); v && !o->useNet) {
        bool net = false;
        if (!flag("net", &net))
            return false;
        o->useNet = net;
    }
    if (const auto v = value("pc-ip"); v && !o->pcIp) {
        if (!ValidAddressText(*v))
            return bad("pc-ip", QStringLiteral("needs an IPv4 address A.B.C.D, not '%1'").arg(*v));
        o->pcIp = *v;
    }
    if (value("yes") && !o->yes) {
        if (!flag("yes", &o->yes))
            return false;
    }
    if (const auto v = value("final-erase"); v && !o->finalErase) {
        bool erase = false;
        if (!flag("final-erase", &erase))
            return false;
        o->finalErase = erase;
    }
    if (!seconds("timeout", &o->timeoutS) || !seconds("job-timeout", &o->jobTimeoutS))
        return false;
    if (value("continuous") && !o->continuous) {
        if (!flag("continuous", &o->continuous))
            return false;
    }
    if (const auto v = value("count"); v && o->count == 0) {
        bool ok = false;
        const int n = v->toInt(&ok);
        if (!ok || n < 0)
            return bad("count", QStringLiteral("needs a number of boxes per slot (0: no limit), not '%1'").arg(*v));
        o->count = n;
    }

    // The command line's --port wins over the file's slots.
    if (!o->ports.isEmpty())
        return true;
    if (s.slotEntries.empty())
        return fail(QStringLiteral("no slot (a [slot NAME] section with its port)"));
    bool anyBoxIp = false, everyBoxIp = true;
    for (const Slot& slot : s.slotEntries) {
        if (slot.port.isEmpty())
            return fail(slot.where + QStringLiteral(": the slot has no port"));
        if (!slot.name.isEmpty() && !ValidSlotName(slot.name))
            return fail(slot.where + QStringLiteral(": '%1' is no slot name (letters, digits, '.', '_', '-')").arg(slot.name));
        anyBoxIp = anyBoxIp || !slot.boxIp.isEmpty();
        everyBoxIp = everyBoxIp && !slot.boxIp.isEmpty();
    }
    if (anyBoxIp && !everyBoxIp && o->boxIps.isEmpty())
        return fail(QStringLiteral("give every slot its box-ip, or none (then they count up from --box-ip)"));
    const bool takeBoxIps = anyBoxIp && o->boxIps.isEmpty();
    for (const Slot& slot : s.slotEntries) {
        if (takeBoxIps && !ValidAddressText(slot.boxIp))
            return fail(slot.where + QStringLiteral(": box-ip needs an IPv4 address A.B.C.D, not '%1'").arg(slot.boxIp));
        o->ports << absolute(slot.port);
        o->slotNames << slot.name;
        if (takeBoxIps)
            o->boxIps << slot.boxIp;
    }
    if (takeBoxIps)
        o->boxIp = o->boxIps.last();
    o->port = o->ports.last();
    return true;
}

} // namespace zt::cli
