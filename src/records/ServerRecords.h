// The records on a PostgreSQL server (libpq): table zentaro_records,
// made when it is missing.  Records are sent with their id as the key and
// a record the server has already is left as it is, so a record sent again
// after a lost answer is still there once.
#pragma once
#include "records/Record.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <vector>

struct pg_conn;
struct pg_result;

namespace zt::records {

class ServerRecords {
public:
    ServerRecords() = default;
    ~ServerRecords();
    ServerRecords(const ServerRecords&) = delete;
    ServerRecords& operator=(const ServerRecords&) = delete;

    // Connects (giving up after connectTimeoutS unless the string names
    // its own connect_timeout) and makes the table when it is missing; a
    // table of an older version gains the columns it lacks (when the role
    // may alter it: otherwise those columns are left out).
    // The error never shows the password.
    bool open(const QString& conninfo, QString* error, int connectTimeoutS = 5);
    // Sends the records in one transaction.
    bool insert(const std::vector<Record>& records, QString* error);
    bool find(const RecordQuery& query, std::vector<Record>* out, QString* error);

    // Once *stop is true, a connection being made or a query waiting for
    // the server gives up within a few milliseconds (what was not sent
    // stays where it was).
    void setStop(const std::atomic<bool>* stop) { stop_ = stop; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Ready, Stopped, TimedOut };
    static constexpr int StopSliceMs = 20;

    bool ensureTable(QString* error);
    bool readColumns(QString* error);
    bool addMissingColumns(QString* error);
    QString lastError() const;
    static int ConnectTimeout(pg_conn* conn);
    Wait waitForSocket(bool forWriting, Clock::time_point deadline);
    // A query (count < 0: without parameters) as PQexec runs it, but one
    // that a stop ends; nullptr when stopped or not sent.
    pg_result* exec(const char* sql, int count = -1, const char* const* values = nullptr);

    pg_conn* conn_ = nullptr;
    const std::atomic<bool>* stop_ = nullptr;
    bool stopped_ = false;
    // The columns the server's table has.
    QStringList present_;
};

} // namespace zt::records
