/*
 * Checks how serial port names are sorted and listed. The sort is tested on fixed names first; the
 * system's list is then compared with what Qt reports, put through the same sort, so that test
 * relies on the first. The last test points the listing at a folder of its own to tell an
 * unreadable folder from an empty one.
 */
#include "serial/ComPort.h"

#include <QSerialPortInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using zt::ComPort;

namespace {

TEST(ComPortList, NamesSortNumbersByValue)
{
    struct Case {
        QStringList in;
        QStringList sorted;
    };
    // Digits compare as a number, so ttyS2 comes before ttyS10. Equal values such as 9 and 09
    // still need a fixed order: 09 goes first.
    const Case cases[] = {
        {{"/dev/ttyUSB10", "/dev/ttyS10", "/dev/ttyS2", "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS1"},
         {"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0", "/dev/ttyUSB10"}},
        {{"/dev/ttyS9", "/dev/ttyS09", "/dev/ttyS100", "/dev/ttyS19"},
         {"/dev/ttyS09", "/dev/ttyS9", "/dev/ttyS19", "/dev/ttyS100"}},
        {{"/dev/ttyS1a", "/dev/ttyS1", "/dev/ttyS"}, {"/dev/ttyS", "/dev/ttyS1", "/dev/ttyS1a"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        QStringList names = c.in;
        ComPort::SortPortNames(names);
        EXPECT_EQ(names, c.sorted) << names.join(' ').toStdString();
    }
}

TEST(ComPortList, ListsTheSystemsPortsSorted)
{
    // The old entry must vanish: a listing replaces the contents, and a failed one leaves the list
    // empty.
    QStringList ports{"stale"};
    ASSERT_TRUE(ComPort::ListPorts(ports));
    QStringList expected;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        expected << info.systemLocation();
    ComPort::SortPortNames(expected);
    EXPECT_EQ(ports, expected);
    for (const QString& p : ports)
        EXPECT_TRUE(p.startsWith(QLatin1String("/dev/"))) << p.toStdString();
}

TEST(ComPortList, NoListWhenTheTtyFolderCannotBeRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList ports{"stale"};
    EXPECT_FALSE(ComPort::ListPorts(ports, dir.filePath(QStringLiteral("no-such-class"))));
    EXPECT_TRUE(ports.isEmpty());

    ports = QStringList{"stale"};
    EXPECT_TRUE(ComPort::ListPorts(ports, dir.path()));  // readable, even if empty
    EXPECT_FALSE(ports.contains(QStringLiteral("stale")));
}

} // namespace
