// Sessions between two processes in two namespaces joined by a veth pair:
// seeded data, reliable messages under loss, a stopped peer's time-out and
// a close seen by the other end.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "ns_processes.h"
#include "wait.h"

namespace {

using cms::test::NsProcesses;

constexpr const char *kPort = "40111";

// Words of the first output line that starts with `prefix`.
std::vector<std::string> wordsOf(const std::string &out, const std::string &prefix)
{
    for (const std::string &l : cms::test::Lines(out)) {
        if (l.rfind(prefix, 0) != 0) continue;
        std::istringstream in(l);
        std::vector<std::string> w;
        std::string x;
        while (in >> x) w.push_back(x);
        return w;
    }
    return {};
}

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        ASSERT_TRUE(set_.ns().ok()) << set_.ns().error();
    }
    // A sanitizer build's report in either end fails the test.
    void TearDown() override
    {
        for (const char *name : {"device", "client"})
            EXPECT_FALSE(cms::test::Contains(set_.Read(name), "Sanitizer")) << set_.Read(name);
    }
    // Starts both ends; each side's command follows its role.
    void start(std::vector<std::string> device_cmd, std::vector<std::string> client_cmd)
    {
        std::vector<std::string> d = {ZT2_SESSION_PEER, "device", kPort, set_.ns().Addr(1), kPort};
        d.insert(d.end(), device_cmd.begin(), device_cmd.end());
        std::vector<std::string> c = {ZT2_SESSION_PEER, "client", kPort, set_.ns().Addr(0), kPort};
        c.insert(c.end(), client_cmd.begin(), client_cmd.end());
        device_ = set_.Start(0, "device", d);
        client_ = set_.Start(1, "client", c);
        ASSERT_TRUE(device_ && client_);
        ASSERT_TRUE(set_.WaitText("device", "READY", 30000)) << set_.Read("device");
        ASSERT_TRUE(set_.WaitText("client", "READY", 30000)) << set_.Read("client");
    }
    // Random loss on every datagram in and out of the device's namespace.
    void loss(const char *probability)
    {
        for (const char *chain : {"INPUT", "OUTPUT"})
            ASSERT_EQ(0, set_.ns().Run(0, {"iptables", "-A", chain, "-p", "udp", "-m", "statistic", "--mode", "random",
                                           "--probability", probability, "-j", "DROP"}));
    }

    NsProcesses set_{2};
    cms::test::Subprocess *device_ = nullptr;
    cms::test::Subprocess *client_ = nullptr;
};

TEST_F(TwoProcesses, SeededDataArrivesInOrderWithLossesFlagged)
{
    start({"sink", "3", "3000", "77", "1388"}, {"source", "3", "3000", "77", "1388"});
    ASSERT_TRUE(set_.WaitText("client", "SENT", 60000)) << set_.Read("client");
    ASSERT_TRUE(set_.WaitText("device", "GOT", 60000)) << set_.Read("device");
    std::vector<std::string> got = wordsOf(set_.Read("device"), "GOT");
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ("0", got[2]) << "bad packets";
    // A datagram dropped on a busy host is allowed; the loss flag must then
    // mark exactly the packets that follow a gap.
    EXPECT_EQ(got[3], got[4]) << "lost flags against gaps seen";
    EXPECT_GE(atoi(got[1].c_str()), 1500);
}

TEST_F(TwoProcesses, ReliableMessagesAreEachDeliveredOnceUnderFivePercentLoss)
{
    start({"rsink", "4", "400", "5"}, {"rsource", "4", "400", "5"});
    loss("0.05");
    ASSERT_TRUE(set_.WaitText("device", "RGOT", 120000)) << set_.Read("device");
    EXPECT_EQ((std::vector<std::string>{"RGOT", "400", "0"}), wordsOf(set_.Read("device"), "RGOT"));
    ASSERT_TRUE(set_.WaitText("client", "RSENT", 60000)) << set_.Read("client");
}

TEST_F(TwoProcesses, AStoppedPeerTimesTheSessionOutAtStatusAndChannels)
{
    start({"watch", "5", "60000"}, {"watch", "60", "60000"});
    ASSERT_TRUE(set_.WaitText("device", "WATCHING", 10000));
    kill(client_->pid(), SIGSTOP);
    uint64_t stopped = cms::test::NowMs();
    EXPECT_TRUE(set_.WaitText("device", "EV S-23", 30000)) << set_.Read("device");
    EXPECT_TRUE(set_.WaitText("device", "EV R0:-23", 1000));
    EXPECT_TRUE(set_.WaitText("device", "EV R2:-23", 1000));
    EXPECT_LE(cms::test::NowMs() - stopped, 5000u + 2000u + 1000u) << "the alive time-out plus a tick or two";
    kill(client_->pid(), SIGCONT);
}

TEST_F(TwoProcesses, ACloseReachesTheOtherEnd)
{
    start({"watch", "60", "60000"}, {"close", "300"});
    EXPECT_TRUE(set_.WaitText("device", "EV S-22", 20000)) << set_.Read("device");
    EXPECT_TRUE(set_.WaitText("device", "EV R0:-22", 1000));
}

}  // namespace
