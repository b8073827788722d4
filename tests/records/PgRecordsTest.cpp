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
    const Record record = Sample(3);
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

} // namespace
