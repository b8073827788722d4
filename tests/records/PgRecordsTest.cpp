// Records on a real PostgreSQL server the test starts itself (PgServer.h):
// they arrive with the fields they were kept with; while the server is
// down they wait in the SQLite file and arrive once it is back, once; a
// station's role that may only insert and select is enough.
#include "PgServer.h"
#include "records/LocalRecords.h"
#include "records/RecordKeeper.h"
#include "records/RecordsChoice.h"
#include "records/ServerRecords.h"

#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

using namespace zt::records;
using namespace zt::test;

namespace {

Record Sample(int n)
{
    Record r;
    r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.started = QStringLiteral("2027-01-05T01:02:%1.123Z").arg(n % 60, 2, 10, QLatin1Char('0'));
    r.ended = QStringLiteral("2027-01-05T01:09:59.999Z");
    r.station = QStringLiteral("bench-2");
    r.version = QStringLiteral("1.0.0");
    r.frontEnd = QStringLiteral("window");
    r.slot = QStringLiteral("ttyS%1").arg(n);
    r.port = QStringLiteral("/dev/ttyS%1").arg(n);
    r.model = QStringLiteral("QX230");
    r.mac = QStringLiteral("02-5A-7E-00-00-%1").arg(n, 2, 10, QLatin1Char('0'));
    r.transport = QStringLiteral("serial");
    r.job = QStringLiteral("backup");
    r.backup = QStringLiteral("/srv/backups/box 'one'.bin");
    r.backupCrc32 = QStringLiteral("DEADBEEF");
    r.outcome = QStringLiteral("failed");
    r.status = 1;
    r.reason = QStringLiteral("'); DROP TABLE zentaro_records; --");
    r.dryRun = n % 2 == 0;
    return r;
}

class PgRecords : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new PgServer;
        if (!server_->start(&skip_)) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        if (!server_)
            GTEST_SKIP() << skip_.toStdString();
        if (!server_->running())
            ASSERT_TRUE(server_->resume());
        QString rows;
        server_->sql(QStringLiteral("DROP TABLE IF EXISTS zentaro_records"), &rows);
    }

    RecordsChoice choice(const QString& conninfo) const
    {
        RecordsChoice c;
        c.target = Target::Server;
        c.conninfo = conninfo;
        c.localFile = local_.filePath(QStringLiteral("zentaro/records.sqlite"));
        return c;
    }
    std::vector<Record> onServer()
    {
        ServerRecords server;
        QString error;
        std::vector<Record> found;
        EXPECT_TRUE(server.open(server_->conninfo(), &error) && server.find({}, &found, &error)) << error.toStdString();
        return found;
    }

    static PgServer* server_;
    static QString skip_;
    QTemporaryDir local_;
};

PgServer* PgRecords::server_ = nullptr;
QString PgRecords::skip_;

TEST_F(PgRecords, ArriveWithTheFieldsTheyWereKeptWith)
{
    RecordKeeper keeper(choice(server_->conninfo()));
    std::vector<Record> kept{Sample(1), Sample(2)};
    kept[1].imageSize = 8126464;
    kept[1].image = QStringLiteral("/images/qx230.img");
    kept[1].imageCrc32 = QStringLiteral("0A1B2C3D");
    kept[1].job = QStringLiteral("flash-changed");
    kept[1].blocksDiffered = 3;
    kept[1].blocksTotal = 62;
    kept[1].bytesSent = 3 * 131072 + 8126464;
    kept[1].fellBack = true;
    for (const Record& r : kept)
        ASSERT_TRUE(keeper.keep(r).kept);
    const DeliveryResult sent = keeper.waitForDelivery();
    EXPECT_TRUE(sent.reached) << sent.error.toStdString();
    EXPECT_EQ(sent.waiting, 0);

    const std::vector<Record> found = onServer();
    ASSERT_EQ(found.size(), kept.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_TRUE(found[i] == kept[i]) << i << ": " << CsvLine(found[i]).toStdString() << "\n   " << CsvLine(kept[i]).toStdString();
    // The keeper's own look-up reads the server.
    std::vector<Record> listed;
    QString error;
    ASSERT_TRUE(keeper.find({QString(), QString(), QStringLiteral("ttyS2"), QString(), QString()}, &listed, &error))
        << error.toStdString();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0] == kept[1]);
    // Nothing waits in the file.
    LocalRecords file;
    ASSERT_TRUE(file.open(choice(server_->conninfo()).localFile, &error)) << error.toStdString();
    EXPECT_EQ(file.pendingCount(ServerKey(server_->conninfo())), 0);
}

TEST_F(PgRecords, WaitWhileTheServerIsDownAndArriveOnceWhenItIsBack)
{
    // A password in the connection string: never in what is shown.
    const QString conninfo = server_->conninfo() + QStringLiteral(" password=s3cret");
    // A flash of changed blocks: its figures wait with it.
    Record record = Sample(3);
    record.job = QStringLiteral("flash-changed");
    record.blocksDiffered = 1;
    record.blocksTotal = 41;
    record.bytesSent = 131072;
    record.fellBack = false;
    {
        ASSERT_TRUE(server_->stop());
        RecordKeeper keeper(choice(conninfo));
        const KeepResult kept = keeper.keep(record);
        EXPECT_TRUE(kept.kept) << kept.error.toStdString();
        const DeliveryResult sent = keeper.waitForDelivery();
        EXPECT_FALSE(sent.reached);
        EXPECT_EQ(sent.sent, 0);
        EXPECT_EQ(sent.waiting, 1);
        EXPECT_FALSE(sent.error.isEmpty());
        EXPECT_FALSE(sent.error.contains(QLatin1String("s3cret"))) << sent.error.toStdString();
        EXPECT_FALSE(keeper.where().contains(QLatin1String("s3cret")));
        QString error;
        std::vector<Record> found;
        EXPECT_FALSE(keeper.find({}, &found, &error));
        EXPECT_FALSE(error.contains(QLatin1String("s3cret"))) << error.toStdString();
        // The quick look before a flash sees the record waiting here.
        RecordQuery backup;
        backup.backup = record.backup;
        const std::vector<Record> glanced = keeper.glance(backup);
        ASSERT_EQ(glanced.size(), 1u);
        EXPECT_TRUE(glanced[0] == record);
    }
    ASSERT_TRUE(server_->resume());
    // The next start sends it; a second look sends nothing more.
    for (int start = 0; start < 2; ++start) {
        RecordKeeper keeper(choice(conninfo));
        keeper.deliverInBackground();
        const DeliveryResult sent = keeper.waitForDelivery();
        EXPECT_TRUE(sent.reached) << sent.error.toStdString();
        EXPECT_EQ(sent.sent, start == 0 ? 1 : 0);
        EXPECT_EQ(sent.waiting, 0);
    }
    const std::vector<Record> found = onServer();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0] == record);
    // Now the server's, and once.
    EXPECT_EQ(RecordKeeper(choice(conninfo)).glance({}).size(), 1u);

    // Sent again (the answer to the first sending was lost): still one.
    ServerRecords again;
    QString error;
    ASSERT_TRUE(again.open(server_->conninfo(), &error)) << error.toStdString();
    ASSERT_TRUE(again.insert({record, record}, &error)) << error.toStdString();
    EXPECT_EQ(onServer().size(), 1u);
}

TEST_F(PgRecords, AStationRoleThatMayOnlyInsertAndSelectIsEnough)
{
    QString rows;
    // The table as an administrator makes it: the first keeper of the owner.
    {
        RecordKeeper owner(choice(server_->conninfo()));
        ASSERT_TRUE(owner.keep(Sample(4)).kept);
        ASSERT_TRUE(owner.waitForDelivery().reached);
    }
    ASSERT_TRUE(server_->sql(QStringLiteral("DROP ROLE IF EXISTS station; CREATE ROLE station LOGIN; "
                                            "GRANT INSERT, SELECT ON zentaro_records TO station"),
                             &rows))
        << rows.toStdString();
    RecordKeeper station(choice(server_->conninfo(QStringLiteral("station"))));
    ASSERT_TRUE(station.keep(Sample(5)).kept);
    const DeliveryResult sent = station.waitForDelivery();
    EXPECT_TRUE(sent.reached) << sent.error.toStdString();
    std::vector<Record> found;
    QString error;
    ASSERT_TRUE(station.find({}, &found, &error)) << error.toStdString();
    EXPECT_EQ(found.size(), 2u);

    // Without the table the station's role cannot make it, and says so.
    ASSERT_TRUE(server_->sql(QStringLiteral("DROP TABLE zentaro_records"), &rows)) << rows.toStdString();
    ServerRecords none;
    EXPECT_FALSE(none.open(server_->conninfo(QStringLiteral("station")), &error));
    EXPECT_TRUE(error.contains(QLatin1String("cannot make the table zentaro_records"))) << error.toStdString();
}

// The table of an older version, with one record: the owner's station
// adds the columns it lacks and the record stays; a station's role that
// may only insert and select still sends its records to such a table,
// without the figures it has no column for.
TEST_F(PgRecords, AnOlderTableKeepsItsRecordsAndGainsTheNewColumns)
{
    QString rows;
    const QString oldId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(server_->sql(
        QStringLiteral(
            "CREATE TABLE zentaro_records (id uuid PRIMARY KEY, started timestamptz NOT NULL, ended timestamptz NOT NULL,"
            " station text NOT NULL, version text NOT NULL, front_end text NOT NULL, slot text NOT NULL,"
            " port text NOT NULL, model text NOT NULL, mac text NOT NULL, box_ip text NOT NULL,"
            " transport text NOT NULL, job text NOT NULL, image text NOT NULL, image_size bigint,"
            " image_crc32 text NOT NULL, backup text NOT NULL, backup_crc32 text NOT NULL, outcome text NOT NULL,"
            " status integer NOT NULL, reason text NOT NULL, dry_run boolean NOT NULL);"
            " INSERT INTO zentaro_records VALUES ('%1', '2027-01-04T10:00:00.250Z', '2027-01-04T10:05:00Z', 'bench-0',"
            " '0.9.0', 'cli', 'ttyS0', '/dev/ttyS0', 'QX110', '02-5A-7E-00-00-09', '', 'serial', 'flash',"
            " '/images/old.img', 4096, '00C0FFEE', '', '', 'succeeded', 0, '', false);"
            " DROP ROLE IF EXISTS station; CREATE ROLE station LOGIN;"
            " GRANT INSERT, SELECT ON zentaro_records TO station")
            .arg(oldId),
        &rows))
        << rows.toStdString();
    Record changed = Sample(6);
    changed.job = QStringLiteral("flash-changed");
    changed.blocksDiffered = 2;
    changed.blocksTotal = 62;
    changed.bytesSent = 262144;
    changed.fellBack = false;

    // The station's role cannot add the columns: its record arrives
    // without the figures.
    {
        Record fromStation = changed;
        fromStation.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        RecordKeeper station(choice(server_->conninfo(QStringLiteral("station"))));
        ASSERT_TRUE(station.keep(fromStation).kept);
        const DeliveryResult sent = station.waitForDelivery();
        EXPECT_TRUE(sent.reached) << sent.error.toStdString();
        EXPECT_EQ(sent.waiting, 0);
    }
    // The owner's station adds them; its record arrives whole.
    {
        RecordKeeper owner(choice(server_->conninfo()));
        ASSERT_TRUE(owner.keep(changed).kept);
        const DeliveryResult sent = owner.waitForDelivery();
        EXPECT_TRUE(sent.reached) << sent.error.toStdString();
    }
    ASSERT_TRUE(server_->sql(QStringLiteral("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute"
                                            " WHERE attrelid = 'zentaro_records'::regclass AND attnum > 0"),
                             &rows))
        << rows.toStdString();
    EXPECT_TRUE(rows.trimmed().endsWith(QLatin1String(",dry_run,blocks_differed,blocks_total,bytes_sent,fell_back")))
        << rows.toStdString();

    const std::vector<Record> found = onServer();
    ASSERT_EQ(found.size(), 3u);
    // The older record, as it was.
    EXPECT_EQ(found[0].id, oldId);
    EXPECT_EQ(found[0].started, QStringLiteral("2027-01-04T10:00:00.250Z"));
    EXPECT_EQ(found[0].image, QStringLiteral("/images/old.img"));
    EXPECT_EQ(found[0].imageSize, std::optional<qint64>(4096));
    EXPECT_EQ(found[0].imageCrc32, QStringLiteral("00C0FFEE"));
    EXPECT_EQ(found[0].outcome, QStringLiteral("succeeded"));
    EXPECT_FALSE(found[0].blocksDiffered || found[0].blocksTotal || found[0].bytesSent || found[0].fellBack);
    // Found by their times: the station's and the owner's record (same
    // start, ordered by id).
    int withFigures = 0, without = 0;
    for (std::size_t i = 1; i < found.size(); ++i) {
        if (found[i].id == changed.id) {
            ++withFigures;
            EXPECT_TRUE(found[i] == changed) << CsvLine(found[i]).toStdString();
        } else {
            ++without;
            EXPECT_EQ(found[i].job, QStringLiteral("flash-changed"));
            EXPECT_FALSE(found[i].blocksDiffered || found[i].blocksTotal || found[i].bytesSent || found[i].fellBack);
        }
    }
    EXPECT_EQ(withFigures, 1);
    EXPECT_EQ(without, 1);

    // Now that the table has them, the station's records carry them too.
    Record later = changed;
    later.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    later.started = QStringLiteral("2027-01-05T02:00:00.000Z");
    later.fellBack = true;
    {
        RecordKeeper station(choice(server_->conninfo(QStringLiteral("station"))));
        ASSERT_TRUE(station.keep(later).kept);
        EXPECT_TRUE(station.waitForDelivery().reached);
    }
    const std::vector<Record> after = onServer();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_TRUE(after.back() == later) << CsvLine(after.back()).toStdString();
}

} // namespace
