#include "records/LocalRecords.h"
#include "records/TrustedFolder.h"

#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <sqlite3.h>
#include <unistd.h>

namespace zt::records {

namespace {

// How long a write waits for another process's transaction.
constexpr int BusyTimeoutMs = 10000;

// The columns of a record (Record.h), in the file's types.
#define ZT_RECORD_COLUMNS                                                              \
    "id TEXT PRIMARY KEY NOT NULL, started TEXT NOT NULL, ended TEXT NOT NULL,"         \
    " station TEXT NOT NULL, version TEXT NOT NULL, front_end TEXT NOT NULL,"           \
    " slot TEXT NOT NULL, port TEXT NOT NULL, model TEXT NOT NULL, mac TEXT NOT NULL,"  \
    " box_ip TEXT NOT NULL, transport TEXT NOT NULL, job TEXT NOT NULL,"                \
    " image TEXT NOT NULL, image_size INTEGER, image_crc32 TEXT NOT NULL,"              \
    " backup TEXT NOT NULL, backup_crc32 TEXT NOT NULL, outcome TEXT NOT NULL,"         \
    " status INTEGER NOT NULL, reason TEXT NOT NULL, dry_run INTEGER NOT NULL,"         \
    " blocks_differed INTEGER, blocks_total INTEGER, bytes_sent INTEGER, fell_back INTEGER"

// The records kept here, and those that wait for a server (named by its key).
const char* const CreateRecords =
    "CREATE TABLE IF NOT EXISTS zentaro_records (" ZT_RECORD_COLUMNS ");"
    "CREATE INDEX IF NOT EXISTS zentaro_records_started ON zentaro_records (started);"
    "CREATE TABLE IF NOT EXISTS zentaro_pending (" ZT_RECORD_COLUMNS ", server TEXT NOT NULL);";
#undef ZT_RECORD_COLUMNS

// A prepared statement that finalises itself.
class Statement {
public:
    Statement(sqlite3* db, const QByteArray& sql) { rc_ = sqlite3_prepare_v2(db, sql.constData(), -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    bool ok() const { return rc_ == SQLITE_OK && stmt_; }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

QByteArray ColumnList()
{
    return Columns().join(QStringLiteral(", ")).toLatin1();
}

// The tables a file holds records in.
const char* const Tables[] = {"zentaro_records", "zentaro_pending"};

int Bind(sqlite3_stmt* stmt, int index, const QVariant& value)
{
    if (value.isNull())
        return sqlite3_bind_null(stmt, index);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return sqlite3_bind_int(stmt, index, value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
        return sqlite3_bind_int64(stmt, index, value.toLongLong());
    default: {
        const QByteArray text = value.toString().toUtf8();
        return sqlite3_bind_text(stmt, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    }
    }
}

int BindText(sqlite3_stmt* stmt, int index, const QString& text)
{
    if (text.isEmpty())
        return sqlite3_bind_null(stmt, index);
    return Bind(stmt, index, text);
}

bool ReadRow(sqlite3_stmt* stmt, Record* record)
{
    const int count = int(Columns().size());
    for (int i = 0; i < count; ++i) {
        QVariant value;
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL:
            break;
        case SQLITE_INTEGER:
            value = qlonglong(sqlite3_column_int64(stmt, i));
            break;
        default:
            value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                      sqlite3_column_bytes(stmt, i));
            break;
        }
        if (!SetColumnValue(*record, i, value))
            return false;
    }
    return true;
}

} // namespace

LocalRecords::~LocalRecords()
{
    if (db_)
        sqlite3_close_v2(db_);
}

QString LocalRecords::lastError() const
{
    return db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("the database is not open");
}

bool LocalRecords::exec(const char* sql, QString* error)
{
    char* message = nullptr;
    // The busy handler is not asked everywhere (a change of the journal
    // mode, a lock another process's first statements hold while they make
    // the file): wait here as well, as long as it would.  Every statement
    // run this way may run again (IF NOT EXISTS, BEGIN, COMMIT).
    QDeadlineTimer deadline(BusyTimeoutMs);
    int rc;
    while (((rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message)) == SQLITE_BUSY || rc == SQLITE_LOCKED)
           && !deadline.hasExpired()) {
        sqlite3_free(message);
        message = nullptr;
        ::usleep(2000);
    }
    if (rc == SQLITE_OK)
        return true;
    if (error)
        *error = QStringLiteral("%1: %2").arg(file_, message ? QString::fromUtf8(message) : lastError());
    sqlite3_free(message);
    return false;
}

bool LocalRecords::prepare(const QString& file, bool create, QString* error)
{
    file_ = file;
    const QFileInfo info(file);
    QString why;
    QString folder;
    if (create) {
        folder = MakeTrustedFolder(info.absolutePath(), &why);
        if (folder.isEmpty()) {
            *error = why;
            return false;
        }
        if (!CheckTrustedFile(folder, info.fileName(), &why)) {
            *error = why;
            return false;
        }
    } else {
        folder = info.absolutePath();
    }
    const QByteArray path = (folder + u'/' + info.fileName()).toUtf8();
    const int flags = (create ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.constData(), &db_, flags, nullptr) != SQLITE_OK) {
        *error = QStringLiteral("%1: %2").arg(file, lastError());
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, BusyTimeoutMs);
    if (!create)
        return true;
    // WAL: readers never wait for the writer, and writers of several
    // processes take turns.  FULL: a kept record survives a power cut.
    return exec("PRAGMA journal_mode=WAL", error) && exec("PRAGMA synchronous=FULL", error) && exec(CreateRecords, error)
           && addMissingColumns(error);
}

QStringList LocalRecords::tableColumns(const char* table)
{
    QStringList names;
    Statement info(db_, "SELECT name FROM pragma_table_info(?1)");
    if (!info.ok())
        return names;
    Bind(info.get(), 1, QString::fromLatin1(table));
    while (sqlite3_step(info.get()) == SQLITE_ROW)
        names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0)));
    return names;
}

bool LocalRecords::addMissingColumns(QString* error)
{
    // A file of an older version keeps its records: its tables gain the
    // columns it lacks, empty in the rows it holds.
    for (const char* table : Tables) {
        bool missing = false;
        const QStringList present = tableColumns(table);
        for (const AddedColumn& added : AddedColumns())
            missing = missing || !present.contains(QLatin1String(added.name));
        if (!missing)
            continue;
        // Looked at again under the write lock: another process may have
        // added them meanwhile.
        if (!exec("BEGIN IMMEDIATE", error))
            return false;
        const QStringList now = tableColumns(table);
        for (const AddedColumn& added : AddedColumns()) {
            if (now.contains(QLatin1String(added.name)))
                continue;
            const QByteArray alter =
                QByteArray("ALTER TABLE ") + table + " ADD COLUMN " + added.name + ' ' + added.sqliteType;
            if (!exec(alter.constData(), error)) {
                exec("ROLLBACK", nullptr);
                return false;
            }
        }
        if (!exec("COMMIT", error))
            return false;
    }
    return true;
}

QByteArray LocalRecords::selectList(const char* table)
{
    // A file opened for reading only may be of an older version: the
    // columns it lacks read as empty.
    const QStringList present = tableColumns(table);
    QByteArrayList parts;
    for (const QString& column : Columns())
        parts << (present.isEmpty() || present.contains(column) ? column.toLatin1() : QByteArray("NULL"));
    return parts.join(", ");
}

bool LocalRecords::open(const QString& file, QString* error)
{
    return prepare(file, true, error);
}

bool LocalRecords::openForReading(const QString& file, QString* error)
{
    if (!QFileInfo::exists(file))
        return true;
    if (!prepare(file, false, error))
        return false;
    // A file of an older run without the tables yet holds no records.
    return true;
}

bool LocalRecords::insertInto(const char* table, const Record& record, const QString* server, QString* error)
{
    if (!db_) {
        *error = lastError();
        return false;
    }
    const int count = int(Columns().size());
    QByteArray sql = QByteArray("INSERT INTO ") + table + " (" + ColumnList() + (server ? ", server" : "") + ") VALUES (";
    for (int i = 1; i <= count + (server ? 1 : 0); ++i)
        sql += (i > 1 ? ", ?" : "?") + QByteArray::number(i);
    sql += ")";
    // One transaction: the record is there whole or not at all.  IMMEDIATE
    // takes the write lock at once, waiting (busy timeout) for another
    // process's transaction rather than failing half-way.
    if (!exec("BEGIN IMMEDIATE", error))
        return false;
    Statement insert(db_, sql);
    bool ok = insert.ok();
    for (int i = 0; ok && i < count; ++i)
        ok = Bind(insert.get(), i + 1, ColumnValue(record, i)) == SQLITE_OK;
    if (ok && server)
        ok = Bind(insert.get(), count + 1, *server) == SQLITE_OK;
    if (ok)
        ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    if (!ok) {
        *error = QStringLiteral("%1: %2").arg(file_, lastError());
        exec("ROLLBACK", nullptr);
        return false;
    }
    return exec("COMMIT", error);
}

bool LocalRecords::insert(const Record& record, QString* error)
{
    return insertInto("zentaro_records", record, nullptr, error);
}

bool LocalRecords::insertPending(const Record& record, const QString& server, QString* error)
{
    return insertInto("zentaro_pending", record, &server, error);
}

bool LocalRecords::find(const RecordQuery& query, std::vector<Record>* out, QString* error)
{
    return findIn("zentaro_records", query, out, error);
}

bool LocalRecords::findPending(const RecordQuery& query, std::vector<Record>* out, QString* error)
{
    return findIn("zentaro_pending", query, out, error);
}

bool LocalRecords::findIn(const char* table, const RecordQuery& query, std::vector<Record>* out, QString* error)
{
    out->clear();
    if (!db_)
        return true;
    const QByteArray sql = "SELECT " + selectList(table) + " FROM " + table
                           + " WHERE (?1 IS NULL OR started >= ?1) AND (?2 IS NULL OR mac = ?2)"
                             " AND (?3 IS NULL OR slot = ?3) AND (?4 IS NULL OR outcome = ?4)"
                             " AND (?5 IS NULL OR backup = ?5) ORDER BY started, id";
    Statement select(db_, sql);
    if (!select.ok()) {
        // A file made by something else, or not yet holding the table.
        if (sqlite3_errcode(db_) == SQLITE_ERROR && lastError().contains(QLatin1String("no such table")))
            return true;
        *error = QStringLiteral("%1: %2").arg(file_, lastError());
        return false;
    }
    BindText(select.get(), 1, query.since);
    BindText(select.get(), 2, query.mac);
    BindText(select.get(), 3, query.slot);
    BindText(select.get(), 4, query.outcome);
    BindText(select.get(), 5, query.backup);
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        Record record;
        if (!ReadRow(select.get(), &record)) {
            *error = QStringLiteral("%1: a record with a value that does not fit its column").arg(file_);
            return false;
        }
        out->push_back(record);
    }
    if (rc != SQLITE_DONE) {
        *error = QStringLiteral("%1: %2").arg(file_, lastError());
        return false;
    }
    return true;
}

bool LocalRecords::pending(const QString& server, int limit, std::vector<Record>* out, QString* error)
{
    out->clear();
    const QByteArray sql = "SELECT " + selectList("zentaro_pending") + " FROM zentaro_pending WHERE server = ?1 ORDER BY started, id LIMIT ?2";
    Statement select(db_, sql);
    if (!select.ok()) {
        *error = QStringLiteral("%1: %2").arg(file_, lastError());
        return false;
    }
    Bind(select.get(), 1, server);
    sqlite3_bind_int(select.get(), 2, limit);
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        Record record;
        if (ReadRow(select.get(), &record))
            out->push_back(record);
    }
    if (rc != SQLITE_DONE) {
        *error = QStringLiteral("%1: %2").arg(file_, lastError());
        return false;
    }
    return true;
}

bool LocalRecords::removePending(const QStringList& ids, QString* error)
{
    if (!exec("BEGIN IMMEDIATE", error))
        return false;
    Statement remove(db_, "DELETE FROM zentaro_pending WHERE id = ?1");
    bool ok = remove.ok();
    for (const QString& id : ids) {
        if (!ok)
            break;
        Bind(remove.get(), 1, id);
        ok = sqlite3_step(remove.get()) == SQLITE_DONE;
        sqlite3_reset(remove.get());
    }
    if (!ok) {
        *error = QStringLiteral("%1: %2").arg(file_, lastError());
        exec("ROLLBACK", nullptr);
        return false;
    }
    return exec("COMMIT", error);
}

int LocalRecords::pendingCount(const QString& server)
{
    if (!db_)
        return 0;
    Statement count(db_, "SELECT count(*) FROM zentaro_pending WHERE server = ?1");
    if (!count.ok())
        return -1;
    Bind(count.get(), 1, server);
    if (sqlite3_step(count.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int(count.get(), 0);
}

} // namespace zt::records
