// The records file an older version made, opened by this one.
#include "records/LocalRecords.h"
#include "records/Record.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

using namespace zt::records;

namespace {

// A file of an older version: its tables lack the columns added since.
// Read as it is, its records come back with those empty; opened for
// writing, its tables gain them and keep every row.
TEST(OlderRecordsFile, KeepsItsRecordsAndGainsTheNewColumns)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("data/zentaro/records.sqlite"));
    const QString folder = dir.filePath(QStringLiteral("data/zentaro"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath(QStringLiteral("data"))).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    const char* const columns =
        "id TEXT PRIMARY KEY NOT NULL, started TEXT NOT NULL, ended TEXT NOT NULL, station TEXT NOT NULL,"
        " version TEXT NOT NULL, front_end TEXT NOT NULL, slot TEXT NOT NULL, port TEXT NOT NULL, model TEXT NOT NULL,"
        " mac TEXT NOT NULL, box_ip TEXT NOT NULL, transport TEXT NOT NULL, job TEXT NOT NULL, image TEXT NOT NULL,"
        " image_size INTEGER, image_crc32 TEXT NOT NULL, backup TEXT NOT NULL, backup_crc32 TEXT NOT NULL,"
        " outcome TEXT NOT NULL, status INTEGER NOT NULL, reason TEXT NOT NULL, dry_run INTEGER NOT NULL";
    const char* const values =
        " VALUES ('%1', '2027-01-04T10:00:00.250Z', '2027-01-04T10:05:00.000Z', 'bench-0', '0.9.0', 'cli', 'ttyS0',"
        " '/dev/ttyS0', 'QX110', '02-5A-7E-00-00-09', '', 'serial', 'flash', '/images/old.img', 4096, '00C0FFEE',"
        " '', '', 'succeeded', 0, '', 0%2)";
    const QString keptId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString waitingId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
        const QByteArray make = QStringLiteral("PRAGMA journal_mode=WAL; CREATE TABLE zentaro_records (%1);"
                                               " CREATE TABLE zentaro_pending (%1, server TEXT NOT NULL);"
                                               " INSERT INTO zentaro_records%2; INSERT INTO zentaro_pending%3;")
                                    .arg(QLatin1String(columns),
                                         QLatin1String(values).arg(keptId, QString()),
                                         QLatin1String(values).arg(waitingId, QStringLiteral(", 'host=db1'")))
                                    .toUtf8();
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, make.constData(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);

    Record old;
    old.id = keptId;
    old.started = QStringLiteral("2027-01-04T10:00:00.250Z");
    old.ended = QStringLiteral("2027-01-04T10:05:00.000Z");
    old.station = QStringLiteral("bench-0");
    old.version = QStringLiteral("0.9.0");
    old.frontEnd = QStringLiteral("cli");
    old.slot = QStringLiteral("ttyS0");
    old.port = QStringLiteral("/dev/ttyS0");
    old.model = QStringLiteral("QX110");
    old.mac = QStringLiteral("02-5A-7E-00-00-09");
    old.transport = QStringLiteral("serial");
    old.job = QStringLiteral("flash");
    old.image = QStringLiteral("/images/old.img");
    old.imageSize = 4096;
    old.imageCrc32 = QStringLiteral("00C0FFEE");
    old.outcome = QStringLiteral("succeeded");
    Record oldWaiting = old;
    oldWaiting.id = waitingId;

    QString error;
    std::vector<Record> found;
    {
        // Reading changes nothing and finds the record.
        LocalRecords reader;
        ASSERT_TRUE(reader.openForReading(file, &error)) << error.toStdString();
        ASSERT_TRUE(reader.find({}, &found, &error)) << error.toStdString();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(found[0] == old) << CsvLine(found[0]).toStdString();
        ASSERT_TRUE(reader.findPending({}, &found, &error)) << error.toStdString();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(found[0] == oldWaiting) << CsvLine(found[0]).toStdString();
    }

    Record changed = old;
    changed.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    changed.started = QStringLiteral("2027-01-05T01:02:07.123Z");
    changed.ended = QStringLiteral("2027-01-05T01:03:00.000Z");
    changed.version = QStringLiteral("1.0.0");
    changed.image = QStringLiteral("/images/new.img");
    changed.imageCrc32 = QStringLiteral("0123ABCD");
    changed.job = QStringLiteral("flash-changed");
    changed.blocksDiffered = 3;
    changed.blocksTotal = 62;
    changed.bytesSent = 393216;
    changed.fellBack = true;
    Record changedWaiting = changed;
    changedWaiting.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    changedWaiting.fellBack = false;
    // Twice: the second opening finds the columns there.
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        LocalRecords db;
        ASSERT_TRUE(db.open(file, &error)) << error.toStdString();
        if (opening == 0) {
            ASSERT_TRUE(db.insert(changed, &error)) << error.toStdString();
            ASSERT_TRUE(db.insertPending(changedWaiting, QStringLiteral("host=db1"), &error)) << error.toStdString();
        }
        ASSERT_TRUE(db.find({}, &found, &error)) << error.toStdString();
        ASSERT_EQ(found.size(), 2u);
        EXPECT_TRUE(found[0] == old) << CsvLine(found[0]).toStdString();
        EXPECT_TRUE(found[1] == changed) << CsvLine(found[1]).toStdString();
        ASSERT_TRUE(db.pending(QStringLiteral("host=db1"), 10, &found, &error)) << error.toStdString();
        ASSERT_EQ(found.size(), 2u);
        EXPECT_TRUE(found[0] == oldWaiting) << CsvLine(found[0]).toStdString();
        EXPECT_TRUE(found[1] == changedWaiting) << CsvLine(found[1]).toStdString();
    }
}

} // namespace
