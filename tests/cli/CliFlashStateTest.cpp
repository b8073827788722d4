// What the result says about the box's flash, end to end: an image changed
// in place during its upload is not flashed; an abort after the erase or the
// copy began says that the box needs a new flash, and what aborted it.
#include "CliHarness.h"

#include <QTemporaryDir>
#include <csignal>

using namespace zt::test;

namespace {

QString Yes()
{
    return QStringLiteral("--yes");
}

bool Requested(BoxSimProcess& sim, const char* op)
{
    for (const QString& line : sim.eventsNamed(QStringLiteral("request")))
        if (BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String(op))
            return true;
    return false;
}

// Overwrites 26 bytes of the file at offset, in place, as another program
// writing into it would.
void Overwrite(const QString& path, qint64 offset)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << path.toStdString();
    ASSERT_TRUE(f.seek(offset));
    ASSERT_EQ(f.write(QByteArray(26, '\x5a')), 26);
}

// ---------------------------------------------------------------------------
// The image changed while it was read

struct ChangeCase {
    const char* name;
    const char* model;
    bool network;
    QStringList simArgs;
    qint64 size;
    // The box's event that shows the upload under way (the moment of the change).
    const char* during;
    const char* kind; // the checksum the job names the image by
};

void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliImageChanged : public testing::TestWithParam<ChangeCase> {};

TEST_P(CliImageChanged, DuringTheUploadFailsBeforeTheFlashChanges)
{
    const ChangeCase& c = GetParam();
    ZT_CLI_BOX(box, c.model, c.network, c.simArgs);
    const QByteArray flashBefore = box.flash();
    QTemporaryDir dir;
    // Named as the model's images are: .nfi for the HTTP models.
    const bool http = QLatin1String(c.kind) == QLatin1String("CRC-32/BZIP2");
    const QString image = WriteFile(dir.filePath(http ? QStringLiteral("image.nfi") : QStringLiteral("image.img")),
                                    CliImageBytes(c.size));
    CliProcess cli;
    cli.start(box.linkArgs() + QStringList{Yes(), QStringLiteral("--final-erase"), QStringLiteral("no"),
                                           QStringLiteral("--json"), QStringLiteral("flash"), image});
    const QString during = QString::fromLatin1(c.during);
    const auto underWay = [&] {
        return during == QLatin1String("UPLOAD") ? box.sim().eventsNamed(QStringLiteral("request")).size() > 20
                                                       && Requested(box.sim(), "UPLOAD")
                                                 : box.sim().eventCount(during) > 0;
    };
    ASSERT_TRUE(WaitUntil([&] { return underWay() || !cli.running(); }, 90000) && cli.running())
        << cli.describe() << box.sim().events().join('\n').toStdString();
    // Near the end of the image: bytes the upload has not read yet.
    Overwrite(image, c.size - 100);
    ASSERT_TRUE(cli.wait(120000)) << cli.describe();

    EXPECT_EQ(cli.status(), 1) << cli.describe();
    const std::vector<QJsonObject> events = cli.jsonLines();
    ASSERT_FALSE(events.empty()) << cli.describe();
    const QString detail = events.back().value(QStringLiteral("detail")).toString();
    const QString prefix = QStringLiteral("the image changed while it was read: %1 0x").arg(QLatin1String(c.kind));
    EXPECT_TRUE(detail.startsWith(prefix)) << cli.describe();
    EXPECT_TRUE(detail.endsWith(QStringLiteral(" for the upload; nothing was written"))) << cli.describe();
    EXPECT_FALSE(events.back().contains(QStringLiteral("flash_changed"))) << cli.describe();
    // Nothing reached the flash: no lock bits, no erase, no copy, no image
    // kept by the second stage.
    box.sim().waitForEvent(QStringLiteral("port-closed"), 5000);
    const QString all = box.sim().events().join(u'\n');
    EXPECT_FALSE(Requested(box.sim(), "FLASHLOCK")) << all.toStdString();
    EXPECT_FALSE(Requested(box.sim(), "FLASHERASE")) << all.toStdString();
    EXPECT_FALSE(Requested(box.sim(), "FLASHCOPY")) << all.toStdString();
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-erased")), 0) << all.toStdString();
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-written")), 0) << all.toStdString();
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("http-body")), 0) << "the box got the whole body\n" << all.toStdString();
    EXPECT_TRUE(box.flash() == flashBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CliImageChanged,
    testing::Values(
        // The serial line held to 115200 baud: the upload takes seconds.
        ChangeCase{"QX110 paced serial", "QX110", false, {QStringLiteral("--pace")}, 48 * 1024, "UPLOAD", "CRC-32"},
        ChangeCase{"QX230 paced serial http", "QX230", false,
                   {QStringLiteral("--pace"), QStringLiteral("--http-flash-ms"), QStringLiteral("60")}, 40 * 1024,
                   "http-answer", "CRC-32/BZIP2"},
        // A box that stops reading half-way through the body: the rest is
        // still to be read when the file changes.
        ChangeCase{"QX320 over tcp", "QX320", true,
                   {QStringLiteral("--http-read-pause"), QStringLiteral("3000"), QStringLiteral("--http-keep"),
                    QStringLiteral("checksum"), QStringLiteral("--http-flash-ms"), QStringLiteral("60")},
                   32 * 1024 * 1024, "fault", "CRC-32/BZIP2"}),
    [](const testing::TestParamInfo<ChangeCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

// ---------------------------------------------------------------------------
// An abort after the flash began to change

struct AbortCase {
    const char* name;
    bool byTimeout;      // --job-timeout, else SIGINT
    const char* after;   // the request after which the abort comes
    bool flashChanged;
    int status;
    const char* by;      // what the summary names as the abort's cause
};

void PrintTo(const AbortCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliAbortState : public testing::TestWithParam<AbortCase> {};

TEST_P(CliAbortState, SaysWhetherTheFlashWasChangedAndWhatAborted)
{
    const AbortCase& c = GetParam();
    // A box whose copy takes seconds (two erase blocks of 3 s each); the
    // upload is paced for the abort while it runs.
    const bool duringUpload = QLatin1String(c.after) == QLatin1String("UPLOAD");
    ZT_CLI_BOX(box, "QX110", false,
               duringUpload ? QStringList{QStringLiteral("--pace")}
                            : QStringList{QStringLiteral("--program-block-ms"), QStringLiteral("3000")});
    QTemporaryDir dir;
    const QString image = WriteFile(dir.filePath(QStringLiteral("image.img")),
                                    CliImageBytes(duringUpload ? 120 * 1024 : 200 * 1024));
    QStringList args = box.linkArgs() + QStringList{Yes(), QStringLiteral("--final-erase"), QStringLiteral("no"),
                                                    QStringLiteral("--json")};
    if (c.byTimeout)
        args << QStringLiteral("--job-timeout") << QStringLiteral("4");
    CliProcess cli;
    cli.start(args + QStringList{QStringLiteral("flash"), image});
    ASSERT_TRUE(WaitUntil([&] { return Requested(box.sim(), c.after) || !cli.running(); }, 90000)
                && Requested(box.sim(), c.after))
        << cli.describe() << box.sim().events().join('\n').toStdString();
    if (!c.byTimeout)
        cli.signal(SIGINT);
    ASSERT_TRUE(cli.wait(60000)) << cli.describe();
    EXPECT_EQ(cli.status(), c.status) << cli.describe();
    if (c.byTimeout) // the time-out came while the copy ran, not before it
        EXPECT_TRUE(Requested(box.sim(), "FLASHCOPY")) << box.sim().events().join('\n').toStdString();
    EXPECT_EQ(box.sim().eventCount(QStringLiteral("flash-written")), 0) << "the job ran to its end";

    const std::vector<QJsonObject> events = cli.jsonLines();
    ASSERT_FALSE(events.empty()) << cli.describe();
    EXPECT_EQ(events.back().value(QStringLiteral("event")).toString(), QStringLiteral("result"));
    EXPECT_EQ(events.back().value(QStringLiteral("flash_changed")).toBool(), c.flashChanged) << cli.describe();
    EXPECT_EQ(events.back().contains(QStringLiteral("flash_changed")), c.flashChanged) << cli.describe();
    // The human result line and the log say it too.
    const QString err = cli.err();
    EXPECT_EQ(err.contains(QStringLiteral("(the box's flash was changed: it needs a new flash)")), c.flashChanged)
        << cli.describe();
    EXPECT_EQ(err.contains(QStringLiteral("The job ended after the box's flash was changed: flash the box again before "
                                          "you use it.")),
              c.flashChanged)
        << cli.describe();
    EXPECT_TRUE(err.contains(QStringLiteral("Job flash aborted by ") + QLatin1String(c.by))) << cli.describe();
    EXPECT_FALSE(err.contains(QStringLiteral("aborted by the user"))) << cli.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CliAbortState,
    testing::Values(AbortCase{"SigintDuringTheUpload", false, "UPLOAD", false, 130, "SIGINT"},
                    AbortCase{"SigintDuringTheCopy", false, "FLASHCOPY", true, 130, "SIGINT"},
                    AbortCase{"JobTimeoutDuringTheCopy", true, "FLASHERASE", true, 1, "a time-out (--job-timeout 4 s)"}),
    [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

} // namespace
