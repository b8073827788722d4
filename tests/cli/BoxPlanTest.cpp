// The boxes of a zentaro-cli run from its command line: one per --port,
// each with the address its loader is prepared with, and what is refused
// (exit 2) before any port is opened.
#include "BoxPlan.h"
#include "CliOptions.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zt::cli;

namespace {

// Ports that exist: a file, a symbolic link to it and a hard link to it
// (the same device and inode under other names), and another file.
class PortFiles {
public:
    // The members are built before this body runs, so the directory already exists here. EXPECT is
    // used because the fatal ASSERT macros cannot be used in a constructor; a failed step is
    // reported and the rest still runs.
    PortFiles()
    {
        a = dir.filePath(QStringLiteral("ttyA"));
        b = dir.filePath(QStringLiteral("ttyB"));
        // Opening for writing creates each file and leaves it empty. The two files have different
        // inodes, which is what lets {a} and {b} pass as two devices.
        for (const QString& path : {a, b}) {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        link = dir.filePath(QStringLiteral("by-id-A"));
        EXPECT_TRUE(QFile::link(a, link));
        hard = dir.filePath(QStringLiteral("hard-A"));
        // QFile::link makes symbolic links on Unix, so the hard link needs the system's link().
        // The leading :: is necessary, since inside this class the plain name is the member
        // declared below.
        EXPECT_EQ(::link(QFile::encodeName(a).constData(), QFile::encodeName(hard).constData()), 0);
    }
    // {a}, {b}, {link}, {hard} and {dir} in a command line.
    QStringList expand(const QStringList& args) const
    {
        QStringList out;
        for (QString arg : args) {
            arg.replace(QStringLiteral("{a}"), a);
            arg.replace(QStringLiteral("{b}"), b);
            arg.replace(QStringLiteral("{link}"), link);
            arg.replace(QStringLiteral("{hard}"), hard);
            arg.replace(QStringLiteral("{dir}"), dir.path());
            out << arg;
        }
        return out;
    }

    // Removes the directory and everything in it when the object goes, so a PortFiles must outlive
    // each use of its paths.
    QTemporaryDir dir;
    QString a, b, link, hard;
};

// One row of the table. The rows fill the members by position, so a member added or moved here
// means changing every row.
struct PlanCase {
    const char* what;
    // May hold the placeholders that PortFiles::expand replaces.
    QStringList args;       // before the command "detect"
    // Counts only when the line has no --port. Empty is no refusal: the plan then holds one box
    // with an empty port.
    QString defaultPort;    // the stored port
    // Need not be an address: "box" is handed on as it is for one port, but refused for two, where
    // the second address must be counted from it.
    QString defaultBoxIp;   // the single box's default address
    // What PlanBoxes must return: 0 with the boxes listed, or 2 with no boxes and the refusal in
    // the error text.
    int status;
    // port=address for every box, in order, or the refusal's words.
    QStringList boxes;
    // A part of the error text, compared only when the status is not 0; the rows that succeed
    // leave it empty.
    const char* refusal;
};

TEST(BoxPlan, PortsAndAddressesFromTheCommandLine)
{
    PortFiles files;
    ASSERT_TRUE(files.dir.isValid());
    const QString d20 = QStringLiteral("192.168.0.20");
    // Pairs the relative zt-no-such-tty with its absolute spelling, since relative ports are
    // resolved against the current directory.
    const QString cwd = QDir::currentPath();
    const PlanCase cases[] = {
        {"one port, the default address", {"--port", "/dev/ttyUSB0"}, "", d20, 0, {"/dev/ttyUSB0=192.168.0.20"}, ""},
        {"one port, its address", {"--port", "/dev/ttyUSB0", "--box-ip", "10.0.0.7"}, "", d20, 0,
         {"/dev/ttyUSB0=10.0.0.7"}, ""},
        {"no port: the stored one", {}, "/dev/ttyS1", d20, 0, {"/dev/ttyS1=192.168.0.20"}, ""},
        {"no port stored either: the run says so later", {}, "", d20, 0, {"=192.168.0.20"}, ""},
        {"one port keeps a stored address the window took as it is", {"--port", "/dev/ttyUSB0"}, "", "box", 0,
         {"/dev/ttyUSB0=box"}, ""},
        {"three ports count up from the default",
         {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "--port", "/dev/ttyUSB2"}, "", d20, 0,
         {"/dev/ttyUSB0=192.168.0.20", "/dev/ttyUSB1=192.168.0.21", "/dev/ttyUSB2=192.168.0.22"}, ""},
        {"three ports count up from the stored default",
         {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "--port", "/dev/ttyUSB2"}, "", "172.16.5.99", 0,
         {"/dev/ttyUSB0=172.16.5.99", "/dev/ttyUSB1=172.16.5.100", "/dev/ttyUSB2=172.16.5.101"}, ""},
        {"one --box-ip is the first box's",
         {"--port", "/dev/ttyUSB0", "--box-ip", "10.1.2.100", "--port", "/dev/ttyUSB1", "--port", "/dev/ttyUSB2"},
         "", d20, 0, {"/dev/ttyUSB0=10.1.2.100", "/dev/ttyUSB1=10.1.2.101", "/dev/ttyUSB2=10.1.2.102"}, ""},
        {"one --box-ip per port, in the same order",
         {"--port", "/dev/ttyUSB0", "--box-ip", "10.0.0.9", "--port", "/dev/ttyUSB1", "--box-ip", "10.0.0.3"}, "",
         d20, 0, {"/dev/ttyUSB0=10.0.0.9", "/dev/ttyUSB1=10.0.0.3"}, ""},
        {"without --net the boxes still get their addresses",
         {"--no-net", "--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1"}, "", d20, 0,
         {"/dev/ttyUSB0=192.168.0.20", "/dev/ttyUSB1=192.168.0.21"}, ""},
        {"counting ends at .254", {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "--box-ip", "192.168.0.253"},
         "", d20, 0, {"/dev/ttyUSB0=192.168.0.253", "/dev/ttyUSB1=192.168.0.254"}, ""},
        {"past .254 is refused, not wrapped",
         {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "--port", "/dev/ttyUSB2", "--box-ip", "192.168.0.253"},
         "", d20, 2, {}, "no address is left for box 3 of 3 (/dev/ttyUSB2)"},
        {"a first box at .254 leaves none for the second",
         {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "--box-ip", "10.0.0.254"}, "", d20, 2, {},
         "never wrap to .0, .255 or another network"},
        {"nor at .255", {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "--box-ip", "10.0.0.255"}, "", d20, 2,
         {}, "no address is left for box 2 of 2"},
        {"a stored address that is none is no start for counting",
         {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1"}, "", "box", 2, {}, "no address to count up from"},
        {"nor one the lenient reading would take",
         {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1"}, "", "10.0.0.300", 2, {}, "give --box-ip"},
        {"--box-ip neither once nor once per port",
         {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "--port", "/dev/ttyUSB2", "--box-ip", "10.0.0.1",
          "--box-ip", "10.0.0.2"},
         "", d20, 2, {}, "--box-ip is given 2 times for 3 ports"},
        {"more addresses than ports",
         {"--port", "/dev/ttyUSB0", "--box-ip", "10.0.0.1", "--box-ip", "10.0.0.2"}, "", d20, 2, {},
         "given 2 times for 1 port"},
        {"the stored port with two addresses", {"--box-ip", "10.0.0.1", "--box-ip", "10.0.0.2"}, "/dev/ttyS0", d20, 2,
         {}, "once per --port"},
        {"two boxes never share an address",
         {"--port", "/dev/ttyUSB0", "--box-ip", "10.0.0.5", "--port", "/dev/ttyUSB1", "--box-ip", "10.0.0.5"}, "",
         d20, 2, {}, "the box address 10.0.0.5 is given for both /dev/ttyUSB0 and /dev/ttyUSB1"},
        {"nor written with a leading zero",
         {"--port", "/dev/ttyUSB0", "--box-ip", "10.0.0.5", "--port", "/dev/ttyUSB1", "--box-ip", "10.0.0.005"}, "",
         d20, 2, {}, "never share an address"},
        {"the same port twice", {"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB0"}, "", d20, 2, {},
         "--port /dev/ttyUSB0 and --port /dev/ttyUSB0 are the same device"},
        {"the same absent path written otherwise",
         {"--port", "/nonexistent/zt/tty", "--port", "/nonexistent/zt/./x/../tty"}, "", d20, 2, {}, "same device"},
        {"a relative path and its absolute one", {"--port", "zt-no-such-tty", "--port", cwd + "/zt-no-such-tty"},
         "", d20, 2, {}, "same device"},
        {"a link to the same device", {"--port", "{a}", "--port", "{b}", "--port", "{link}"}, "", d20, 2, {},
         "same device"},
        {"a hard link: the same inode", {"--port", "{hard}", "--port", "{a}"}, "", d20, 2, {}, "same device"},
        {"two devices that exist", {"--port", "{a}", "--port", "{b}"}, "", d20, 0,
         {"{a}=192.168.0.20", "{b}=192.168.0.21"}, ""},
        {"one that exists and one that does not", {"--port", "{a}", "--port", "{dir}/ttyC"}, "", d20, 0,
         {"{a}=192.168.0.20", "{dir}/ttyC=192.168.0.21"}, ""},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        CliOptions options;
        QString error;
        // The command is added last because a line without one does not parse. A failure here ends
        // the whole test, not just this row.
        ASSERT_TRUE(ParseCommandLine(files.expand(c.args) << QStringLiteral("detect"), &options, &error))
            << error.toStdString();
        // New for each row, so boxes of an earlier row cannot be mistaken for this one's.
        std::vector<PlannedBox> boxes;
        const int status = PlanBoxes(options, c.defaultPort, c.defaultBoxIp, &boxes, &error);
        EXPECT_EQ(status, c.status) << error.toStdString();
        // One text per box lets a single comparison check the ports, the addresses, their order
        // and the number of boxes.
        QStringList planned;
        for (const PlannedBox& box : boxes)
            planned << box.port + u'=' + box.boxIp;
        // Also checked for refused rows, whose expected list is empty: a refusal must not leave
        // half a plan behind.
        EXPECT_EQ(planned, files.expand(c.boxes));
        if (c.status != 0) {
            EXPECT_TRUE(error.contains(QString::fromLatin1(c.refusal))) << error.toStdString();
        }
    }
}

// One --box-ip for two ports belongs to the first box. The second address is counted from it and
// must not be marked, although it too follows from what the user typed.
TEST(BoxPlan, AGivenAddressIsMarkedAsGiven)
{
    CliOptions options;
    QString error;
    ASSERT_TRUE(ParseCommandLine({"--port", "/dev/ttyUSB0", "--box-ip", "10.0.0.4", "--port", "/dev/ttyUSB1", "ping"},
                                 &options, &error));
    std::vector<PlannedBox> boxes;
    ASSERT_EQ(PlanBoxes(options, QString(), QStringLiteral("192.168.0.20"), &boxes, &error), 0)
        << error.toStdString();
    // Must stop the test on a wrong count, as the lines below index both boxes.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[0].boxIpGiven);
    EXPECT_FALSE(boxes[1].boxIpGiven);
    EXPECT_EQ(boxes[1].boxIp, QStringLiteral("10.0.0.5"));
}

TEST(BoxPlan, NextAddressStaysBelowTheBroadcast)
{
    // A null second entry means that no next address may be returned.
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.0.20", "192.168.0.21"}, {"10.0.0.0", "10.0.0.1"}, {"10.0.0.253", "10.0.0.254"},
        {"10.0.0.254", nullptr},          {"10.0.0.255", nullptr},   {"10.0.255.254", nullptr},
        {"not.an.address.1", nullptr},    {"10.0.0", nullptr},       {"10.0.0.300", nullptr},
    };
    for (const auto& [from, next] : cases) {
        SCOPED_TRACE(from);
        const std::optional<QString> got = NextBoxIp(QString::fromLatin1(from));
        // value_or makes a missing result show up as "(none)" in the failure. In the other branch
        // the value is read only when the check fails, which is when there is one.
        if (next)
            EXPECT_EQ(got.value_or(QStringLiteral("(none)")), QString::fromLatin1(next));
        else
            EXPECT_FALSE(got.has_value()) << got->toStdString();
    }
}

// The defaults come from the window's stored settings, only read.
TEST(BoxPlan, StoredSettingsGiveTheDefaults)
{
    // Must name the same store that StoredBoxIp and StoredPort read, or the values set below would
    // not reach them.
    QSettings store(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
    // Both keys are cleared first, so that the built-in defaults show: an address for the box, but
    // an empty text for the port.
    store.remove(QStringLiteral("BoxIP"));
    store.remove(QStringLiteral("ComPort"));
    // Writes the pending changes out before the functions under test look at the store.
    store.sync();
    EXPECT_EQ(StoredBoxIp(), QStringLiteral("192.168.0.20"));
    EXPECT_EQ(StoredPort(), QString());
    store.setValue(QStringLiteral("BoxIP"), QStringLiteral("10.9.8.7"));
    store.setValue(QStringLiteral("ComPort"), QStringLiteral("/dev/ttyACM3"));
    store.sync();
    EXPECT_EQ(StoredBoxIp(), QStringLiteral("10.9.8.7"));
    EXPECT_EQ(StoredPort(), QStringLiteral("/dev/ttyACM3"));
    // Leaves neither test value behind for whatever reads this store next.
    store.remove(QStringLiteral("BoxIP"));
    store.remove(QStringLiteral("ComPort"));
}

// The command line keeps every --port and --box-ip in order; the single
// options keep the last, as one box always had them.
TEST(CliParse, KeepsEveryPortAndBoxAddressInOrder)
{
    // Both spellings of the options are mixed, and the addresses are deliberately not in rising
    // order, so sorting or grouping by form would be noticed.
    CliOptions o;
    QString error;
    ASSERT_TRUE(ParseCommandLine({"--port", "/dev/ttyUSB1", "--box-ip=10.0.0.2", "--port=rel/tty", "--box-ip",
                                  "10.0.0.1", "--port", "/dev/ttyUSB0", "detect"},
                                 &o, &error))
        << error.toStdString();
    // The relative port is made absolute while parsing, so the plan later compares full paths.
    EXPECT_EQ(o.ports, (QStringList{"/dev/ttyUSB1", QDir::current().absoluteFilePath("rel/tty"), "/dev/ttyUSB0"}));
    EXPECT_EQ(o.boxIps, (QStringList{"10.0.0.2", "10.0.0.1"}));
    // The last --port wins here, while the list above still has it in third place.
    EXPECT_EQ(o.port.value_or(""), "/dev/ttyUSB0");
    EXPECT_EQ(o.boxIp.value_or(""), "10.0.0.1");

    CliOptions one;
    ASSERT_TRUE(ParseCommandLine({"--port", "/dev/ttyUSB0", "detect"}, &one, &error));
    EXPECT_EQ(one.ports, QStringList{"/dev/ttyUSB0"});
    // Without --box-ip the list stays empty; the default address is no part of the options and
    // reaches PlanBoxes as an argument of its own.
    EXPECT_TRUE(one.boxIps.isEmpty());
}

} // namespace
