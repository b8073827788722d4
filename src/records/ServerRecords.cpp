#include "records/ServerRecords.h"
#include "records/RecordsChoice.h"

#include <QByteArrayList>
#include <algorithm>
#include <cerrno>
#include <libpq-fe.h>
#include <poll.h>

namespace zt::records {

namespace {

const char* const CreateTable = R"(
CREATE TABLE zentaro_records (
  id uuid PRIMARY KEY,
  started timestamptz NOT NULL, ended timestamptz NOT NULL,
  station text NOT NULL, version text NOT NULL, front_end text NOT NULL,
  slot text NOT NULL, port text NOT NULL, model text NOT NULL, mac text NOT NULL,
  box_ip text NOT NULL, transport text NOT NULL, job text NOT NULL,
  image text NOT NULL, image_size bigint, image_crc32 text NOT NULL,
  backup text NOT NULL, backup_crc32 text NOT NULL,
  outcome text NOT NULL, status integer NOT NULL, reason text NOT NULL, dry_run boolean NOT NULL,
  blocks_differed integer, blocks_total integer, bytes_sent bigint, fell_back boolean
);
CREATE INDEX zentaro_records_started ON zentaro_records (started);
)";

// The columns as the server gives them back: times in the records' form,
// an empty value for a column the server's table lacks.
QByteArray SelectList(const QStringList& present)
{
    QByteArrayList parts;
    for (const QString& column : Columns()) {
        const QByteArray name = column.toLatin1();
        if (!present.contains(column))
            parts << "NULL";
        else if (name == "started" || name == "ended")
            parts << "to_char(" + name + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
        else if (name == "id")
            parts << "id::text";
        else
            parts << name;
    }
    return parts.join(", ");
}

// A column's type, as its parameter is cast.
QByteArray CastOf(const QByteArray& name)
{
    if (name == "id")
        return "::uuid";
    if (name == "started" || name == "ended")
        return "::timestamptz";
    if (name == "image_size")
        return "::bigint";
    if (name == "status")
        return "::integer";
    if (name == "dry_run")
        return "::boolean";
    for (const AddedColumn& added : AddedColumns()) {
        if (name == added.name)
            return QByteArray("::") + added.postgresType;
    }
    return "::text";
}

// A query's result that clears itself.
class Result {
public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    PGresult* get() const { return result_; }
    ExecStatusType status() const { return PQresultStatus(result_); }

private:
    PGresult* result_;
};

} // namespace

ServerRecords::~ServerRecords()
{
    if (conn_)
        PQfinish(conn_);
}

QString ServerRecords::lastError() const
{
    if (stopped_)
        return QStringLiteral("given up: the program is closing");
    return conn_ ? QString::fromUtf8(PQerrorMessage(conn_)).simplified() : QStringLiteral("not connected");
}

bool ServerRecords::open(const QString& conninfo, QString* error, int connectTimeoutS)
{
    const QByteArray timeout = QByteArray::number(connectTimeoutS);
    const QByteArray info = conninfo.toUtf8();
    // Parameters before dbname are overridden by the connection string's own.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {timeout.constData(), "zentaro", info.constData(), nullptr};
    // Connected step by step, so that a program that closes meanwhile
    // (stop) is not held up by a server that never answers.
    conn_ = PQconnectStartParams(keywords, values, 1);
    const auto unreachable = [&](const QString& why) {
        *error = QStringLiteral("cannot reach the records server %1: %2").arg(MaskConninfo(conninfo), why);
        return false;
    };
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD)
        return unreachable(lastError());
    const int seconds = ConnectTimeout(conn_);
    const auto deadline = seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED)
            return unreachable(lastError());
        switch (waitForSocket(state == PGRES_POLLING_WRITING, deadline)) {
        case Wait::Ready:
            break;
        case Wait::Stopped:
            return unreachable(lastError());
        case Wait::TimedOut:
            return unreachable(QStringLiteral("no answer within %1 s").arg(seconds));
        }
        state = PQconnectPoll(conn_);
    }
    // A server that takes the connection and then hangs must not hold the
    // program for ever.
    Result set(exec("SET statement_timeout = 10000"));
    return ensureTable(error);
}

int ServerRecords::ConnectTimeout(pg_conn* conn)
{
    // The string's own connect_timeout or ours: libpq's rules (none or 0
    // waits for ever; less than 2 is 2).
    int seconds = 0;
    if (PQconninfoOption* options = PQconninfo(conn)) {
        for (PQconninfoOption* o = options; o->keyword; ++o) {
            if (qstrcmp(o->keyword, "connect_timeout") == 0 && o->val)
                seconds = QByteArray(o->val).trimmed().toInt();
        }
        PQconninfoFree(options);
    }
    return seconds <= 0 ? 0 : std::max(seconds, 2);
}

ServerRecords::Wait ServerRecords::waitForSocket(bool forWriting, Clock::time_point deadline)
{
    for (;;) {
        if (stop_ && stop_->load()) {
            stopped_ = true;
            return Wait::Stopped;
        }
        const auto now = Clock::now();
        if (now >= deadline)
            return Wait::TimedOut;
        const int socket = PQsocket(conn_);
        if (socket < 0)
            return Wait::Ready; // libpq tells what went wrong
        // A short slice, so that a stop is seen at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd fd{socket, short(forWriting ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&fd, 1, int(std::min<long long>(left, StopSliceMs)));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return Wait::Ready;
    }
}

PGresult* ServerRecords::exec(const char* sql, int count, const char* const* values)
{
    if (stopped_)
        return nullptr;
    const int sent = count < 0 ? PQsendQuery(conn_, sql)
                               : PQsendQueryParams(conn_, sql, count, nullptr, values, nullptr, nullptr, 0);
    if (!sent)
        return nullptr;
    // As PQexec: the last result, or the first error.
    PGresult* kept = nullptr;
    for (;;) {
        while (PQisBusy(conn_)) {
            if (waitForSocket(false, Clock::time_point::max()) == Wait::Stopped) {
                PQclear(kept);
                return nullptr;
            }
            if (!PQconsumeInput(conn_))
                return kept;
        }
        PGresult* next = PQgetResult(conn_);
        if (!next)
            return kept;
        if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
            PQclear(next);
            continue;
        }
        PQclear(kept);
        kept = next;
    }
}

bool ServerRecords::ensureTable(QString* error)
{
    // Looked up first: a role that may only insert and select cannot run
    // CREATE TABLE, not even with IF NOT EXISTS.
    Result found(exec("SELECT to_regclass('zentaro_records') IS NOT NULL"));
    if (found.status() != PGRES_TUPLES_OK) {
        *error = QStringLiteral("records server: ") + lastError();
        return false;
    }
    if (QByteArray(PQgetvalue(found.get(), 0, 0)) == "t")
        return addMissingColumns(error);
    Result begin(exec("BEGIN"));
    Result made(exec(CreateTable));
    if (made.status() != PGRES_COMMAND_OK) {
        const QString why = lastError();
        Result rollback(exec("ROLLBACK"));
        // Another station made it meanwhile.
        Result again(exec("SELECT to_regclass('zentaro_records') IS NOT NULL"));
        if (again.status() == PGRES_TUPLES_OK && QByteArray(PQgetvalue(again.get(), 0, 0)) == "t")
            return addMissingColumns(error);
        *error = QStringLiteral("records server: cannot make the table zentaro_records: ") + why;
        return false;
    }
    Result commit(exec("COMMIT"));
    if (commit.status() != PGRES_COMMAND_OK) {
        Result again(exec("SELECT to_regclass('zentaro_records') IS NOT NULL"));
        if (again.status() == PGRES_TUPLES_OK && QByteArray(PQgetvalue(again.get(), 0, 0)) == "t")
            return addMissingColumns(error);
        *error = QStringLiteral("records server: cannot make the table zentaro_records: ") + lastError();
        return false;
    }
    present_ = Columns();
    return true;
}

bool ServerRecords::readColumns(QString* error)
{
    Result names(exec("SELECT attname FROM pg_attribute WHERE attrelid = to_regclass('zentaro_records')"
                               " AND attnum > 0 AND NOT attisdropped"));
    if (names.status() != PGRES_TUPLES_OK) {
        *error = QStringLiteral("records server: ") + lastError();
        return false;
    }
    present_.clear();
    for (int row = 0; row < PQntuples(names.get()); ++row)
        present_ << QString::fromUtf8(PQgetvalue(names.get(), row, 0));
    return true;
}

bool ServerRecords::addMissingColumns(QString* error)
{
    // The table of an older version keeps its records and gains the
    // columns it lacks, empty in the rows it holds.
    if (!readColumns(error))
        return false;
    QByteArrayList adds;
    for (const AddedColumn& added : AddedColumns()) {
        if (!present_.contains(QLatin1String(added.name)))
            adds << QByteArray("ADD COLUMN IF NOT EXISTS ") + added.name + ' ' + added.postgresType;
    }
    if (adds.isEmpty())
        return true;
    const QByteArray alter = "ALTER TABLE zentaro_records " + adds.join(", ");
    // The change waits for the table's lock only briefly: other stations
    // read and write it meanwhile.
    Result begin(exec("BEGIN"));
    Result wait(exec("SET LOCAL lock_timeout = 2000"));
    Result altered(exec(alter.constData()));
    Result end(exec(altered.status() == PGRES_COMMAND_OK ? "COMMIT" : "ROLLBACK"));
    // A station's role that may only insert and select cannot alter the
    // table: its records still go there, without what the table has no
    // column for, until the table's owner adds them (README).  Read again
    // either way: another station may have added them meanwhile.
    return readColumns(error);
}

bool ServerRecords::insert(const std::vector<Record>& records, QString* error)
{
    if (records.empty())
        return true;
    // The columns the server's table has, by their place in the record.
    const QStringList& columns = Columns();
    std::vector<int> sent;
    for (int i = 0; i < columns.size(); ++i) {
        if (present_.contains(columns[i]))
            sent.push_back(i);
    }
    QByteArrayList names, params;
    for (std::size_t n = 0; n < sent.size(); ++n) {
        const QByteArray name = columns[sent[n]].toLatin1();
        names << name;
        params << "$" + QByteArray::number(qsizetype(n) + 1) + CastOf(name);
    }
    const QByteArray sql = "INSERT INTO zentaro_records (" + names.join(", ") + ") VALUES (" + params.join(", ")
                           + ") ON CONFLICT (id) DO NOTHING";

    Result begin(exec("BEGIN"));
    if (begin.status() != PGRES_COMMAND_OK) {
        *error = QStringLiteral("records server: ") + lastError();
        return false;
    }
    for (const Record& record : records) {
        std::vector<QByteArray> texts(sent.size());
        std::vector<const char*> values(sent.size());
        for (std::size_t n = 0; n < sent.size(); ++n) {
            const QVariant value = ColumnValue(record, sent[n]);
            if (value.isNull()) {
                values[n] = nullptr;
                continue;
            }
            texts[n] = value.typeId() == QMetaType::Bool ? QByteArray(value.toBool() ? "true" : "false")
                                                         : value.toString().toUtf8();
            values[n] = texts[n].constData();
        }
        Result inserted(exec(sql.constData(), int(sent.size()), values.data()));
        if (inserted.status() != PGRES_COMMAND_OK) {
            *error = QStringLiteral("records server: ") + lastError();
            Result rollback(exec("ROLLBACK"));
            return false;
        }
    }
    Result commit(exec("COMMIT"));
    if (commit.status() != PGRES_COMMAND_OK) {
        *error = QStringLiteral("records server: ") + lastError();
        return false;
    }
    return true;
}

bool ServerRecords::find(const RecordQuery& query, std::vector<Record>* out, QString* error)
{
    out->clear();
    const QByteArray sql = "SELECT " + SelectList(present_)
                           + " FROM zentaro_records WHERE ($1::timestamptz IS NULL OR started >= $1::timestamptz)"
                             " AND ($2::text IS NULL OR mac = $2::text) AND ($3::text IS NULL OR slot = $3::text)"
                             " AND ($4::text IS NULL OR outcome = $4::text) AND ($5::text IS NULL OR backup = $5::text)"
                             " ORDER BY started, id";
    const QByteArray since = query.since.toUtf8(), mac = query.mac.toUtf8(), slot = query.slot.toUtf8(),
                     outcome = query.outcome.toUtf8(), backup = query.backup.toUtf8();
    const char* values[] = {since.isEmpty() ? nullptr : since.constData(), mac.isEmpty() ? nullptr : mac.constData(),
                            slot.isEmpty() ? nullptr : slot.constData(),
                            outcome.isEmpty() ? nullptr : outcome.constData(),
                            backup.isEmpty() ? nullptr : backup.constData()};
    Result rows(exec(sql.constData(), 5, values));
    if (rows.status() != PGRES_TUPLES_OK) {
        *error = QStringLiteral("records server: ") + lastError();
        return false;
    }
    const int count = PQntuples(rows.get());
    const int columns = int(Columns().size());
    for (int row = 0; row < count; ++row) {
        Record record;
        for (int i = 0; i < columns; ++i) {
            const QVariant value = PQgetisnull(rows.get(), row, i)
                                       ? QVariant()
                                       : QVariant(QString::fromUtf8(PQgetvalue(rows.get(), row, i)));
            if (!SetColumnValue(record, i, value)) {
                *error = QStringLiteral("records server: a record with a value that does not fit its column %1")
                             .arg(Columns()[i]);
                return false;
            }
        }
        out->push_back(record);
    }
    return true;
}

} // namespace zt::records
