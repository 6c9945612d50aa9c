// Two processes, each with its own library, exchange datagrams through the
// send routine, the receive thread and the dispatcher.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

struct Proc {
    FILE *out = nullptr;
    std::string line() {
        char buf[256];
        if (!out || !fgets(buf, sizeof buf, out)) return "";
        return buf;
    }
    int wait() {
        int st = out ? pclose(out) : -1;
        out = nullptr;
        return st;
    }
    ~Proc() { wait(); }
};

// Runs an echo peer (command prefix `echo_prefix`) and a probing peer
// (`probe_prefix`) that reaches it at `echo_ip`.
void exchange(const std::string &echo_prefix, const std::string &probe_prefix,
              const std::string &echo_ip, int count) {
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
        cmd = probe_prefix + KX_PEER_PATH " bprobe " + std::to_string(port) + " " +
              std::to_string(count) + " 20000";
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

// Two namespaces joined by a veth pair, made and removed by this test.
class NetnsPair {
public:
    NetnsPair() {
        std::string tag = std::to_string(getpid() % 100000);
        a_ = "kxA" + tag;
        b_ = "kxB" + tag;
        std::string va = "kxva" + tag, vb = "kxvb" + tag;
        ok_ = run("ip netns add " + a_) && run("ip netns add " + b_) &&
              run("ip link add " + va + " type veth peer name " + vb) &&
              run("ip link set " + va + " netns " + a_) && run("ip link set " + vb + " netns " + b_) &&
              run(in(a_) + "ip addr add 10.213.7.1/24 dev " + va) &&
              run(in(b_) + "ip addr add 10.213.7.2/24 dev " + vb) &&
              run(in(a_) + "ip link set " + va + " up") && run(in(b_) + "ip link set " + vb + " up") &&
              run(in(a_) + "ip link set lo up") && run(in(b_) + "ip link set lo up");
    }
    ~NetnsPair() {
        run("ip netns del " + a_ + " 2>/dev/null");  // removes the veth pair with it
        run("ip netns del " + b_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    static std::string in(const std::string &ns) { return "ip netns exec " + ns + " "; }
    const std::string &a() const { return a_; }
    const std::string &b() const { return b_; }

private:
    static bool run(const std::string &cmd) { return system(cmd.c_str()) == 0; }
    std::string a_, b_;
    bool ok_ = false;
};

TEST(DgramExchange, AcrossVethBetweenNamespaces) {
    if (geteuid() != 0) {
        if (getenv("CI")) FAIL() << "namespace tests must run as root in CI";
        GTEST_SKIP() << "needs root for network namespaces";
    }
    NetnsPair ns;
    ASSERT_TRUE(ns.ok()) << "could not set up the test namespaces";
    exchange(NetnsPair::in(ns.a()), NetnsPair::in(ns.b()), "10.213.7.1", 300);
}

TEST(DgramExchange, SubnetBroadcastAcrossVeth) {
    if (geteuid() != 0) {
        if (getenv("CI")) FAIL() << "namespace tests must run as root in CI";
        GTEST_SKIP() << "needs root for network namespaces";
    }
    NetnsPair ns;
    ASSERT_TRUE(ns.ok()) << "could not set up the test namespaces";
    exchange(NetnsPair::in(ns.a()), NetnsPair::in(ns.b()), "", 50);
}

}  // namespace
