// Who a device counts as private and as local: the address classes both
// generations decide by number, and the table of knocks it expects, where
// its local network's searchers never push out what a server arranged.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address_classes.h"
#include "connect_gate.h"
#include "loopback_tap.h"
#include "pelk_addr_class.h"
#include "zolt_network.h"

namespace {

using cms::test::Mapped;

sockaddr_in addr(const std::string &ip, uint16_t port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Moves this thread into a namespace of the test's own with loopback only,
// then puts each address on its loopback.
::testing::AssertionResult enterWith(cms::test::OwnLoopbackNet &net, const std::vector<std::string> &addrs)
{
    std::string why;
    if (!net.Enter(&why)) return ::testing::AssertionFailure() << why;
    for (const std::string &a : addrs)
        if (net.Run({"ip", "addr", "add", a, "dev", "lo", "nodad"}) != 0)
            return ::testing::AssertionFailure() << "cannot add " << a;
    return ::testing::AssertionSuccess();
}

TEST(AddressClasses, PrivateIsDecidedByNumberInEveryForm)
{
    for (const auto &c : cms::test::PrivateIpv4Table()) {
        EXPECT_EQ(c.is_private ? 1 : 0, IsPrivateIP(addr(c.ip).sin_addr.s_addr)) << c.ip;
        EXPECT_EQ(c.is_private, pelk_addr_private_text(c.ip)) << c.ip;
        EXPECT_EQ(c.is_private, pelk_addr_private_text(Mapped(c.ip).c_str())) << Mapped(c.ip);
    }
    struct {
        const char *text;
        bool is_private;
    } other[] = {
        {"fe80::1", true},          {"fe80::1%eth0", true},    {"febf::9", true}, {"fec0::1", false},
        {"2001:db8::a00:1", false}, {"64:ff9b::a00:1", false}, {"::1", false},    {"::a00:1", false},
        {"10.0.0", false},          {"10.0.0.1.2", false},     {"", false},       {"::ffff:10.0.0.256", false},
        {"ffff::10.0.0.1", false},  {"10.0.0.1 ", false},      {"::ffff", false}, {"c0a8::", false},
    };
    for (const auto &c : other) EXPECT_EQ(c.is_private, pelk_addr_private_text(c.text)) << "'" << c.text << "'";
    EXPECT_FALSE(pelk_addr_private_text(nullptr));
}

// A sender is local when it is private or on the subnet of one of the
// host's interfaces, whatever its form; the networks are read again once
// forgotten.
TEST(AddressClasses, LocalSendersAreOnTheHostsOwnNetworks)
{
    CMS_REQUIRE_NETNS();
    cms::test::OwnLoopbackNet net;
    ASSERT_TRUE(enterWith(net, {"198.51.100.1/24", "2001:db8:5::1/64"}));
    PelkLocalNets nets;
    struct {
        std::string text;
        bool local;
    } cases[] = {
        {"198.51.100.7", true},
        {Mapped("198.51.100.7"), true},
        {"198.51.101.7", false},
        {"127.0.0.2", true},
        {Mapped("127.0.0.2"), true},
        {"192.168.9.9", true},
        {Mapped("101.0.0.9"), false},
        {"203.0.113.9", false},
        {Mapped("172.20.0.5"), true},
        {"2001:db8:5::9", true},
        {"2001:db8:6::9", false},
        {"::1", true},
        {"fe80::7", true},
        {"not an address", false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.local, pelk_addr_local_text(nets, c.text.c_str(), 1000)) << c.text;

    ASSERT_EQ(0, net.Run({"ip", "addr", "add", "203.0.113.1/24", "dev", "lo"}));
    pelk_local_nets_forget(nets);
    EXPECT_TRUE(pelk_addr_local_text(nets, "203.0.113.9", 1000));
}

// A source that cannot be one host is told apart by number in every form:
// the unspecified, limited broadcast and multicast addresses, and the
// network and broadcast addresses of the host's own IPv4 subnets (but for
// /31 and /32, whose every address is a host's).
TEST(AddressClasses, SourcesThatCannotBeOneHost)
{
    CMS_REQUIRE_NETNS();
    cms::test::OwnLoopbackNet net;
    ASSERT_TRUE(enterWith(net, {"192.168.77.1/24", "198.51.100.6/31", "2001:db8:5::1/64"}));
    PelkLocalNets nets;
    struct {
        std::string text;
        bool one;
    } cases[] = {
        {"192.168.77.255", false},
        {"192.168.77.0", false},
        {"192.168.77.254", true},
        {"192.168.77.1", true},
        {"192.168.78.255", true},
        {"127.255.255.255", false},
        {"127.0.0.0", false},
        {"127.0.0.2", true},
        {"198.51.100.6", true},
        {"198.51.100.7", true},
        {"255.255.255.255", false},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"223.255.255.255", true},
        {"::", false},
        {"ff02::1", false},
        {"ff05::2", false},
        {"2001:db8:5::", true},
        {"2001:db8:5::9", true},
        {"::1", true},
        {"fe80::1", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.one, pelk_addr_one_host_text(nets, c.text.c_str(), 1000)) << c.text;
        if (c.text.find(':') != std::string::npos) continue;
        EXPECT_EQ(c.one, pelk_addr_one_host_text(nets, Mapped(c.text.c_str()).c_str(), 1000)) << Mapped(c.text.c_str());
    }
}

// Every address the host has counts, however many: a host with containers,
// tunnels and several addresses an interface has more than a fixed table.
TEST(AddressClasses, EveryNetworkOfTheHostCounts)
{
    CMS_REQUIRE_NETNS();
    cms::test::OwnLoopbackNet net;
    const int kNets = 40;
    std::vector<std::string> own;
    for (int i = 0; i < kNets; ++i) own.push_back("198.18." + std::to_string(i) + ".1/24");
    ASSERT_TRUE(enterWith(net, own));
    PelkLocalNets nets;
    for (int i = 0; i < kNets; ++i) {
        const std::string peer = "198.18." + std::to_string(i) + ".9";
        EXPECT_TRUE(pelk_addr_local_text(nets, peer.c_str(), 1000)) << peer;
        const std::string edge = "198.18." + std::to_string(i) + ".255";
        EXPECT_FALSE(pelk_addr_one_host_text(nets, edge.c_str(), 1000)) << edge;
    }
    EXPECT_FALSE(pelk_addr_local_text(nets, "198.18.40.9", 1000));
}

// A device expects the knocks of a client its server's punch named; 48 local
// searchers answered after it take turns in slots of their own and leave
// that client expected, while the latest of them is expected too.
TEST(Arrangements, LocalPeersNeverPushOutWhatAServerArranged)
{
    p2pconn::Arrangements t;
    p2pconn::arrangements_clear(t);
    p2pconn::PunchTarget p{};
    p.form = 2;
    p.target = addr("203.0.113.50", 40000);
    p.random_id = 0x1234;
    p.partial_mac = 0x5678;
    const uint32_t now = 5000;
    p2pconn::arrange_punch(t, p, now);
    for (int i = 0; i < 48; ++i)
        p2pconn::arrange_lan_peer(t, addr("192.168.1." + std::to_string(10 + i), 5000), now + 1 + (uint32_t)i);

    const p2pconn::KnockIn client{nullptr, 0x1234, 0x5678, true};
    EXPECT_TRUE(p2pconn::arranged(t, client, addr("203.0.113.50", 40000), now + 100));
    const p2pconn::KnockIn any{nullptr, 0x9, 0, false};
    EXPECT_TRUE(p2pconn::arranged(t, any, addr("192.168.1.57"), now + 100));
    EXPECT_FALSE(p2pconn::arranged(t, any, addr("192.168.1.10"), now + 100));  // pushed out by later searchers
    EXPECT_FALSE(p2pconn::arranged(t, client, addr("203.0.113.50", 40000), now + p2pconn::kArrangedMs + 1));
}

}  // namespace
