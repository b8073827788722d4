// The records library on its own: the choice of where records go, the
// masking of passwords, the forms of a record (JSON, CSV, MAC, times) and
// the SQLite file (its place, its modes, what it refuses, what it keeps).
#include "records/LocalRecords.h"
#include "HostileCsv.h"
#include "SilentPort.h"
#include "records/Record.h"
#include "records/RecordKeeper.h"
#include "records/RecordsChoice.h"
#include "records/TrustedFolder.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUuid>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zt::records;

namespace {

Record Sample(int n = 1)
{
    Record r;
    r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.started = QStringLiteral("2027-01-05T01:02:%1.123Z").arg(n % 60, 2, 10, QLatin1Char('0'));
    r.ended = QStringLiteral("2027-01-05T01:03:00.000Z");
    r.station = QStringLiteral("bench-1");
    r.version = QStringLiteral("1.0.0");
    r.frontEnd = QStringLiteral("cli");
    r.slot = QStringLiteral("ttyUSB%1").arg(n % 3);
    r.port = QStringLiteral("/dev/ttyUSB%1").arg(n % 3);
    r.model = QStringLiteral("QX110");
    r.mac = QStringLiteral("02-5A-7E-00-00-%1").arg(n % 100, 2, 10, QLatin1Char('0'));
    r.boxIp = QStringLiteral("192.168.250.2");
    r.transport = QStringLiteral("udp");
    r.job = QStringLiteral("flash");
    r.image = QStringLiteral("/images/a, \"b\".img");
    r.imageSize = 300000 + n;
    r.imageCrc32 = QStringLiteral("0123ABCD");
    r.outcome = n % 2 ? QStringLiteral("succeeded") : QStringLiteral("failed");
    r.status = n % 2 ? 0 : 1;
    r.reason = n % 2 ? QString() : QStringLiteral("Box doesn't answer");
    return r;
}

class EnvVar {
public:
    EnvVar(const char* name, const QString& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = QByteArray(old);
        if (value.isNull())
            ::unsetenv(name);
        else
            ::setenv(name, value.toLocal8Bit().constData(), 1);
    }
    ~EnvVar()
    {
        if (old_.isNull())
            ::unsetenv(name_);
        else
            ::setenv(name_, old_.constData(), 1);
    }

private:
    const char* name_;
    QByteArray old_;
};

TEST(RecordsChoice, WhatEachTextChooses)
{
    const struct {
        const char* text;
        bool valid;
        Target target;
    } cases[] = {
        {"", true, Target::Local},
        {"local", true, Target::Local},
        {"none", true, Target::None},
        {"postgresql://zentaro@db.example/zentaro", true, Target::Server},
        {"postgres://u:secret@host:5433/zentaro?sslmode=require", true, Target::Server},
        {"host=/run/postgresql dbname=zentaro", true, Target::Server},
        {"zentaro", false, Target::Local},          // a bare word: a mistyped choice
        {"host='unterminated", false, Target::Local},
        {"nosuchkeyword=1", false, Target::Local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RecordsChoice choice;
        QString error;
        EXPECT_EQ(ParseRecordsChoice(QString::fromUtf8(c.text), &choice, &error), c.valid) << error.toStdString();
        if (!c.valid) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(choice.target, c.target);
        EXPECT_EQ(choice.localFile, DefaultRecordsFile());
        EXPECT_EQ(choice.conninfo, c.target == Target::Server ? QString::fromUtf8(c.text) : QString());
    }
}

TEST(RecordsChoice, TheFileLivesUnderTheDataFolder)
{
    const QString home = QDir::homePath();
    const struct {
        const char* name;
        QString xdg;
        QString file;
    } cases[] = {
        {"XDG_DATA_HOME", QStringLiteral("/srv/data"), QStringLiteral("/srv/data/zentaro/records.sqlite")},
        {"unset", QString(), home + QStringLiteral("/.local/share/zentaro/records.sqlite")},
        {"empty", QStringLiteral(""), home + QStringLiteral("/.local/share/zentaro/records.sqlite")},
        {"relative", QStringLiteral("data"), home + QStringLiteral("/.local/share/zentaro/records.sqlite")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(DefaultRecordsFile(), c.file);
    }
}

TEST(RecordsChoice, PasswordsAreMaskedAndNeverStored)
{
    const struct {
        const char* conninfo;
        const char* masked;
        const char* without;
    } cases[] = {
        {"postgresql://zentaro:s3cret@db/zentaro", "postgresql://zentaro:****@db/zentaro", "postgresql://zentaro@db/zentaro"},
        {"postgres://u:p%40ss@h:5433/z?sslmode=require", "postgres://u:****@h:5433/z?sslmode=require",
         "postgres://u@h:5433/z?sslmode=require"},
        {"postgresql://u@h/z?password=s3cret&sslmode=require", "postgresql://u@h/z?password=****&sslmode=require",
         "postgresql://u@h/z?sslmode=require"},
        {"postgresql://u@h/z?sslmode=require&password=s3cret", "postgresql://u@h/z?sslmode=require&password=****",
         "postgresql://u@h/z?sslmode=require"},
        {"host=db dbname=zentaro password=s3cret user=u", "host=db dbname=zentaro password=**** user=u",
         "host=db dbname=zentaro  user=u"},
        {"host=db password = 's3 cr\\'et' dbname=z", "host=db password = **** dbname=z", "host=db  dbname=z"},
        {"host=db dbname=zentaro", "host=db dbname=zentaro", "host=db dbname=zentaro"},
        {"postgresql://u@h/z", "postgresql://u@h/z", "postgresql://u@h/z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conninfo);
        const QString conninfo = QString::fromUtf8(c.conninfo);
        EXPECT_EQ(MaskConninfo(conninfo), QString::fromUtf8(c.masked));
        EXPECT_EQ(WithoutPassword(conninfo), QString::fromUtf8(c.without));
        EXPECT_EQ(HasPassword(conninfo), QByteArray(c.conninfo) != QByteArray(c.masked));
        EXPECT_FALSE(MaskConninfo(conninfo).contains(QLatin1String("s3")));
        EXPECT_FALSE(ServerKey(conninfo).contains(QLatin1String("s3")));
    }
    // The same server however it is written, and not another one.
    EXPECT_EQ(ServerKey(QStringLiteral("postgresql://u:a@h/z")), ServerKey(QStringLiteral("host=h user=u dbname=z password=b")));
    EXPECT_NE(ServerKey(QStringLiteral("postgresql://u@h/z")), ServerKey(QStringLiteral("postgresql://u@h/y")));
}

TEST(RecordForms, MacTimesAndOneLine)
{
    const struct {
        const char* text;
        const char* mac;
    } macs[] = {
        {"02:5a:7e:00:00:01", "02-5A-7E-00-00-01"},
        {"02-5A-7E-00-00-01", "02-5A-7E-00-00-01"},
        {" 02:5A:7E:0A:0b:FF ", "02-5A-7E-0A-0B-FF"},
        {"02:5A-7E:00:00:01", ""},
        {"02:5A:7E:00:00", ""},
        {"025A7E000001", ""},
        {"zz:5A:7E:00:00:01", ""},
    };
    for (const auto& m : macs)
        EXPECT_EQ(NormalMac(QString::fromLatin1(m.text)), QString::fromLatin1(m.mac)) << m.text;

    const QDateTime localMidnight = QDate(2027, 1, 5).startOfDay(QTimeZone::systemTimeZone());
    const struct {
        const char* text;
        QString since;
    } times[] = {
        {"2027-01-05", RecordTime(localMidnight)},
        {"2027-01-05T10:20:30Z", QStringLiteral("2027-01-05T10:20:30.000Z")},
        {"2027-01-05 10:20Z", QStringLiteral("2027-01-05T10:20:00.000Z")},
        {"2027-01-05T10:20:30+02:00", QStringLiteral("2027-01-05T08:20:30.000Z")},
        {"2027-02-30", QString()},
        {"yesterday", QString()},
        {"2027-01-05T25:00Z", QString()},
    };
    for (const auto& t : times)
        EXPECT_EQ(SinceTime(QString::fromLatin1(t.text)), t.since) << t.text;

    EXPECT_EQ(Crc32Text(0x1234abcdu), QStringLiteral("1234ABCD"));
    EXPECT_EQ(Crc32Text(0x0000000fu), QStringLiteral("0000000F"));
    EXPECT_EQ(OneLine(QStringLiteral("ERROR\r\nBox  doesn't\tanswer\n")), QStringLiteral("ERROR Box doesn't answer"));
}

TEST(RecordForms, JsonAndCsvCarryEveryColumn)
{
    Record r = Sample(2);
    r.reason = QStringLiteral("line one, \"two\"");
    const QJsonObject json = ToJson(r);
    EXPECT_EQ(json.keys().size(), Columns().size());
    for (const QString& column : Columns())
        EXPECT_TRUE(json.contains(column)) << column.toStdString();
    EXPECT_EQ(json.value(QStringLiteral("image_size")).toInteger(), 300002);
    EXPECT_EQ(json.value(QStringLiteral("status")).toInt(), 1);
    EXPECT_TRUE(json.value(QStringLiteral("dry_run")).isBool());
    EXPECT_EQ(json.value(QStringLiteral("image")).toString(), r.image);
    r.imageSize.reset();
    EXPECT_TRUE(ToJson(r).value(QStringLiteral("image_size")).isNull());

    EXPECT_EQ(CsvHeader(), Columns().join(u','));
    EXPECT_TRUE(CsvHeader().startsWith(QLatin1String("id,started,ended,station,version,front_end,slot,port,model,mac,")));
    const QString line = CsvLine(r);
    EXPECT_TRUE(line.contains(QStringLiteral(",\"/images/a, \"\"b\"\".img\",")));
    EXPECT_TRUE(line.contains(QStringLiteral(",\"line one, \"\"two\"\"\",false")));
    // dry_run, then the figures of a changed-only flash, empty for a
    // job that has none.
    EXPECT_TRUE(line.endsWith(QLatin1String(",false,,,,"))) << line.toStdString();
    // An empty image size is an empty field.
    EXPECT_TRUE(line.contains(QStringLiteral(".img\",,0123ABCD,")));
    for (const char* name : {"blocks_differed", "blocks_total", "bytes_sent", "fell_back"})
        EXPECT_TRUE(json.value(QLatin1String(name)).isNull()) << name;

    // A flash of only the changed blocks carries them.
    r.blocksDiffered = 3;
    r.blocksTotal = 62;
    r.bytesSent = 393216;
    r.fellBack = false;
    const QJsonObject changed = ToJson(r);
    EXPECT_EQ(changed.value(QStringLiteral("blocks_differed")).toInteger(-1), 3);
    EXPECT_EQ(changed.value(QStringLiteral("blocks_total")).toInteger(-1), 62);
    EXPECT_EQ(changed.value(QStringLiteral("bytes_sent")).toInteger(-1), 393216);
    EXPECT_TRUE(changed.value(QStringLiteral("fell_back")).isBool());
    EXPECT_FALSE(changed.value(QStringLiteral("fell_back")).toBool(true));
    EXPECT_TRUE(CsvLine(r).endsWith(QLatin1String(",false,3,62,393216,false"))) << CsvLine(r).toStdString();
    r.fellBack = true;
    EXPECT_TRUE(CsvLine(r).endsWith(QLatin1String(",false,3,62,393216,true"))) << CsvLine(r).toStdString();
    EXPECT_TRUE(CsvHeader().endsWith(QLatin1String(",dry_run,blocks_differed,blocks_total,bytes_sent,fell_back")));
}

// A text a spreadsheet would run as a formula gets a leading apostrophe
// inside its quotes; the CSV stays RFC 4180 and numbers stay numbers.
TEST(RecordForms, CsvCellsASpreadsheetWouldRunAreWrittenAsText)
{
    const std::vector<zt::test::HostileCase> cases = zt::test::HostileCases();
    const int reasonColumn = int(Columns().indexOf(QStringLiteral("reason")));
    const int imageColumn = int(Columns().indexOf(QStringLiteral("image")));
    const int statusColumn = int(Columns().indexOf(QStringLiteral("status")));
    const int sizeColumn = int(Columns().indexOf(QStringLiteral("image_size")));
    for (int n = 0; n < int(cases.size()); ++n) {
        const zt::test::HostileCase& c = cases[std::size_t(n)];
        Record r = zt::test::HostileRecord(c, n);
        r.status = -n; // a negative number is a number, not a formula
        const QString text = CsvHeader() + QStringLiteral("\r\n") + CsvLine(r) + QStringLiteral("\r\n");
        std::vector<QStringList> rows;
        ASSERT_TRUE(zt::test::ParseCsv(text, &rows)) << c.name << ": " << text.toStdString();
        ASSERT_EQ(rows.size(), 2u) << c.name;
        ASSERT_EQ(rows[1].size(), Columns().size()) << c.name;
        EXPECT_EQ(rows[1][reasonColumn], c.reasonCell) << c.name;
        EXPECT_EQ(rows[1][imageColumn], c.imageCell) << c.name;
        EXPECT_EQ(rows[1][statusColumn], QString::number(-n)) << c.name;
        EXPECT_EQ(rows[1][sizeColumn], QString::number(300000 + n)) << c.name;
        EXPECT_EQ(rows[1][0], r.id) << c.name;
    }
}

// ---------------------------------------------------------------- the file

class LocalFile : public testing::Test {
protected:
    QTemporaryDir dir;
    QString file() const { return dir.filePath(QStringLiteral("data/zentaro/records.sqlite")); }
};

TEST_F(LocalFile, MadeWithPrivateModesAndReadBackAsWritten)
{
    ::umask(0022);
    LocalRecords db;
    QString error;
    ASSERT_TRUE(db.open(file(), &error)) << error.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("data/zentaro"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("data"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::vector<Record> written;
    for (int n = 1; n <= 6; ++n) {
        written.push_back(Sample(n));
        ASSERT_TRUE(db.insert(written.back(), &error)) << error.toStdString();
    }
    // The WAL files the database makes beside it are as private.
    ASSERT_EQ(::stat(QFile::encodeName(file() + QStringLiteral("-wal")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<Record> found;
    ASSERT_TRUE(db.find({}, &found, &error)) << error.toStdString();
    ASSERT_EQ(found.size(), written.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_TRUE(found[i] == written[i]) << i;

    const struct {
        const char* name;
        RecordQuery query;
        std::vector<int> expected; // sample numbers
    } queries[] = {
        {"since", {QStringLiteral("2027-01-05T01:02:04.000Z"), {}, {}, {}, {}}, {4, 5, 6}},
        {"mac", {{}, QStringLiteral("02-5A-7E-00-00-05"), {}, {}, {}}, {5}},
        {"slot", {{}, {}, QStringLiteral("ttyUSB1"), {}, {}}, {1, 4}},
        {"outcome", {{}, {}, {}, QStringLiteral("failed"), {}}, {2, 4, 6}},
        {"slot and outcome", {{}, {}, QStringLiteral("ttyUSB1"), QStringLiteral("failed"), {}}, {4}},
        {"a quote is a value", {{}, {}, QStringLiteral("x' OR '1'='1"), {}, {}}, {}},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.name);
        ASSERT_TRUE(db.find(q.query, &found, &error)) << error.toStdString();
        std::vector<QString> ids, wanted;
        for (const Record& r : found)
            ids.push_back(r.id);
        for (int n : q.expected)
            wanted.push_back(written[std::size_t(n - 1)].id);
        EXPECT_EQ(ids, wanted);
    }
}

TEST_F(LocalFile, TextThatLooksLikeSqlIsKeptAsText)
{
    LocalRecords db;
    QString error;
    ASSERT_TRUE(db.open(file(), &error)) << error.toStdString();
    Record r = Sample(3);
    r.reason = QStringLiteral("'); DROP TABLE zentaro_records; --");
    r.image = QStringLiteral("/tmp/x'); DELETE FROM zentaro_records; --.img");
    ASSERT_TRUE(db.insert(r, &error)) << error.toStdString();
    ASSERT_TRUE(db.insert(Sample(4), &error)) << error.toStdString();
    std::vector<Record> found;
    ASSERT_TRUE(db.find({}, &found, &error)) << error.toStdString();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(found[0] == r);
}

TEST_F(LocalFile, RefusesWhatIsNotTheUsersOwnFile)
{
    const QString folder = dir.filePath(QStringLiteral("zentaro"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const QString other = dir.filePath(QStringLiteral("elsewhere.sqlite"));
    QFile(other).open(QIODevice::WriteOnly);
    const struct {
        const char* name;
        std::function<void(const QString& path)> make;
        const char* reason;
    } cases[] = {
        {"symbolic link", [&](const QString& p) { ASSERT_EQ(::symlink(QFile::encodeName(other).constData(), QFile::encodeName(p).constData()), 0); }, "symbolic link"},
        {"hard link", [&](const QString& p) { ASSERT_EQ(::link(QFile::encodeName(other).constData(), QFile::encodeName(p).constData()), 0); }, "more than one name"},
        {"folder", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); }, "not a regular file"},
        {"fifo", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder + QStringLiteral("/records.sqlite");
        c.make(path);
        LocalRecords db;
        QString error;
        EXPECT_FALSE(db.open(path, &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
        EXPECT_EQ(QFile(other).size(), 0) << "the file behind the name was written";
        QFile::remove(path);
        QDir(path).removeRecursively();
    }
}

TEST_F(LocalFile, RefusesAFolderOthersMayWrite)
{
    const QString folder = dir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    LocalRecords db;
    QString error;
    EXPECT_FALSE(db.open(folder + QStringLiteral("/records.sqlite"), &error));
    EXPECT_TRUE(error.contains(QLatin1String("can be written by other users"))) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/records.sqlite")));
}

// A link another user put where the data folder is (a shared sticky
// folder, as /tmp) is not followed; the user's own link is.
TEST_F(LocalFile, FollowsOnlyTheUsersOwnLinks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a link as another user needs root";
    // Others may pass the test's folder, as they pass /tmp.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString target = dir.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(target));
    const QString shared = dir.filePath(QStringLiteral("sticky"));
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QByteArray theirs = QFile::encodeName(shared + QStringLiteral("/theirs"));
    const QByteArray to = QFile::encodeName(target);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(::symlink(to.constData(), theirs.constData()) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not make the link";

    QString error;
    EXPECT_TRUE(MakeTrustedFolder(QFile::decodeName(theirs) + QStringLiteral("/zentaro"), &error).isEmpty());
    EXPECT_TRUE(error.contains(QLatin1String("belongs to another user"))) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/zentaro")));

    const QByteArray mine = QFile::encodeName(shared + QStringLiteral("/mine"));
    ASSERT_EQ(::symlink(to.constData(), mine.constData()), 0);
    error.clear();
    EXPECT_EQ(MakeTrustedFolder(QFile::decodeName(mine) + QStringLiteral("/zentaro"), &error),
              target + QStringLiteral("/zentaro"))
        << error.toStdString();
}

TEST_F(LocalFile, AKeeperThatCannotWriteSaysSoOnce)
{
    // The data folder is a file: nothing can be made below it.
    const QString blocker = dir.filePath(QStringLiteral("data"));
    QFile(blocker).open(QIODevice::WriteOnly);
    RecordsChoice choice;
    choice.target = Target::Local;
    choice.localFile = file();
    RecordKeeper keeper(choice);
    const KeepResult first = keeper.keep(Sample(1));
    EXPECT_FALSE(first.kept);
    EXPECT_TRUE(first.firstFailure);
    EXPECT_TRUE(first.error.contains(QLatin1String("not a folder"))) << first.error.toStdString();
    const KeepResult second = keeper.keep(Sample(2));
    EXPECT_FALSE(second.kept);
    EXPECT_FALSE(second.firstFailure);

    // Records off: nothing is written and nothing fails.
    choice.target = Target::None;
    RecordKeeper off(choice);
    const KeepResult none = off.keep(Sample(3));
    EXPECT_FALSE(none.kept);
    EXPECT_TRUE(none.error.isEmpty());
}

// A keeper that goes while its sending still tries a server that never
// answers (its connect unanswered, as behind a network that drops
// packets) gives up at once: it does not wait for the connect time-out,
// and the record stays pending in the file for the next start.
TEST_F(LocalFile, AKeeperThatGoesWhileTheServerIsTriedGivesUpAndKeepsTheRecord)
{
    zt::test::SilentPort silent;
    QString why;
    ASSERT_TRUE(silent.open(&why)) << why.toStdString();
    const struct {
        const char* name;
        QString conninfo;
    } cases[] = {
        {"the default time-out", QStringLiteral("host=127.0.0.1 port=%1 dbname=zentaro").arg(silent.port())},
        {"a time-out of its own", QStringLiteral("postgresql://station@127.0.0.1:%1/zentaro?connect_timeout=60").arg(silent.port())},
    };
    for (const auto& c : cases) {
        RecordsChoice choice;
        QString error;
        ASSERT_TRUE(ParseRecordsChoice(c.conninfo, &choice, &error)) << error.toStdString();
        choice.localFile = file();
        const Record record = Sample(7);
        auto keeper = std::make_unique<RecordKeeper>(choice);
        ASSERT_TRUE(keeper->keep(record).kept) << c.name;
        ASSERT_TRUE(silent.waitForAttempt(10000)) << c.name << ": the server is not being tried";
        const auto before = std::chrono::steady_clock::now();
        keeper.reset();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        // The connect time-out is 5 s (60 s); giving up is a matter of milliseconds.
        EXPECT_LT(took.count(), 1500) << c.name;
        LocalRecords local;
        ASSERT_TRUE(local.open(file(), &error)) << error.toStdString();
        EXPECT_EQ(local.pendingCount(ServerKey(c.conninfo)), 1) << c.name;
        std::vector<Record> pending;
        RecordQuery all;
        ASSERT_TRUE(local.findPending(all, &pending, &error)) << error.toStdString();
        ASSERT_FALSE(pending.empty()) << c.name;
        EXPECT_TRUE(std::any_of(pending.begin(), pending.end(), [&](const Record& r) { return r == record; })) << c.name;
        EXPECT_TRUE(local.removePending({record.id}, &error)) << error.toStdString();
    }
}

// Writers on several threads and in several processes at once, each with
// its own connection, as two command-line runs and the window: nothing is
// lost.
TEST_F(LocalFile, SeveralWritersAtOnceLoseNothing)
{
    RecordsChoice choice;
    choice.target = Target::Local;
    choice.localFile = file();
    constexpr int Threads = 4, Processes = 2, Each = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < Processes; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            RecordKeeper keeper(choice);
            int failed = 0;
            for (int i = 0; i < Each; ++i)
                failed += keeper.keep(Sample(i)).kept ? 0 : 1;
            ::_exit(failed);
        }
        children.push_back(child);
    }
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            RecordKeeper keeper(choice);
            for (int i = 0; i < Each; ++i) {
                const KeepResult kept = keeper.keep(Sample(i));
                if (!kept.kept && failed++ == 0)
                    ADD_FAILURE() << kept.error.toStdString();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child lost records";
    }
    EXPECT_EQ(failed.load(), 0);
    RecordKeeper reader(choice);
    std::vector<Record> found;
    QString error;
    ASSERT_TRUE(reader.find({}, &found, &error)) << error.toStdString();
    EXPECT_EQ(int(found.size()), (Threads + Processes) * Each);
}

} // namespace
