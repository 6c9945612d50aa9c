// A client behind one NAT reaches a device behind another by its UID, as in
// the field: a real client (kx_client) and a real device (kx_device) in
// namespaces of their own, the scriptable test server (kx_server) on the
// "internet" between them.

#include <gtest/gtest.h>

#include <string>

#include "kx_internet.h"
#include "netns.h"

namespace {

using cms::test::HasLine;
using kxnet::Field;
using kxnet::Internet;
using kxnet::ServerLines;

const char kUid[] = "KXNATDEV000000000001";

TEST(NatConnect, HolePunchAcrossTwoPortPreservingNats) {
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    // No relay: the session must come from hole punching.
    net.Server("0x0205 drop\n");
    net.Device("dev", kUid);
    std::string out = net.Client("c", {"connect", kUid, "--parallel", "--echo", "1048576"});
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out << net.Read("server");
    if (getenv("KX_DUMP")) {
        system(("cp " + net.Dir("c") + "/log_kestrix.txt /tmp/kxdbg/client.log").c_str());
        system(("cp " + net.Dir("dev") + "/log_kestrix.txt /tmp/kxdbg/dev.log").c_str());
        system(("cp " + net.Out("server") + " /tmp/kxdbg/server.log").c_str());
    }
    EXPECT_EQ(0, Field(out, "MODE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 1048576 OK")) << out;
}

}  // namespace
