// An image that looks wrong for the box, on the command line: refused with
// exit 2 and the reason, nothing sent to the box, unless --force-image.
#include "CliHarness.h"

#include <QTemporaryDir>

using namespace zt::test;

namespace {

struct CliImageCase {
    const char* name;
    const char* file;
    QByteArray bytes;
    bool force;
    int status;
    const char* said; // on standard error or in the result
};

class CliImageCheck : public testing::TestWithParam<CliImageCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, CliImageCheck,
    testing::Values(
        CliImageCase{"AllFFRefused", "fw.bin", QByteArray(40000, char(0xFF)), false, 2,
                     "The image holds nothing but 0xFF bytes"},
        CliImageCase{"OtherExtensionRefused", "fw.nfi", CliImageBytes(3000), false, 2, "does not end in .bin, .img"},
        CliImageCase{"OtherExtensionForced", "fw.nfi", CliImageBytes(3000), true, 0, "flashed as --force-image says"},
        CliImageCase{"RightImage", "fw.img", CliImageBytes(3000), false, 0, ""}),
    [](const testing::TestParamInfo<CliImageCase>& info) { return std::string(info.param.name); });

TEST_P(CliImageCheck, RefusedWithExitTwoUnlessForced)
{
    const CliImageCase& c = GetParam();
    ZT_CLI_BOX(box, "QX110", false, {});
    QTemporaryDir dir;
    const QString image = WriteFile(dir.filePath(QString::fromLatin1(c.file)), c.bytes);
    QStringList args = box.linkArgs() + QStringList{QStringLiteral("--yes"), QStringLiteral("--final-erase"), QStringLiteral("no")};
    if (c.force)
        args << QStringLiteral("--force-image");
    CliProcess cli;
    cli.start(args + QStringList{QStringLiteral("flash"), image});
    ASSERT_TRUE(cli.wait(120000)) << cli.describe();
    EXPECT_EQ(cli.status(), c.status) << cli.describe();
    EXPECT_TRUE((cli.out() + cli.err()).contains(QString::fromLatin1(c.said))) << cli.describe();
    int uploads = 0;
    for (const QString& line : box.sim().eventsNamed(QStringLiteral("request")))
        uploads += BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("UPLOAD");
    EXPECT_EQ(uploads > 0, c.status == 0) << uploads;
}

} // namespace
