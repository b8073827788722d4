// The ARP lookup and the ping against the private namespace's veth link.
#include "net/IPHelper.h"
#include "net/Ping.h"

#include "NetTestUtil.h"
#include "common/Clock.h"

#include <gtest/gtest.h>

namespace {

using zt::test::Ip;
using zt::test::ThePrivateNet;

#define NEED_LINK()                                                                   \
    if (!ThePrivateNet().link)                                                        \
    GTEST_SKIP() << "no private network: " << ThePrivateNet().why.toStdString()

TEST(ArpNeighbours, GetMacForIpReadsTheKernelsTable)
{
    NEED_LINK();
    ASSERT_TRUE(Ip({"neigh", "replace", "10.77.0.20", "lladdr", "02:5a:7e:12:34:0a", "dev", "ztu0", "nud",
                    "permanent"}));
    ASSERT_TRUE(Ip({"neigh", "replace", "10.77.0.21", "lladdr", "00:1b:2c:3d:4e:5f", "dev", "ztu0", "nud",
                    "permanent"}));
    ASSERT_TRUE(zt::LoadIpHlpApi());
    EXPECT_EQ(zt::GetMacForIp(QStringLiteral("10.77.0.20")), QStringLiteral("02-5A-7E-12-34-0A"));
    EXPECT_EQ(zt::GetMacForIp(QStringLiteral("10.77.0.21")), QStringLiteral("00-1B-2C-3D-4E-5F"));
    EXPECT_EQ(zt::GetMacForIp(QStringLiteral("10.77.0.22")), QString());
}

TEST(ArpNeighbours, AddressBehindTheLinkThatNobodyHoldsDoesNotAnswer)
{
    NEED_LINK();
    const auto start = zt::NowMs();
    EXPECT_FALSE(zt::PingAddress(QStringLiteral("10.77.0.30"), 300));
    const auto elapsed = zt::NowMs() - start;
    EXPECT_GE(elapsed, 299);
    EXPECT_LT(elapsed, 300 + 3000);
}

} // namespace
