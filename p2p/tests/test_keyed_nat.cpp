// Keyed sessions across two NATs: a secure echo over the hole-punched path,
// the UDP relay and the TCP relay, with the client's wire captured on the
// UDP paths.

#include <gtest/gtest.h>

#include <string>

#include "kx_internet.h"
#include "kx_wire_capture.h"
#include "netns.h"
#include "subprocess.h"

namespace {

using kxnet::Field;
using kxnet::Internet;
using kxnet::NatTopology;

const char kUid[] = "KXNATKEY000000000001";

// Connects with mode 1 and echoes 1 MiB; the client's datagrams are
// captured when `capture` is given.
std::string SecureEcho(Internet &net, const std::string &tag, std::vector<std::string> extra, std::string *capture)
{
    cms::test::Subprocess *tap = nullptr;
    const std::string file = net.Dir(tag) + ".cap";
    if (capture) {
        tap = net.Start(NatTopology::kHostA, tag + "-tap", {KX_TAP_PATH, file, "120000"});
        EXPECT_NE(tap, nullptr);
        EXPECT_TRUE(net.WaitLine(tag + "-tap", "READY"));
    }
    std::vector<std::string> args = {"connect", kUid, "--mode", "1", "--key", "across", "--echo", "1048576"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out = net.Client(tag, args);
    if (tap) {
        tap->Kill(15);
        *capture = cms::test::ReadFile(file);
    }
    return out;
}

TEST(KeyedNat, SecureEchoOverThePunchedPathAndBothRelays)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    net.Server("0x0205 drop\n");  // no relay: the punched path
    net.Device("dev", kUid, {"--mode", "1", "--key", "across"});
    std::string wire;
    std::string out = SecureEcho(net, "punch", {}, &wire);
    EXPECT_EQ(0, Field(out, "MODE")) << out << net.Read("dev");
    EXPECT_EQ(1, Field(out, "SECURE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 1048576 OK")) << out;
    EXPECT_GT(wire.size(), 256u * 1024);  // most of the echo was seen
    EXPECT_EQ(0, kxcap::PlainDatagrams(wire));

    // Punching blocked between the NATs: the UDP relay.
    net.Script("");
    ASSERT_TRUE(net.topo().BlockBetweenNats(true)) << net.topo().error();
    out = SecureEcho(net, "udprelay", {}, &wire);
    EXPECT_EQ(1, Field(out, "MODE")) << out;
    EXPECT_EQ(1, Field(out, "RELAYTYPE")) << out;
    EXPECT_EQ(1, Field(out, "SECURE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 1048576 OK")) << out;
    EXPECT_GT(wire.size(), 256u * 1024);  // most of the echo was seen
    EXPECT_EQ(0, kxcap::PlainDatagrams(wire));

    out = SecureEcho(net, "tcprelay", {"--tcp-relay"}, nullptr);
    EXPECT_EQ(2, Field(out, "RELAYTYPE")) << out;
    EXPECT_EQ(1, Field(out, "SECURE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 1048576 OK")) << out << net.Read("dev");
}

}  // namespace
