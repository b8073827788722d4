#include "records/Record.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace zt::records {

namespace {

enum class Kind { Text, Number, Status, Flag, MaybeFlag };

struct ColumnDef {
    const char* name;
    Kind kind;
    QString Record::*text;
    std::optional<qint64> Record::*number = nullptr;
    std::optional<bool> Record::*maybe = nullptr;
};

const ColumnDef Table[] = {
    {"id", Kind::Text, &Record::id},
    {"started", Kind::Text, &Record::started},
    {"ended", Kind::Text, &Record::ended},
    {"station", Kind::Text, &Record::station},
    {"version", Kind::Text, &Record::version},
    {"front_end", Kind::Text, &Record::frontEnd},
    {"slot", Kind::Text, &Record::slot},
    {"port", Kind::Text, &Record::port},
    {"model", Kind::Text, &Record::model},
    {"mac", Kind::Text, &Record::mac},
    {"box_ip", Kind::Text, &Record::boxIp},
    {"transport", Kind::Text, &Record::transport},
    {"job", Kind::Text, &Record::job},
    {"image", Kind::Text, &Record::image},
    {"image_size", Kind::Number, nullptr, &Record::imageSize},
    {"image_crc32", Kind::Text, &Record::imageCrc32},
    {"backup", Kind::Text, &Record::backup},
    {"backup_crc32", Kind::Text, &Record::backupCrc32},
    {"outcome", Kind::Text, &Record::outcome},
    {"status", Kind::Status, nullptr},
    {"reason", Kind::Text, &Record::reason},
    {"dry_run", Kind::Flag, nullptr},
    {"blocks_differed", Kind::Number, nullptr, &Record::blocksDiffered},
    {"blocks_total", Kind::Number, nullptr, &Record::blocksTotal},
    {"bytes_sent", Kind::Number, nullptr, &Record::bytesSent},
    {"fell_back", Kind::MaybeFlag, nullptr, nullptr, &Record::fellBack},
};
constexpr int ColumnCount = int(sizeof Table / sizeof Table[0]);

// A spreadsheet takes a cell that begins with one of these as a formula.
bool ReadAsFormula(const QString& text)
{
    if (text.isEmpty())
        return false;
    const QChar first = text.front();
    return first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t' || first == u'\r';
}

// One field as RFC 4180 has it; a text that a spreadsheet would run as a
// formula gets a leading apostrophe, inside the quotes, so it is shown as
// the text it is.
QString CsvField(const QString& text)
{
    static const QRegularExpression special(QStringLiteral("[,\"\r\n]"));
    const bool formula = ReadAsFormula(text);
    if (!formula && !text.contains(special))
        return text;
    return u'"' + (formula ? QStringLiteral("'") : QString()) + QString(text).replace(QStringLiteral("\""), QStringLiteral("\"\""))
        + u'"';
}

} // namespace

bool Record::operator==(const Record& other) const
{
    for (int i = 0; i < ColumnCount; ++i) {
        if (ColumnValue(*this, i) != ColumnValue(other, i))
            return false;
    }
    return true;
}

const QStringList& Outcomes()
{
    static const QStringList list{QStringLiteral("succeeded"), QStringLiteral("failed"),  QStringLiteral("aborted"),
                                  QStringLiteral("not-ready"), QStringLiteral("refused"), QStringLiteral("dry-run")};
    return list;
}

const QStringList& Columns()
{
    static const QStringList list = [] {
        QStringList names;
        for (const ColumnDef& c : Table)
            names << QString::fromLatin1(c.name);
        return names;
    }();
    return list;
}

const std::vector<AddedColumn>& AddedColumns()
{
    static const std::vector<AddedColumn> list{
        {"blocks_differed", "INTEGER", "integer"},
        {"blocks_total", "INTEGER", "integer"},
        {"bytes_sent", "INTEGER", "bigint"},
        {"fell_back", "INTEGER", "boolean"},
    };
    return list;
}

QVariant ColumnValue(const Record& record, int column)
{
    if (column < 0 || column >= ColumnCount)
        return {};
    const ColumnDef& c = Table[column];
    switch (c.kind) {
    case Kind::Text:
        return record.*c.text;
    case Kind::Number: {
        const std::optional<qint64>& number = record.*c.number;
        return number ? QVariant(qlonglong(*number)) : QVariant();
    }
    case Kind::Status:
        return record.status;
    case Kind::Flag:
        return record.dryRun;
    case Kind::MaybeFlag: {
        const std::optional<bool>& flag = record.*c.maybe;
        return flag ? QVariant(*flag) : QVariant();
    }
    }
    return {};
}

namespace {

// A flag as a database gives it back: a bool, PostgreSQL's text form or
// the usual words, or a number.
bool FlagOf(const QVariant& value, bool* flag)
{
    if (value.typeId() == QMetaType::Bool) {
        *flag = value.toBool();
        return true;
    }
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("t") || text == QLatin1String("true") || text == QLatin1String("1")) {
            *flag = true;
            return true;
        }
        if (text == QLatin1String("f") || text == QLatin1String("false") || text == QLatin1String("0")) {
            *flag = false;
            return true;
        }
        return false;
    }
    bool ok = false;
    *flag = value.toLongLong(&ok) != 0;
    return ok && !value.isNull();
}

} // namespace

bool SetColumnValue(Record& record, int column, const QVariant& value)
{
    if (column < 0 || column >= ColumnCount)
        return false;
    const ColumnDef& c = Table[column];
    bool ok = true;
    switch (c.kind) {
    case Kind::Text:
        record.*c.text = value.isNull() ? QString() : value.toString();
        return true;
    case Kind::Number:
        if (value.isNull()) {
            (record.*c.number).reset();
            return true;
        }
        record.*c.number = value.toLongLong(&ok);
        return ok;
    case Kind::Status:
        record.status = value.toInt(&ok);
        return ok && !value.isNull();
    case Kind::Flag:
        return FlagOf(value, &record.dryRun);
    case Kind::MaybeFlag: {
        if (value.isNull()) {
            (record.*c.maybe).reset();
            return true;
        }
        bool flag = false;
        if (!FlagOf(value, &flag))
            return false;
        record.*c.maybe = flag;
        return true;
    }
    }
    return false;
}

QJsonObject ToJson(const Record& record)
{
    QJsonObject object;
    for (int i = 0; i < ColumnCount; ++i) {
        const QString name = QString::fromLatin1(Table[i].name);
        const QVariant value = ColumnValue(record, i);
        switch (Table[i].kind) {
        case Kind::Text:
            object.insert(name, value.toString());
            break;
        case Kind::Number:
            object.insert(name, value.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(value.toLongLong()));
            break;
        case Kind::MaybeFlag:
            object.insert(name, value.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(value.toBool()));
            break;
        case Kind::Status:
            object.insert(name, value.toInt());
            break;
        case Kind::Flag:
            object.insert(name, value.toBool());
            break;
        }
    }
    return object;
}

QString CsvHeader()
{
    return Columns().join(u',');
}

QString CsvLine(const Record& record)
{
    QStringList fields;
    for (int i = 0; i < ColumnCount; ++i) {
        const QVariant value = ColumnValue(record, i);
        if (Table[i].kind == Kind::Flag || (Table[i].kind == Kind::MaybeFlag && !value.isNull()))
            fields << (value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        else if (Table[i].kind != Kind::Text)
            fields << (value.isNull() ? QString() : value.toString()); // a number: kept as one
        else
            fields << CsvField(value.isNull() ? QString() : value.toString());
    }
    return fields.join(u',');
}

QString RecordTime(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

QString Crc32Text(quint32 value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

QString NormalMac(const QString& text)
{
    static const QRegularExpression form(
        QStringLiteral("^([0-9A-Fa-f]{2})([:-])([0-9A-Fa-f]{2})\\2([0-9A-Fa-f]{2})\\2([0-9A-Fa-f]{2})\\2([0-9A-Fa-f]{2})\\2([0-9A-Fa-f]{2})$"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch())
        return QString();
    QStringList bytes;
    for (int i : {1, 3, 4, 5, 6, 7})
        bytes << m.captured(i).toUpper();
    return bytes.join(u'-');
}

QString OneLine(const QString& text)
{
    return text.simplified();
}

QString SinceTime(const QString& text)
{
    const QString t = text.trimmed();
    static const QRegularExpression dateOnly(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (dateOnly.match(t).hasMatch()) {
        const QDate date = QDate::fromString(t, Qt::ISODate);
        if (!date.isValid())
            return QString();
        return RecordTime(date.startOfDay(QTimeZone::systemTimeZone()));
    }
    static const QRegularExpression dateTime(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,3})?)?(Z|[+-]\\d{2}:?\\d{2})?$"));
    if (!dateTime.match(t).hasMatch())
        return QString();
    QString iso = t;
    iso[10] = u'T';
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!time.isValid())
        return QString();
    return RecordTime(time);
}

} // namespace zt::records
