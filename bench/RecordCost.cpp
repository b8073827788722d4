// What a record costs a job at its end: the front end's one call, keep(),
// into the SQLite file, and for a shared PostgreSQL server (one the bench
// starts itself, root only) the same call, which writes the record as
// pending and leaves the sending to the keeper's thread; besides, how long
// that sending takes.  Medians of many records, in milliseconds, in the
// form the summary of scripts/bench takes: "RECORD sqlite: N ms".
#include "PgServer.h"
#include "records/RecordKeeper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zt::records;

namespace {

Record Sample(int n)
{
    Record r;
    r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.started = RecordTime(QDateTime::currentDateTimeUtc());
    r.ended = r.started;
    r.station = QStringLiteral("bench");
    r.version = QStringLiteral("1.0.0");
    r.frontEnd = QStringLiteral("cli");
    r.slot = QStringLiteral("ttyUSB%1").arg(n % 16);
    r.port = QStringLiteral("/dev/ttyUSB%1").arg(n % 16);
    r.model = QStringLiteral("QX110");
    r.mac = QStringLiteral("02-5A-7E-00-00-01");
    r.transport = QStringLiteral("udp");
    r.job = QStringLiteral("flash");
    r.image = QStringLiteral("/images/qx110.img");
    r.imageSize = 8126464;
    r.imageCrc32 = QStringLiteral("0123ABCD");
    r.outcome = QStringLiteral("succeeded");
    return r;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// keep() timed for each of n records; the median and the largest.
void Measure(RecordKeeper& keeper, int n, const char* name, bool waitEach)
{
    std::vector<double> costs, sends;
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        const KeepResult kept = keeper.keep(Sample(i));
        costs.push_back(double(t.nsecsElapsed()) / 1e6);
        if (!kept.kept) {
            std::printf("RECORD %s: not kept (%s)\n", name, kept.error.toLocal8Bit().constData());
            return;
        }
        if (waitEach) {
            const DeliveryResult sent = keeper.waitForDelivery();
            sends.push_back(double(t.nsecsElapsed()) / 1e6);
            if (!sent.reached) {
                std::printf("RECORD %s: not sent (%s)\n", name, sent.error.toLocal8Bit().constData());
                return;
            }
        }
    }
    std::printf("%s: %d records, largest cost %.2f ms\n", name, n, *std::max_element(costs.begin(), costs.end()));
    if (!sends.empty())
        std::printf("%s: sent to the server %.2f ms after the job's end (median)\n", name, Median(sends));
    std::printf("RECORD %s: %.2f ms\n", name, Median(costs));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    QTemporaryDir data;
    RecordsChoice choice;
    choice.localFile = data.filePath(QStringLiteral("zentaro/records.sqlite"));

    choice.target = Target::Local;
    {
        RecordKeeper keeper(choice);
        Measure(keeper, n, "sqlite", false);
    }

    zt::test::PgServer server;
    QString why;
    if (!server.start(&why)) {
        std::printf("postgresql skipped: %s\n", why.toLocal8Bit().constData());
        return 0;
    }
    choice.target = Target::Server;
    choice.conninfo = server.conninfo();
    RecordKeeper keeper(choice);
    Measure(keeper, n, "postgresql", true);
    return 0;
}
