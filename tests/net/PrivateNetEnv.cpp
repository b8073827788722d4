// Moves the test process into a network namespace of its own before any
// test runs, so that its ports, routes and neighbours are its own.
#include "NetTestUtil.h"

#include <gtest/gtest.h>

namespace zt::test {

namespace {

PrivateNet g_net;

class PrivateNetEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_net.entered = EnterFreshNetNamespace(&g_net.why);
        if (!g_net.entered)
            return;
        // A link with a route for 255.255.255.255, so that broadcasts can be
        // sent (the stack hands them back to local sockets too); addresses
        // behind it get ARP entries of their own.  No default route: name
        // look-ups fail at once instead of waiting for a server.
        g_net.link = Ip({"link", "add", "ztu0", "type", "veth", "peer", "name", "ztu1"})
            && Ip({"addr", "add", "10.77.0.1/24", "dev", "ztu0"})
            && Ip({"link", "set", "ztu0", "up"}) && Ip({"link", "set", "ztu1", "up"})
            && Ip({"route", "add", "255.255.255.255/32", "dev", "ztu0"});
        if (!g_net.link)
            g_net.why = QStringLiteral("could not set up the veth link ztu0");
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PrivateNetEnvironment);

} // namespace

const PrivateNet& ThePrivateNet()
{
    return g_net;
}

} // namespace zt::test
