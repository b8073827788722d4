// The records on a PostgreSQL server (libpq): table zentaro_records,
// made when it is missing.  Records are sent with their id as the key and
// a record the server has already is left as it is, so a record sent again
// after a lost answer is still there once.
#pragma once
#include "records/Record.h"

#include <QString>
#include <vector>

struct pg_conn;

namespace zt::records {

class ServerRecords {
public:
    ServerRecords() = default;
    ~ServerRecords();
    ServerRecords(const ServerRecords&) = delete;
    ServerRecords& operator=(const ServerRecords&) = delete;

    // Connects (giving up after connectTimeoutS unless the string names
    // its own connect_timeout) and makes the table when it is missing.
    // The error never shows the password.
    bool open(const QString& conninfo, QString* error, int connectTimeoutS = 5);
    // Sends the records in one transaction.
    bool insert(const std::vector<Record>& records, QString* error);
    bool find(const RecordQuery& query, std::vector<Record>* out, QString* error);

private:
    bool ensureTable(QString* error);
    QString lastError() const;

    pg_conn* conn_ = nullptr;
};

} // namespace zt::records
