// One record of a job that reached a box: what was done to which box, with
// which file, and how it ended.  The columns are the same in the SQLite
// file, on a PostgreSQL server, in `zentaro-cli records --json` and in the
// CSV export.
#pragma once
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <vector>

namespace zt::records {

struct Record {
    QString id;          // a UUID made when the job starts
    QString started;     // UTC, ISO 8601 with milliseconds ("2027-01-05T01:02:03.456Z")
    QString ended;
    QString station;     // the host name
    QString version;     // the tool's
    QString frontEnd;    // "window" or "cli"
    QString slot;        // the station's name of the place the box sits in (the port's name for now)
    QString port;        // the serial port's path
    QString model;
    QString mac;         // as the box announced it ("02-5A-7E-00-00-01"), "" when unknown
    QString boxIp;
    QString transport;   // "serial", "udp", "tcp" ("" when the box never answered)
    QString job;         // "flash", "backup", ...
    QString image;       // absolute path, "" when the job used none
    std::optional<qint64> imageSize;
    QString imageCrc32;  // 8 upper-case hex digits, "" when not computed
    QString backup;      // the backup file's absolute path
    QString backupCrc32;
    QString outcome;     // one of Outcomes()
    int status = 0;      // the command line's exit status for this outcome
    QString reason;      // why it failed, one line
    bool dryRun = false;
    // A flash of only the changed blocks: how many of the image's erase
    // blocks differed from the box's flash, of how many, the bytes it sent
    // and whether it fell back to the whole image.  Unset for other jobs.
    std::optional<qint64> blocksDiffered;
    std::optional<qint64> blocksTotal;
    std::optional<qint64> bytesSent;
    std::optional<bool> fellBack;

    bool operator==(const Record& other) const;
};

// The outcomes a record can have.
const QStringList& Outcomes();

// The column names, in the table's order ("id" first).
const QStringList& Columns();
// The columns added after the first layout, as a database file or server
// of an older version lacks them (all may be null), with their SQL types
// in the SQLite file and on a PostgreSQL server.
struct AddedColumn {
    const char* name;
    const char* sqliteType;
    const char* postgresType;
};
const std::vector<AddedColumn>& AddedColumns();
// A column's value: text, a number (image_size, status, the block
// figures), a bool (dry_run, fell_back) or a null QVariant (an unknown
// image size, the block figures of a job that has none).
QVariant ColumnValue(const Record& record, int column);
// Sets a column from a value as a database gives it back (text, number,
// bool, or null); false when the value does not fit the column.
bool SetColumnValue(Record& record, int column, const QVariant& value);

// As `records --json` prints it: the column names as keys.
QJsonObject ToJson(const Record& record);
// The CSV header line and a record's line (RFC 4180: fields with a comma,
// a quote or a line break quoted, quotes doubled), each without line end.
QString CsvHeader();
QString CsvLine(const Record& record);

// The time as records keep it: UTC, milliseconds, "Z".
QString RecordTime(const QDateTime& time);
// A CRC-32 as records keep it: 8 upper-case hex digits.
QString Crc32Text(quint32 value);
// A MAC address as records keep it ("02-5A-7E-00-00-01"), from six
// hex bytes separated by ':' or '-' in either case; "" when text is none.
QString NormalMac(const QString& text);
// The reason on one line: line breaks and runs of white space become one
// space.
QString OneLine(const QString& text);

// What `records` asks for: each filter is left out when empty.
struct RecordQuery {
    QString since;    // RecordTime: records that started at or after it
    QString mac;      // NormalMac
    QString slot;
    QString outcome;
    QString backup;   // records that name this file as their backup
};

// The --since value as a record time: a date (YYYY-MM-DD, the local
// day's start) or a date and time (with a zone, or local); "" when the
// text is neither.
QString SinceTime(const QString& text);

} // namespace zt::records
