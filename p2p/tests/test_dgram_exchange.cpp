// Two processes, each with its own library, exchange datagrams through the
// send routine, the receive thread and the dispatcher.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "netns.h"

namespace {

struct Proc {
    FILE *out = nullptr;
    std::string line()
    {
        char buf[256];
        if (!out || !fgets(buf, sizeof buf, out)) return "";
        return buf;
    }
    int wait()
    {
        int st = out ? pclose(out) : -1;
        out = nullptr;
        return st;
    }
    ~Proc() { wait(); }
};

// Runs an echo peer (command prefix `echo_prefix`) and a probing peer
// (`probe_prefix`) that reaches it at `echo_ip`.
void exchange(const std::string &echo_prefix, const std::string &probe_prefix, const std::string &echo_ip, int count)
{
    Proc echo;
    std::string cmd = echo_prefix + KX_PEER_PATH " echo 0 30000";
    echo.out = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, echo.out);
    std::string ready = echo.line();
    int port = 0;
    ASSERT_EQ(1, sscanf(ready.c_str(), "READY %d", &port)) << ready;
    ASSERT_GT(port, 0);

    Proc probe;
    if (echo_ip.empty())  // reach it by subnet broadcast
        cmd = probe_prefix + KX_PEER_PATH " bprobe " + std::to_string(port) + " " + std::to_string(count) + " 20000";
    else
        cmd = probe_prefix + KX_PEER_PATH " probe " + echo_ip + " " + std::to_string(port) + " " +
              std::to_string(count) + " 20000";
    probe.out = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, probe.out);
    ASSERT_EQ(0, probe.line().rfind("READY ", 0));
    std::string result = probe.line();
    int echoed = -1, bad = -1;
    ASSERT_EQ(2, sscanf(result.c_str(), "ECHOED %d BAD %d", &echoed, &bad)) << result;
    EXPECT_EQ(count, echoed);
    EXPECT_EQ(0, bad);
    EXPECT_EQ(0, probe.wait());
    EXPECT_EQ(0, echo.wait());  // the echo peer ended on the quit message
}

TEST(DgramExchange, Loopback) { exchange("", "", "127.0.0.1", 500); }

}  // namespace

namespace {

std::string in(const cms::test::NetnsGroup &g, int i) { return "ip netns exec " + g.Name(i) + " "; }

TEST(DgramExchange, AcrossVethBetweenNamespaces)
{
    CMS_REQUIRE_NETNS();
    cms::test::NetnsGroup ns(2);
    ASSERT_TRUE(ns.ok()) << ns.error();
    exchange(in(ns, 0), in(ns, 1), ns.Addr(0), 300);
}

TEST(DgramExchange, SubnetBroadcastAcrossVeth)
{
    CMS_REQUIRE_NETNS();
    cms::test::NetnsGroup ns(2);
    ASSERT_TRUE(ns.ok()) << ns.error();
    exchange(in(ns, 0), in(ns, 1), "", 50);
}

}  // namespace
