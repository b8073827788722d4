// The records zentaro-cli keeps, end to end against the simulated box: a
// flash, a backup and a failed flash each leave one record with the image's
// CRC-32, the box's MAC, the outcome and the reason; `records` lists them
// as JSON lines and as CSV; two runs at once lose nothing; with a
// PostgreSQL server that is down the flash still succeeds and its record
// arrives once the server is back, once.
#include "CliHarness.h"
#include "HostileCsv.h"
#include "PgServer.h"
#include "records/LocalRecords.h"
#include "records/Record.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QUuid>
#include <map>

using namespace zt;
using namespace zt::test;

namespace {

constexpr int FirmwareArea = 0x7C0000; // QX110

// The standard CRC-32, bit by bit: what the records must name files by.
QString Crc32Of(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return QStringLiteral("%1").arg(~crc, 8, 16, QLatin1Char('0')).toUpper();
}

// A data folder of the test's own for every run of it.
struct Records {
    QTemporaryDir data;
    QStringList env() const { return {QStringLiteral("XDG_DATA_HOME=") + data.path()}; }

    int run(CliProcess& cli, const QStringList& args, int timeoutMs = 90000)
    {
        cli.env = env();
        return cli.run(args, timeoutMs);
    }
    // A further run on a box that ran one already: the box's loader stays
    // after a run, so once the port is open the box is switched off and
    // on, as a user does.
    int runAgain(CliProcess& cli, CliBox& box, const QStringList& args)
    {
        const int opened = box.sim().eventCount(QStringLiteral("port-opened"));
        cli.env = env();
        cli.start(args);
        EXPECT_TRUE(box.sim().waitForEventCount(QStringLiteral("port-opened"), opened + 1, 10000));
        box.sim().powerCycle();
        return cli.wait() ? cli.status() : -1;
    }
    // `records --json` with more options: one object per record.
    std::vector<QJsonObject> list(const QStringList& more = {})
    {
        CliProcess cli;
        EXPECT_EQ(run(cli, more + QStringList{QStringLiteral("--json"), QStringLiteral("records")}), 0) << cli.describe();
        return cli.jsonLines();
    }
};

class CliRecords : public testing::TestWithParam<bool> {};

TEST_P(CliRecords, AFlashABackupAndAFailedFlashLeaveARecordEach)
{
    const bool network = GetParam();
    ZT_CLI_BOX(box, "QX110", network, {QStringLiteral("--mac"), QStringLiteral("02:5a:7e:12:34:56")});
    Records records;
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(300000, 5);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    const QString backup = dir.filePath(QStringLiteral("box.bin"));

    CliProcess flash, save;
    ASSERT_EQ(records.run(flash, box.linkArgs() + QStringList{QStringLiteral("--final-erase"), QStringLiteral("no"),
                                                              QStringLiteral("flash"), path}),
              0)
        << flash.describe();
    ASSERT_EQ(records.runAgain(save, box, box.linkArgs() + QStringList{QStringLiteral("backup"), backup}), 0) << save.describe();

    // The same image onto a box whose flash check goes wrong.
    CliBox failing(Box("QX110", false, {QStringLiteral("--wrong-flash-crc")}));
    QString skip;
    ASSERT_TRUE(failing.setUp(&skip));
    CliProcess failed;
    ASSERT_EQ(records.run(failed, failing.linkArgs() + QStringList{QStringLiteral("--final-erase"), QStringLiteral("no"),
                                                                   QStringLiteral("flash"), path}),
              1)
        << failed.describe();

    const std::vector<QJsonObject> list = records.list();
    ASSERT_EQ(list.size(), 3u);
    const QString transport = network ? QStringLiteral("udp") : QStringLiteral("serial");
    const QString boxIp = network ? box.pair()->options().boxIp : QString();
    const struct {
        const char* name;
        QJsonObject record;
        QString port, job, outcome;
        int status;
        QString image, imageCrc, backup, backupCrc, mac, transport, boxIp;
    } expected[] = {
        {"flash", list[0], box.sim().ptyPath(), "flash", "succeeded", 0, QFileInfo(path).absoluteFilePath(), Crc32Of(image),
         "", "", "02-5A-7E-12-34-56", transport, boxIp},
        {"backup", list[1], box.sim().ptyPath(), "backup", "succeeded", 0, "", "", backup, Crc32Of(ReadAll(backup)),
         "02-5A-7E-12-34-56", transport, boxIp},
        {"failed flash", list[2], failing.sim().ptyPath(), "flash", "failed", 1, QFileInfo(path).absoluteFilePath(),
         Crc32Of(image), "", "", "02-5A-7E-00-00-01", "serial", ""},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const QJsonObject& r = e.record;
        EXPECT_EQ(r.value("job").toString(), e.job);
        EXPECT_EQ(r.value("outcome").toString(), e.outcome);
        EXPECT_EQ(r.value("status").toInt(-1), e.status);
        EXPECT_EQ(r.value("port").toString(), e.port);
        EXPECT_EQ(r.value("slot").toString(), QFileInfo(e.port).fileName());
        EXPECT_EQ(r.value("model").toString(), QStringLiteral("QX110"));
        EXPECT_EQ(r.value("mac").toString(), e.mac);
        EXPECT_EQ(r.value("transport").toString(), e.transport);
        EXPECT_EQ(r.value("box_ip").toString(), e.boxIp);
        EXPECT_EQ(r.value("front_end").toString(), QStringLiteral("cli"));
        EXPECT_EQ(r.value("image").toString(), e.image);
        EXPECT_EQ(r.value("image_crc32").toString(), e.imageCrc);
        EXPECT_EQ(r.value("backup").toString(), e.backup);
        EXPECT_EQ(r.value("backup_crc32").toString(), e.backupCrc);
        EXPECT_FALSE(r.value("dry_run").toBool(true));
        EXPECT_FALSE(r.value("station").toString().isEmpty());
        EXPECT_EQ(QUuid::fromString(r.value("id").toString()).isNull(), false);
        EXPECT_LE(r.value("started").toString(), r.value("ended").toString());
        EXPECT_TRUE(r.value("started").toString().endsWith(u'Z'));
    }
    EXPECT_EQ(list[0].value("image_size").toInteger(), image.size());
    EXPECT_EQ(ReadAll(backup).size(), FirmwareArea);
    EXPECT_TRUE(list[1].value("image_size").isNull());
    EXPECT_EQ(list[2].value("image_size").toInteger(), image.size());
    EXPECT_TRUE(list[0].value("reason").toString().isEmpty());
    const QString reason = list[2].value("reason").toString();
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(reason.contains(u'\n'));
    EXPECT_TRUE(failed.err().contains(reason.left(20))) << reason.toStdString() << "\n" << failed.describe();

    // The filters, and the CSV form of the same records.
    EXPECT_EQ(records.list({QStringLiteral("--outcome"), QStringLiteral("failed")}).size(), 1u);
    EXPECT_EQ(records.list({QStringLiteral("--mac"), QStringLiteral("02:5A:7E:12:34:56")}).size(), 2u);
    // Both simulators' ports are named "tty", in folders of their own.
    EXPECT_EQ(records.list({QStringLiteral("--slot"), QFileInfo(failing.sim().ptyPath()).fileName()}).size(), 3u);
    EXPECT_EQ(records.list({QStringLiteral("--slot"), QStringLiteral("ttyUSB9")}).size(), 0u);
    EXPECT_EQ(records.list({QStringLiteral("--since"), QStringLiteral("2999-01-01")}).size(), 0u);
    CliProcess csv;
    ASSERT_EQ(records.run(csv, {QStringLiteral("--csv"), QStringLiteral("records")}), 0) << csv.describe();
    const QStringList lines = csv.outLines();
    ASSERT_EQ(lines.size(), 4) << csv.describe();
    EXPECT_TRUE(lines[0].startsWith(QLatin1String("id,started,ended,station,version,front_end,slot,port,model,mac,box_ip,"
                                                  "transport,job,image,image_size,image_crc32,backup,backup_crc32,"
                                                  "outcome,status,reason,dry_run")));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(lines[i + 1].startsWith(list[std::size_t(i)].value("id").toString() + u',')) << lines[i + 1].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Links, CliRecords, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Udp" : "Serial"; });

// `records --csv`: a reason or an image path that a spreadsheet would run
// as a formula comes out as text (a leading apostrophe inside the quotes),
// every other value as it is, and the whole is RFC 4180.
TEST(CliRecordsCsv, CellsASpreadsheetWouldRunComeOutAsText)
{
    Records records;
    const std::vector<HostileCase> cases = HostileCases();
    QString error;
    ASSERT_TRUE(KeepHostileRecords(records.data.filePath(QStringLiteral("zentaro/records.sqlite")), cases, &error))
        << error.toStdString();
    CliProcess csv;
    ASSERT_EQ(records.run(csv, {QStringLiteral("--csv"), QStringLiteral("records")}), 0) << csv.describe();
    ExpectHostileTable(csv.out(), cases);
}

// A dry run of each job that has one is recorded as a dry run: outcome
// dry-run, dry_run true, status 0, the job's name; a flash's with the
// image it checked, an erase's with none.
TEST(CliRecordsDryRun, EachDryRunIsRecordedAsOne)
{
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(120000, 3));
    const struct {
        const char* job;
        QStringList args;
        QString image;
    } cases[] = {
        {"flash", {QStringLiteral("flash"), path}, QFileInfo(path).absoluteFilePath()},
        {"erase", {QStringLiteral("erase")}, QString()},
    };
    for (const auto& c : cases) {
        ZT_CLI_BOX(box, "QX110");
        Records records;
        CliProcess cli;
        ASSERT_EQ(records.run(cli, box.linkArgs() + QStringList{QStringLiteral("--yes"), QStringLiteral("--dry-run")} + c.args), 0)
            << c.job << ": " << cli.describe();
        const std::vector<QJsonObject> list = records.list();
        ASSERT_EQ(list.size(), 1u) << c.job;
        const QJsonObject& r = list.front();
        EXPECT_EQ(r.value("job").toString(), QString::fromLatin1(c.job));
        EXPECT_EQ(r.value("outcome").toString(), QStringLiteral("dry-run")) << c.job;
        EXPECT_TRUE(r.value("dry_run").toBool()) << c.job;
        EXPECT_EQ(r.value("status").toInt(-1), 0) << c.job;
        EXPECT_EQ(r.value("model").toString(), QStringLiteral("QX110")) << c.job;
        EXPECT_EQ(r.value("image").toString(), c.image) << c.job;
        EXPECT_TRUE(r.value("reason").toString().isEmpty()) << c.job;
    }
}

// An HTTP flash (the second stage of a QX230) over TCP or the serial line:
// the image is named by its standard CRC-32 (the job's own checksum is
// another); over TCP the box's MAC comes from the ARP table.
class CliRecordsHttp : public testing::TestWithParam<bool> {};

TEST_P(CliRecordsHttp, AnHttpFlashNamesItsImageAndTransport)
{
    const bool network = GetParam();
    ZT_CLI_BOX(box, "QX230", network, {QStringLiteral("--http-flash-ms"), QStringLiteral("60")});
    Records records;
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(200000, 8);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.nfi")), image);
    CliProcess flash;
    ASSERT_EQ(records.run(flash, box.linkArgs() + QStringList{QStringLiteral("--yes"), QStringLiteral("flash"), path}), 0)
        << flash.describe();
    const std::vector<QJsonObject> list = records.list();
    ASSERT_EQ(list.size(), 1u);
    const QJsonObject& r = list[0];
    EXPECT_EQ(r.value("job").toString(), QStringLiteral("flash"));
    EXPECT_EQ(r.value("model").toString(), QStringLiteral("QX230"));
    EXPECT_EQ(r.value("outcome").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(r.value("image_crc32").toString(), Crc32Of(image));
    EXPECT_EQ(r.value("image_size").toInteger(), image.size());
    EXPECT_EQ(r.value("transport").toString(), network ? QStringLiteral("tcp") : QStringLiteral("serial"));
    EXPECT_EQ(r.value("mac").toString(),
              network ? records::NormalMac(box.pair()->options().boxMac) : QString());
    EXPECT_EQ(r.value("box_ip").toString(), network ? box.pair()->options().boxIp : QString());
}

INSTANTIATE_TEST_SUITE_P(Links, CliRecordsHttp, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Serial"; });

// Two runs at once on two boxes, each writing its record while the other
// does: both are there.  And records off, and a run that never reached a
// box, leave none.
TEST(CliRecordsTogether, TwoRunsAtOnceLoseNothing)
{
    Records records;
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(200000, 2));
    std::vector<std::unique_ptr<CliBox>> boxes;
    std::vector<std::unique_ptr<CliProcess>> runs;
    for (int i = 0; i < 2; ++i) {
        boxes.push_back(std::make_unique<CliBox>(Box("QX110")));
        QString skip;
        ASSERT_TRUE(boxes.back()->setUp(&skip));
    }
    for (int i = 0; i < 2; ++i) {
        runs.push_back(std::make_unique<CliProcess>());
        runs.back()->env = records.env();
        runs.back()->start(boxes[std::size_t(i)]->linkArgs() + QStringList{QStringLiteral("--dry-run"), QStringLiteral("flash"), path});
    }
    for (auto& run : runs) {
        ASSERT_TRUE(run->wait());
        EXPECT_EQ(run->status(), 0) << run->describe();
    }
    const std::vector<QJsonObject> list = records.list();
    ASSERT_EQ(list.size(), 2u);
    QStringList ports;
    for (const QJsonObject& r : list) {
        EXPECT_EQ(r.value("outcome").toString(), QStringLiteral("dry-run"));
        EXPECT_TRUE(r.value("dry_run").toBool());
        EXPECT_EQ(r.value("image").toString(), QFileInfo(path).absoluteFilePath());
        EXPECT_EQ(r.value("image_crc32").toString(), Crc32Of(ReadAll(path)));
        ports << r.value("port").toString();
    }
    ports.sort();
    QStringList wanted{boxes[0]->sim().ptyPath(), boxes[1]->sim().ptyPath()};
    wanted.sort();
    EXPECT_EQ(ports, wanted);

    // --records none: no record; a port that cannot be opened: no box reached.
    CliProcess off, nowhere;
    EXPECT_EQ(records.runAgain(off, *boxes[0],
                               boxes[0]->linkArgs() + QStringList{QStringLiteral("--records"), QStringLiteral("none"),
                                                                  QStringLiteral("--dry-run"), QStringLiteral("flash"), path}),
              0)
        << off.describe();
    EXPECT_EQ(records.run(nowhere, {QStringLiteral("--port"), dir.filePath(QStringLiteral("no-such-port")),
                                    QStringLiteral("--no-net"), QStringLiteral("--dry-run"), QStringLiteral("flash"), path}),
              3)
        << nowhere.describe();
    EXPECT_EQ(records.list().size(), 2u);
}

// Several boxes in one run: each box's thread leaves its own record.
TEST(CliRecordsTogether, SeveralBoxesInOneRunLeaveARecordEach)
{
    ZT_CLI_BOX(good, "QX110", false, {QStringLiteral("--mac"), QStringLiteral("02:5a:7e:00:00:0a")});
    ZT_CLI_BOX(bad, "QX110", false, {QStringLiteral("--mac"), QStringLiteral("02:5a:7e:00:00:0b"), QStringLiteral("--wrong-flash-crc")});
    Records records;
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(150000, 9));
    CliProcess cli;
    EXPECT_EQ(records.run(cli, {QStringLiteral("--port"), good.sim().ptyPath(), QStringLiteral("--port"), bad.sim().ptyPath(),
                                QStringLiteral("--no-net"), QStringLiteral("--yes"), QStringLiteral("--final-erase"),
                                QStringLiteral("no"), QStringLiteral("flash"), path}),
              1)
        << cli.describe();
    std::map<QString, QJsonObject> byPort;
    for (const QJsonObject& r : records.list())
        byPort[r.value("port").toString()] = r;
    ASSERT_EQ(byPort.size(), 2u);
    const QJsonObject& g = byPort[good.sim().ptyPath()];
    const QJsonObject& b = byPort[bad.sim().ptyPath()];
    EXPECT_EQ(g.value("outcome").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(g.value("mac").toString(), QStringLiteral("02-5A-7E-00-00-0A"));
    EXPECT_EQ(b.value("outcome").toString(), QStringLiteral("failed"));
    EXPECT_EQ(b.value("status").toInt(), 1);
    EXPECT_EQ(b.value("mac").toString(), QStringLiteral("02-5A-7E-00-00-0B"));
    EXPECT_FALSE(b.value("reason").toString().isEmpty());
    EXPECT_EQ(g.value("image_crc32").toString(), Crc32Of(ReadAll(path)));
    EXPECT_NE(g.value("id").toString(), b.value("id").toString());
}

// Runs that reached a box but ran no job: a box that never becomes ready
// and a model that does not offer the command leave their records too.
TEST(CliRecordsTogether, RunsWithoutAJobAreRecordedWithTheirOutcome)
{
    Records records;
    QTemporaryDir dir;
    const struct {
        const char* name;
        const char* model;
        QStringList simArgs;
        int powerDelayMs;
        QStringList args;
        int status;
        const char* outcome;
        const char* reason;
        const char* recordedModel;
    } cases[] = {
        {"never ready", "QX110", {}, 600000, {QStringLiteral("--timeout"), QStringLiteral("1"), QStringLiteral("ping")}, 3,
         "not-ready", "no box became ready within 1 s", ""},
        {"not offered", "QX230", {}, 100, {QStringLiteral("backup"), dir.filePath(QStringLiteral("b.bin"))}, 4, "refused",
         "the QX230 does not offer backup", "QX230"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliBox box(Box(c.model, false, c.simArgs, c.powerDelayMs));
        QString skip;
        ASSERT_TRUE(box.setUp(&skip));
        CliProcess cli;
        EXPECT_EQ(records.run(cli, box.linkArgs() + c.args), c.status) << cli.describe();
        const std::vector<QJsonObject> list = records.list({QStringLiteral("--outcome"), QString::fromLatin1(c.outcome)});
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].value("status").toInt(), c.status);
        EXPECT_EQ(list[0].value("reason").toString(), QString::fromLatin1(c.reason));
        EXPECT_EQ(list[0].value("model").toString(), QString::fromLatin1(c.recordedModel));
        EXPECT_EQ(list[0].value("port").toString(), box.sim().ptyPath());
        EXPECT_EQ(list[0].value("job").toString(), c.args.value(c.args.size() - (c.status == 4 ? 2 : 1)));
    }
}

// A records file that cannot be written never fails the job: the result
// stands and the reason is said once.
TEST(CliRecordsTogether, AFileThatCannotBeWrittenDoesNotFailTheJob)
{
    ZT_CLI_BOX(box, "QX110");
    QTemporaryDir dir;
    // The data folder is a file: nothing can be made below it.
    const QString data = WriteFile(dir.filePath(QStringLiteral("data")), "x");
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(100000, 4));
    CliProcess cli;
    cli.env = {QStringLiteral("XDG_DATA_HOME=") + data};
    ASSERT_EQ(cli.run(box.linkArgs() + QStringList{QStringLiteral("--dry-run"), QStringLiteral("flash"), path}), 0)
        << cli.describe();
    EXPECT_EQ(cli.err().count(QStringLiteral("the record of this job was not kept")), 1) << cli.describe();
    EXPECT_TRUE(cli.err().contains(data)) << cli.describe();
}

// The shared server is down: the flash succeeds, its record waits in the
// file; the next start (here `records`) sends it once the server answers,
// and it is there once.
TEST(CliRecordsShared, AFlashWhileTheServerIsDownArrivesOnceItIsBack)
{
    PgServer server;
    QString why;
    if (!server.start(&why))
        GTEST_SKIP() << why.toStdString();
    ZT_CLI_BOX(box, "QX110");
    Records records;
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(250000, 6);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    const QString conninfo = server.conninfo() + QStringLiteral(" password=s3cret");
    const QStringList shared{QStringLiteral("--records"), conninfo};

    ASSERT_TRUE(server.stop());
    CliProcess flash;
    ASSERT_EQ(records.run(flash, box.linkArgs() + shared + QStringList{QStringLiteral("--final-erase"), QStringLiteral("no"),
                                                                       QStringLiteral("flash"), path}),
              0)
        << flash.describe();
    EXPECT_TRUE(flash.err().contains(QLatin1String("1 record(s) wait in"))) << flash.describe();
    EXPECT_FALSE(flash.err().contains(QLatin1String("s3cret"))) << flash.describe();
    CliProcess refused;
    EXPECT_EQ(records.run(refused, shared + QStringList{QStringLiteral("records")}), 3) << refused.describe();
    EXPECT_FALSE(refused.err().contains(QLatin1String("s3cret"))) << refused.describe();

    ASSERT_TRUE(server.resume());
    for (int look = 0; look < 2; ++look) {
        SCOPED_TRACE(look);
        const std::vector<QJsonObject> list = records.list(shared);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].value("job").toString(), QStringLiteral("flash"));
        EXPECT_EQ(list[0].value("outcome").toString(), QStringLiteral("succeeded"));
        EXPECT_EQ(list[0].value("image_crc32").toString(), Crc32Of(image));
        EXPECT_EQ(list[0].value("mac").toString(), QStringLiteral("02-5A-7E-00-00-01"));
    }
    QString rows;
    ASSERT_TRUE(server.sql(QStringLiteral("SELECT count(*) FROM zentaro_records"), &rows)) << rows.toStdString();
    EXPECT_EQ(rows, QStringLiteral("1"));
    // The local file keeps nothing of the server's records.
    const std::vector<QJsonObject> local = records.list({QStringLiteral("--records"), QStringLiteral("local")});
    EXPECT_TRUE(local.empty());
}

} // namespace
