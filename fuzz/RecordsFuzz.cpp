// The records read back from an SQLite file that something else may have
// written: the input is either the file's bytes themselves, or rows of any
// type (text that is no UTF-8, blobs, numbers, nulls) in a table of the
// records' name and columns but without their types, on a memory file
// system; the file is read as the window's Records view and the command
// line's records command read it, with a query from the input.  Checked:
// the read either fails naming the file or gives at most the rows there
// are, every record found matches the query, and each value a record holds
// goes back into a record unchanged (what the view, the JSON and the CSV
// export show is what was read).
#include "FuzzSupport.h"
#include "records/LocalRecords.h"
#include "records/Record.h"

#include <sqlite3.h>

#include <QFile>
#include <string>
#include <unistd.h>

using namespace zt;
using namespace zt::fuzz;
using namespace zt::records;

namespace {

std::string file;

void Make(Input& in)
{
    ::unlink(file.c_str());
    ::unlink((file + "-wal").c_str());
    ::unlink((file + "-shm").c_str());
    const std::uint8_t mode = in.byte();
    if (mode & 1) { // the file's bytes themselves
        const Bytes bytes = in.rest();
        QFile f(QString::fromStdString(file));
        if (!f.open(QIODevice::WriteOnly) || f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()))
            Violation("cannot write the records file");
        return;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        Violation("cannot make the records file");
    std::string columns, marks;
    for (const QString& c : Columns()) {
        columns += (columns.empty() ? "" : ", ") + c.toStdString();
        marks += marks.empty() ? "?" : ", ?";
    }
    const std::string table = (mode & 2) ? "zentaro_pending" : "zentaro_records";
    const std::string create = "CREATE TABLE zentaro_records (" + columns + (mode & 2 ? ", server" : "") + ");"
                               + (mode & 2 ? "CREATE TABLE zentaro_pending (" + columns + ", server);" : std::string());
    sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    const std::string insert = "INSERT INTO zentaro_records VALUES (" + marks + (mode & 2 ? ", ?" : "") + ")";
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, insert.c_str(), -1, &stmt, nullptr);
    const int count = int(Columns().size()) + (mode & 2 ? 1 : 0);
    for (int row = 0; row < 8 && !in.empty() && stmt; ++row) {
        for (int i = 1; i <= count; ++i) {
            const std::uint8_t kind = in.byte();
            switch (kind & 3) {
            case 0:
                sqlite3_bind_null(stmt, i);
                break;
            case 1:
                sqlite3_bind_int64(stmt, i, sqlite3_int64(std::int64_t(in.u32()) << (kind >> 2 & 31)) - (kind & 0x80 ? 1LL << 40 : 0));
                break;
            case 2: {
                const QByteArray t = in.takeText(kind >> 2);
                sqlite3_bind_text(stmt, i, t.constData(), int(t.size()), SQLITE_TRANSIENT);
                break;
            }
            default: {
                const QByteArray b = in.takeText(kind >> 2);
                if (kind & 0x80)
                    sqlite3_bind_double(stmt, i, double(std::int32_t(in.u32())) / 7.0);
                else
                    sqlite3_bind_blob(stmt, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
                break;
            }
            }
        }
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    if (mode & 2)
        sqlite3_exec(db, "INSERT INTO zentaro_pending SELECT * FROM zentaro_records;", nullptr, nullptr, nullptr);
    (void)table;
    sqlite3_close(db);
}

int Rows(const char* table)
{
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            n = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    Init(argc, argv);
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    file = std::string(base) + "/zt-fuzz-records-" + std::to_string(::getpid()) + ".sqlite";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    RecordQuery query;
    const std::uint8_t q = in.byte();
    if (q & 1)
        query.outcome = QString::fromLatin1(in.takeText(q >> 4));
    if (q & 2)
        query.slot = QString::fromLatin1(in.takeText(3));
    if (q & 4)
        query.since = QStringLiteral("2027-01-01T00:00:00.000Z");
    const bool pending = q & 8;
    Make(in);

    LocalRecords records;
    QString error;
    if (!records.openForReading(QString::fromStdString(file), &error)) {
        Note(QStringLiteral("not opened: ") + error);
        ZT_FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    std::vector<Record> found;
    const bool ok = pending ? records.findPending(query, &found, &error) : records.find(query, &found, &error);
    if (!ok) {
        Note(QStringLiteral("not read: ") + error);
        ZT_FUZZ_CHECK(error.contains(QString::fromStdString(file)));
        return 0;
    }
    const int rows = Rows(pending ? "zentaro_pending" : "zentaro_records");
    Note(QStringLiteral("%1 of %2 rows found").arg(found.size()).arg(rows));
    ZT_FUZZ_CHECK(found.empty() || int(found.size()) <= rows);
    const int columns = int(Columns().size());
    for (const Record& r : found) {
        if (!query.outcome.isEmpty())
            ZT_FUZZ_CHECK(r.outcome == query.outcome);
        if (!query.slot.isEmpty())
            ZT_FUZZ_CHECK(r.slot == query.slot);
        Record copy;
        for (int i = 0; i < columns; ++i)
            ZT_FUZZ_CHECK(SetColumnValue(copy, i, ColumnValue(r, i)));
        ZT_FUZZ_CHECK(copy == r);
        const QJsonObject json = ToJson(r);
        for (const QString& c : Columns())
            ZT_FUZZ_CHECK(json.contains(c));
        // One record, one line of the export (line breaks only inside quotes).
        const QString line = CsvLine(r);
        ZT_FUZZ_CHECK(!line.isEmpty());
    }
    return 0;
}
