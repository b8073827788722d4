#include "net/IPHelper.h"

#include "net/LocalIPs.h"

#include <QHostAddress>
#include <gtest/gtest.h>

namespace {

using zt::MacFromArpTable;
using zt::MacText;

const char* const kHeader =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(MacText, UpperCaseHexBytesJoinedByDashes)
{
    const std::uint8_t box[6] = {0x02, 0x5A, 0x7E, 0x01, 0x02, 0x0A};
    EXPECT_EQ(MacText(box, 6), QStringLiteral("02-5A-7E-01-02-0A"));
    const std::uint8_t two[2] = {0xAB, 0x00};
    EXPECT_EQ(MacText(two, 2), QStringLiteral("AB-00"));
    const std::uint8_t eight[8] = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88};
    EXPECT_EQ(MacText(eight, 8), QStringLiteral("FF-EE-DD-CC-BB-AA-99-88"));
}

TEST(MacText, NoBytesGiveTheZeroAddress)
{
    const std::uint8_t box[6] = {0x02, 0x5A, 0x7E, 0x01, 0x02, 0x0A};
    EXPECT_EQ(MacText(box, 0), QStringLiteral("00-00-00-00-00-00"));
}

TEST(MacFromArpTable, FindsTheRowOfTheAddress)
{
    const QString table = QString::fromLatin1(kHeader)
        + QStringLiteral("192.168.250.1    0x1         0x2         00:11:22:33:44:55     *        eth0\n"
                         "192.168.250.2    0x1         0x2         02:5a:7e:00:00:01     *        veth0\n");
    EXPECT_EQ(MacFromArpTable(table, QStringLiteral("192.168.250.2")), QStringLiteral("02-5A-7E-00-00-01"));
    EXPECT_EQ(MacFromArpTable(table, QStringLiteral("192.168.250.1")), QStringLiteral("00-11-22-33-44-55"));
}

TEST(MacFromArpTable, LaterRowReplacesAnEarlierOne)
{
    const QString table = QString::fromLatin1(kHeader)
        + QStringLiteral("10.0.0.11        0x1         0x2         02:5a:7e:00:00:01     *        eth0\n"
                         "10.0.0.12        0x1         0x2         aa:bb:cc:dd:ee:ff     *        eth0\n"
                         "10.0.0.11        0x1         0x2         00:1e:2f:3a:4b:5c     *        eth1\n");
    EXPECT_EQ(MacFromArpTable(table, QStringLiteral("10.0.0.11")), QStringLiteral("00-1E-2F-3A-4B-5C"));
}

TEST(MacFromArpTable, IncompleteEntryGivesTheZeroAddress)
{
    const QString table = QString::fromLatin1(kHeader)
        + QStringLiteral("10.0.0.11        0x1         0x0         00:00:00:00:00:00     *        eth0\n");
    EXPECT_EQ(MacFromArpTable(table, QStringLiteral("10.0.0.11")), QStringLiteral("00-00-00-00-00-00"));
}

TEST(MacFromArpTable, NothingFoundGivesEmptyText)
{
    const QString rows = QString::fromLatin1(kHeader)
        + QStringLiteral("10.0.0.110       0x1         0x2         02:5a:7e:00:00:01     *        eth0\n"
                         "110.0.0.11       0x1         0x2         02:5a:7e:00:00:02     *        eth0\n");
    EXPECT_EQ(MacFromArpTable(rows, QStringLiteral("10.0.0.11")), QString());
    EXPECT_EQ(MacFromArpTable(QString::fromLatin1(kHeader), QStringLiteral("10.0.0.11")), QString());
    EXPECT_EQ(MacFromArpTable(QString(), QStringLiteral("10.0.0.11")), QString());
    // The header is never a row, whatever it holds.
    EXPECT_EQ(MacFromArpTable(QStringLiteral("10.0.0.11 0x1 0x2 02:5a:7e:00:00:01 * eth0\n"),
                              QStringLiteral("10.0.0.11")),
              QString());
}

TEST(MacFromArpTable, AddressTextIsReadAsFourDecimalNumbers)
{
    const QString table = QString::fromLatin1(kHeader)
        + QStringLiteral("10.0.0.11        0x1         0x2         02:5a:7e:00:00:01     *        eth0\n");
    EXPECT_EQ(MacFromArpTable(table, QStringLiteral("10.0.0.267")), QStringLiteral("02-5A-7E-00-00-01"));
    EXPECT_EQ(MacFromArpTable(table, QStringLiteral("10.0.0")), QString());
    EXPECT_EQ(MacFromArpTable(table, QStringLiteral("10.0.0.x")), QString());
}

TEST(IPHelper, ReadsTheSystemsArpTable)
{
    ASSERT_TRUE(zt::LoadIpHlpApi());
    EXPECT_TRUE(zt::LoadIpHlpApi());
    // Loopback never has an ARP entry.
    EXPECT_EQ(zt::GetMacForIp(QStringLiteral("127.0.0.1")), QString());
}

TEST(LocalIPv4Addresses, HoldsLoopbackAndOnlyIPv4)
{
    const QStringList addresses = zt::LocalIPv4Addresses();
    EXPECT_TRUE(addresses.contains(QStringLiteral("127.0.0.1")));
    for (const QString& text : addresses) {
        QHostAddress address;
        ASSERT_TRUE(address.setAddress(text)) << text.toStdString();
        EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol) << text.toStdString();
        EXPECT_EQ(address.toString(), text); // plain dotted decimal
    }
}

} // namespace
