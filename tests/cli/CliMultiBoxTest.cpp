// Several boxes at once: the real zentaro-cli with two --port, against two
// simulated boxes on pseudo-terminals, in one process.
#include "CliHarness.h"
#include "MultiBoxRun.h"
#include "NetnsBridge.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using namespace zt::test;

namespace {

QStringList TwoPorts(CliBox& a, CliBox& b)
{
    return {QStringLiteral("--port"), a.sim().ptyPath(), QStringLiteral("--port"), b.sim().ptyPath(),
            QStringLiteral("--no-net")};
}

// The lines of the output that a box's port prefixes.
QStringList LinesOf(const QStringList& lines, const QString& port)
{
    QStringList own;
    const QString prefix = u'[' + port + QStringLiteral("] ");
    for (const QString& line : lines)
        if (line.startsWith(prefix))
            own << line.mid(prefix.size());
    return own;
}

bool Requested(CliBox& box, const char* op)
{
    for (const QString& line : box.sim().eventsNamed(QStringLiteral("request")))
        if (BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String(op))
            return true;
    return false;
}

} // namespace

// Two serial-only boxes flashed at once: both flashes equal the image, each
// box's lines carry its port, a summary line per box, exit status 0.
TEST(CliMultiBox, TwoSerialBoxesFlashedAtOnce)
{
    ZT_CLI_BOX(a, "QX110", false);
    ZT_CLI_BOX(b, "QX110", false);
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(200000);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);

    CliProcess cli;
    const int status = cli.run(TwoPorts(a, b) + QStringList{QStringLiteral("--yes"), QStringLiteral("--final-erase"),
                                                            QStringLiteral("no"), QStringLiteral("flash"), path});
    ASSERT_EQ(status, 0) << cli.describe();
    for (CliBox* box : {&a, &b}) {
        const QString port = box->sim().ptyPath();
        SCOPED_TRACE(port.toStdString());
        const QByteArray flash = box->flash();
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(flash.left(image.size()) == image) << "the box's flash differs from the image";
        const QStringList own = LinesOf(cli.outLines(), port);
        EXPECT_TRUE(own.contains(QStringLiteral("Uploading file to box..."))) << cli.describe();
        EXPECT_TRUE(own.contains(QStringLiteral("OK, flash-copy succeeded"))) << cli.describe();
        EXPECT_TRUE(cli.outLines().contains(port + QStringLiteral(": QX110 flash succeeded"))) << cli.describe();
        // The log lines of each box carry its port too.
        EXPECT_TRUE(cli.err().contains(u'[' + port + QStringLiteral("] "))) << cli.describe();
    }
    // Each box's request went to its own simulator: both uploaded.
    EXPECT_TRUE(Requested(a, "UPLOAD"));
    EXPECT_TRUE(Requested(b, "UPLOAD"));
}

// flash --backup-first FILE on two boxes: each box's firmware area as it
// was goes to FILE named by its port, then each box holds the image.
TEST(CliMultiBox, BackupFirstWritesOneFileForEachBoxByItsPort)
{
    QTemporaryDir dir;
    constexpr int FlashSize = 0x800000, FirmwareArea = 0x7C0000; // QX110
    const QString flashA = WriteFile(dir.filePath(QStringLiteral("flash-a.bin")), CliImageBytes(FlashSize, 5));
    const QString flashB = WriteFile(dir.filePath(QStringLiteral("flash-b.bin")), CliImageBytes(FlashSize, 6));
    ZT_CLI_BOX(a, "QX110", false, {QStringLiteral("--flash-file"), flashA});
    ZT_CLI_BOX(b, "QX110", false, {QStringLiteral("--flash-file"), flashB});
    const QByteArray beforeA = a.flash().left(FirmwareArea), beforeB = b.flash().left(FirmwareArea);
    ASSERT_EQ(beforeA.size(), FirmwareArea);
    ASSERT_FALSE(beforeA == beforeB);
    const QByteArray image = CliImageBytes(200000);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);
    const QString backup = dir.filePath(QStringLiteral("before.bin"));

    // Ports of their own names (both simulators call theirs "tty").
    const QString portA = dir.filePath(QStringLiteral("ttyBoxA")), portB = dir.filePath(QStringLiteral("ttyBoxB"));
    ASSERT_TRUE(QFile::link(a.sim().ptyPath(), portA) && QFile::link(b.sim().ptyPath(), portB));

    CliProcess cli;
    ASSERT_EQ(cli.run(QStringList{QStringLiteral("--port"), portA, QStringLiteral("--port"), portB, QStringLiteral("--no-net"),
                                  QStringLiteral("--yes"), QStringLiteral("--final-erase"), QStringLiteral("no"),
                                                   QStringLiteral("--backup-first"), backup, QStringLiteral("flash"), path}),
              0)
        << cli.describe();
    const struct {
        CliBox* box;
        QString port;
        QByteArray before;
    } boxes[] = {{&a, portA, beforeA}, {&b, portB, beforeB}};
    for (const auto& [box, port, before] : boxes) {
        SCOPED_TRACE(port.toStdString());
        const QString file = zt::cli::MultiBoxRun::BackupFileFor(backup, port);
        EXPECT_NE(file, backup);
        EXPECT_TRUE(ReadAll(file) == before) << "the backup of this box is not its firmware area as it was";
        EXPECT_TRUE(box->flash().left(image.size()) == image) << "the box's flash differs from the image";
    }
    EXPECT_FALSE(QFileInfo::exists(backup));
}

// One box loses its power during the flash: it fails with its reason, the
// other is flashed; the exit status is the failure's, 1.
TEST(CliMultiBox, APowerCycleFailsThatBoxAlone)
{
    ZT_CLI_BOX(good, "QX110", false);
    ZT_CLI_BOX(cycled, "QX110", false, {QStringLiteral("--power-cycle-after-requests"), QStringLiteral("6")});
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(200000, 3);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);

    CliProcess cli;
    const int status = cli.run(TwoPorts(good, cycled) + QStringList{QStringLiteral("--yes"), QStringLiteral("--final-erase"),
                                                                    QStringLiteral("no"), QStringLiteral("--job-timeout"),
                                                                    QStringLiteral("60"), QStringLiteral("flash"), path});
    EXPECT_EQ(status, 1) << cli.describe();
    EXPECT_GT(cycled.sim().eventCount(QStringLiteral("powered-off")), 0) << cycled.sim().events().join('\n').toStdString();
    const QByteArray flash = good.flash();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(flash.left(image.size()) == image) << "the other box's flash differs from the image";
    EXPECT_TRUE(cli.outLines().contains(good.sim().ptyPath() + QStringLiteral(": QX110 flash succeeded"))) << cli.describe();
    // The cycled box's summary names its failure and why.
    const QString failedLine = cycled.sim().ptyPath() + QStringLiteral(": QX110 flash failed: ");
    bool named = false;
    for (const QString& line : cli.outLines())
        if (line.startsWith(failedLine) && line.size() > failedLine.size())
            named = true;
    EXPECT_TRUE(named) << cli.describe();
    EXPECT_EQ(cycled.sim().eventCount(QStringLiteral("flash-written")), 0);
}

// --job-timeout holds per box: a box that says nothing for ten minutes
// after a serial HTTP flash's body does not report in time and is aborted
// when its own time is up; the other box's flash goes on to its end.
TEST(CliMultiBox, JobTimeoutAbortsOnlyTheBoxThatDoesNotEnd)
{
    ZT_CLI_BOX(good, "QX110", false);
    ZT_CLI_BOX(stuck, "QX230", false, {QStringLiteral("--http-flash-ms"), QStringLiteral("60"),
                                      QStringLiteral("--http-report-delay"), QStringLiteral("600000")});
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(60000, 4);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.nfi")), image);

    CliProcess cli;
    // One image for a QX110 and a QX230: --force-image for the name.
    EXPECT_EQ(cli.run(TwoPorts(good, stuck) + QStringList{QStringLiteral("--yes"), QStringLiteral("--final-erase"),
                                                          QStringLiteral("no"), QStringLiteral("--job-timeout"),
                                                          QStringLiteral("8"), QStringLiteral("--force-image"),
                                                          QStringLiteral("flash"), path}),
              1)
        << cli.describe();
    EXPECT_TRUE(cli.outLines().contains(stuck.sim().ptyPath() + QStringLiteral(": QX230 flash failed: the job did not end "
                                                                                "within 8 s (--job-timeout) and was aborted")))
        << cli.describe();
    EXPECT_TRUE(cli.outLines().contains(good.sim().ptyPath() + QStringLiteral(": QX110 flash succeeded"))) << cli.describe();
    const QByteArray flash = good.flash();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(flash.left(image.size()) == image);
    EXPECT_TRUE(stuck.sim().waitForEvent(QStringLiteral("port-closed"), 5000));
}

// Ctrl-C during a two-box flash aborts both where they stand: 130, both
// ports released, neither flash touched.
TEST(CliMultiBox, InterruptAbortsEveryBox)
{
    ZT_CLI_BOX(a, "QX110", false, {QStringLiteral("--pace")});
    ZT_CLI_BOX(b, "QX110", false, {QStringLiteral("--pace")});
    const QByteArray beforeA = a.flash(), beforeB = b.flash();
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), CliImageBytes(600000));

    CliProcess cli;
    cli.start(TwoPorts(a, b) + QStringList{QStringLiteral("--yes"), QStringLiteral("flash"), path});
    const bool uploading = WaitUntil([&] { return (Requested(a, "UPLOAD") && Requested(b, "UPLOAD")) || !cli.running(); },
                                     60000)
                           && Requested(a, "UPLOAD") && Requested(b, "UPLOAD");
    ASSERT_TRUE(uploading) << cli.describe();
    ASSERT_TRUE(cli.running()) << cli.describe();
    cli.signal(SIGINT);
    ASSERT_TRUE(cli.wait(30000)) << cli.describe();
    EXPECT_EQ(cli.status(), 130) << cli.describe();
    EXPECT_TRUE(cli.err().contains(QStringLiteral("SIGINT: aborting"))) << cli.describe();
    for (CliBox* box : {&a, &b}) {
        SCOPED_TRACE(box->sim().ptyPath().toStdString());
        EXPECT_TRUE(box->sim().waitForEvent(QStringLiteral("port-closed"), 5000));
        EXPECT_EQ(box->sim().eventCount(QStringLiteral("flash-written")), 0);
        EXPECT_TRUE(cli.outLines().contains(box->sim().ptyPath()
                                            + QStringLiteral(": QX110 flash aborted: interrupted by SIGINT")))
            << cli.describe();
    }
    EXPECT_TRUE(a.flash() == beforeA);
    EXPECT_TRUE(b.flash() == beforeB);
}

// Two boxes over the network from one PC address: both on one bridge, the
// box addresses counted from the one --box-ip; the service protocol of both
// goes through the process's one UDP socket on its port, each box's flash
// equals the image and came over UDP.
TEST(CliMultiBox, TwoNetworkBoxesShareThePcsUdpPort)
{
    NetnsBridge::Options options;
    options.boxCount = 2;
    NetnsBridge bridge(options);
    if (!bridge.ok()) {
        if (bridge.unavailable())
            GTEST_SKIP() << bridge.error().toStdString();
        FAIL() << bridge.error().toStdString();
    }
    {
        QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
        s.clear();
    }
    std::vector<std::unique_ptr<BoxSimProcess>> boxes;
    for (int i = 0; i < 2; ++i) {
        boxes.push_back(std::make_unique<BoxSimProcess>(
            BoxSimOptions{QStringLiteral("QX110"),
                          {QStringLiteral("--net-if"), bridge.boxDevice(i), QStringLiteral("--quiet")},
                          bridge.boxNamespace(i), 100}));
        QString error;
        ASSERT_TRUE(boxes.back()->start(&error)) << error.toStdString();
    }
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(300000, 5);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);

    CliProcess cli;
    const int status = cli.run({QStringLiteral("--net"), QStringLiteral("--pc-ip"), bridge.pcIp(),
                                QStringLiteral("--port"), boxes[0]->ptyPath(), QStringLiteral("--port"),
                                boxes[1]->ptyPath(), QStringLiteral("--box-ip"), bridge.boxIp(0),
                                QStringLiteral("--yes"), QStringLiteral("--final-erase"), QStringLiteral("no"),
                                QStringLiteral("flash"), path});
    ASSERT_EQ(status, 0) << cli.describe();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        QFile f(boxes[i]->flashFile());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray flash = f.readAll();
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(flash.left(image.size()) == image) << "the box's flash differs from the image";
        bool overUdp = false;
        for (const QString& line : boxes[i]->eventsNamed(QStringLiteral("request")))
            if (BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("UPLOAD"))
                overUdp = overUdp || BoxSimProcess::field(line, QStringLiteral("transport")) == QLatin1String("udp");
        EXPECT_TRUE(overUdp) << boxes[i]->events().join('\n').toStdString();
        EXPECT_TRUE(cli.outLines().contains(boxes[i]->ptyPath() + QStringLiteral(": QX110 flash succeeded")))
            << cli.describe();
    }
}

// A backup of several boxes writes one file per box: the port's name
// before the file's suffix.
TEST(CliMultiBox, BackupFileOfEachBoxIsNamedByItsPort)
{
    struct Case {
        const char* file;
        const char* port;
        const char* expected;
    };
    for (const Case& c : {Case{"/tmp/x/box.bin", "/dev/ttyUSB0", "/tmp/x/box-ttyUSB0.bin"},
                          Case{"/tmp/x/box", "/dev/pts/3", "/tmp/x/box-3"},
                          Case{"/tmp/x/box.tar.gz", "/dev/ttyS1", "/tmp/x/box-ttyS1.tar.gz"}}) {
        EXPECT_EQ(zt::cli::MultiBoxRun::BackupFileFor(QString::fromLatin1(c.file), QString::fromLatin1(c.port)),
                  QString::fromLatin1(c.expected));
    }
}

// flash --changed-only on two boxes: the QX110 whose flash lacks one erase
// block of the image gets that block alone; the QX230 cannot compare its
// flash and is left alone (exit 4, the highest box's status).
TEST(CliMultiBox, ChangedOnlyWritesEachBoxsDifferenceAndLeavesAModelThatCannotCompare)
{
    constexpr int Block = 0x20000;
    QTemporaryDir dir;
    const QByteArray image = CliImageBytes(3 * Block + 100, 4);
    QByteArray held(0x800000, char(0xFF));
    held.replace(0, image.size(), image);
    held[Block + 5] = char(held[Block + 5] ^ 0x0F);
    const QString flashFile = WriteFile(dir.filePath(QStringLiteral("flash.bin")), held);
    ZT_CLI_BOX(a, "QX110", false, {QStringLiteral("--flash-file"), flashFile});
    ZT_CLI_BOX(b, "QX230", false);
    const QString path = WriteFile(dir.filePath(QStringLiteral("image.img")), image);

    CliProcess cli;
    const int status = cli.run(TwoPorts(a, b) + QStringList{QStringLiteral("--yes"), QStringLiteral("--final-erase"),
                                                            QStringLiteral("no"), QStringLiteral("flash"), path,
                                                            QStringLiteral("--changed-only")});
    EXPECT_EQ(status, 4) << cli.describe();
    EXPECT_TRUE(a.flash().left(image.size()) == image) << "the QX110 does not hold the image";
    EXPECT_TRUE(cli.outLines().contains(a.sim().ptyPath() + QStringLiteral(": QX110 flash succeeded"))) << cli.describe();
    const QStringList erased = a.sim().eventsNamed(QStringLiteral("flash-erased"));
    ASSERT_EQ(erased.size(), 1) << erased.join('\n').toStdString();
    EXPECT_EQ(BoxSimProcess::field(erased[0], QStringLiteral("addr")).toUInt(nullptr, 0), 0x7F800000u + Block);
    EXPECT_EQ(BoxSimProcess::field(erased[0], QStringLiteral("len")).toLongLong(), Block);
    EXPECT_TRUE(cli.out().contains(QStringLiteral("the QX230 does not offer flash --changed-only"))) << cli.describe();
    EXPECT_EQ(b.sim().eventCount(QStringLiteral("http-request")), 0);
}
