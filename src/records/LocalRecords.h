// The records in an SQLite file: table zentaro_records for the records
// kept here, zentaro_pending for those a PostgreSQL server has not taken
// yet.  The file is written in WAL mode, a transaction per record, and
// waits for other processes' transactions: several processes may write
// at once.  One object per thread; each opens the file for itself.
#pragma once
#include "records/Record.h"

#include <QString>
#include <QStringList>
#include <vector>

struct sqlite3;

namespace zt::records {

class LocalRecords {
public:
    LocalRecords() = default;
    ~LocalRecords();
    LocalRecords(const LocalRecords&) = delete;
    LocalRecords& operator=(const LocalRecords&) = delete;

    // Opens the file, making it and its folder when they are not there
    // (TrustedFolder), and the tables when they are missing; the tables of
    // an older version gain the columns they lack.
    bool open(const QString& file, QString* error);
    // Opens an existing file for reading only: a file that is not there
    // holds no records (true, nothing opened).
    bool openForReading(const QString& file, QString* error);
    bool isOpen() const { return db_ != nullptr; }

    bool insert(const Record& record, QString* error);
    bool insertPending(const Record& record, const QString& server, QString* error);
    bool find(const RecordQuery& query, std::vector<Record>* out, QString* error);
    // The same among the records that wait for a server (any server).
    bool findPending(const RecordQuery& query, std::vector<Record>* out, QString* error);
    // The oldest records that wait for the server (at most limit).
    bool pending(const QString& server, int limit, std::vector<Record>* out, QString* error);
    bool removePending(const QStringList& ids, QString* error);
    // How many records wait for the server; -1 on an error.
    int pendingCount(const QString& server);

private:
    bool prepare(const QString& file, bool create, QString* error);
    bool exec(const char* sql, QString* error);
    // The columns a table of the file has (none when it is missing).
    QStringList tableColumns(const char* table);
    bool addMissingColumns(QString* error);
    // The record's columns to select from a table, an empty value for a
    // column it lacks.
    QByteArray selectList(const char* table);
    bool insertInto(const char* table, const Record& record, const QString* server, QString* error);
    bool findIn(const char* table, const RecordQuery& query, std::vector<Record>* out, QString* error);
    QString lastError() const;

    sqlite3* db_ = nullptr;
    QString file_;
};

} // namespace zt::records
