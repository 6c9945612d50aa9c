// The failure codes of a connect across the internet, each brought about by
// what the scripted server answers (or a real device refuses). The clients
// run side by side, one UID each; those that wait for a step to time out
// have their server steps cut to 3 s.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix.h"
#include "kx_internet.h"
#include "netns.h"

namespace {

using kxnet::Field;
using kxnet::Internet;
using kxnet::NatTopology;

struct Case {
    const char *uid;
    int want;
    std::vector<std::string> args;
};

const char kFullDevice[] = "KXERRDEV00000000FULL";

TEST(NatErrors, ScriptedServerAnswersGiveTheirCodes)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    const std::vector<std::string> slow = {"--step-ms", "3000", "--lan-timeout", "500"};
    auto with = [&](std::vector<std::string> a, const std::vector<std::string> &more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::vector<Case> cases = {
        // Every server says the device is not logged in.
        {"KXERR000000000000090", ZOLT_ER_DEVICE_NOT_LOGGED_IN, {}},
        {"KXERR000000000000045", ZOLT_ER_DEVICE_MULTI_LOGIN, {}},
        {"KXERR000000000000043", ZOLT_ER_DEVICE_NO_RELAY, {}},
        {"KXERR000000000000024", ZOLT_ER_DEVICE_NOT_LISTENING, {}},
        {"KXERR000000000000040", ZOLT_ER_NO_TCP_SUPPORT, {"--tcp-relay"}},
        // Pre-check unanswered over UDP and TCP.
        {"KXERR000000000000019", ZOLT_ER_TCP_PRECHECK_FAILED, slow},
        // Neither punching nor the relay gets anywhere.
        {"KXERR000000000000042", ZOLT_ER_CONNECT_FAILED, with(slow, {"--p2p-timeout", "1000"})},
        // No device information although the network answers.
        {"KXERR000000000000060", ZOLT_ER_DEVICE_INFO_UNAVAILABLE, slow},
    };
    net.Server("0x0211/KXERR000000000000045 multilogin\n"
               "0x0211/KXERR000000000000043 answer\n"
               "0x0205/KXERR000000000000043 received+result -5\n"
               "0x0211/KXERR000000000000024 answer\n"
               "0x0205/KXERR000000000000024 result -1\n"
               "0x0211/KXERR000000000000040 answer+notcp\n"
               "0x0211/KXERR000000000000019 drop\n"
               "0x0211/KXERR000000000000042 answer\n"
               "0x0205/KXERR000000000000042 drop\n"
               "0x000B/KXERR000000000000060 drop\n"
               // The full device is reached by punching alone.
               "0x0205/" +
               std::string(kFullDevice) + " drop\n");
    // A device with one session slot, taken by a first client.
    net.Device("full", kFullDevice, {"--max-sessions", "1"});
    ASSERT_NE(net.Start(NatTopology::kHostA, "holder",
                        {KX_CLIENT_PATH, "connect", kFullDevice, "--parallel", "--hold", "30000"}, kxnet::ServerEnv()),
              nullptr);
    ASSERT_TRUE(net.WaitText("holder", "CONNECTED ", 30000)) << net.Read("holder") << net.Read("server");

    std::vector<cms::test::Subprocess *> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> argv = {KX_CLIENT_PATH, "connect", cases[i].uid, "--parallel"};
        argv.insert(argv.end(), cases[i].args.begin(), cases[i].args.end());
        runs.push_back(net.Start(NatTopology::kHostA, "c" + std::to_string(i), argv, kxnet::ServerEnv()));
        ASSERT_NE(runs.back(), nullptr);
    }
    auto *refused = net.Start(NatTopology::kHostA, "refused", {KX_CLIENT_PATH, "connect", kFullDevice, "--parallel"},
                              kxnet::ServerEnv());
    ASSERT_NE(refused, nullptr);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "c" + std::to_string(i);
        EXPECT_TRUE(runs[i]->Wait(60000)) << name << " did not end\n" << net.Read(name);
        EXPECT_EQ(cases[i].want, Field(net.Read(name), "ERROR")) << cases[i].uid << "\n" << net.Read(name);
    }
    // Its only slot taken, the device answers knocks with the session-limit
    // flag: a device of this protocol version gives -48.
    EXPECT_TRUE(refused->Wait(60000)) << net.Read("refused");
    EXPECT_EQ(ZOLT_ER_DEVICE_NOT_LISTENING_NEW, Field(net.Read("refused"), "ERROR"))
        << net.Read("refused") << net.Read("full");

    // No server answers a hello, and the TCP query goes unanswered: -1.
    net.Script("0x8003 drop\n0x000B@tcp drop\n");
    std::string out =
        net.Client("hello", with({"connect", "KXERR000000000000001", "--parallel", "--times", "2"}, slow), 90000);
    EXPECT_EQ(ZOLT_ER_SERVER_CHECK_FAILED, Field(out, "ERROR 0")) << out;
    EXPECT_EQ(ZOLT_ER_SERVER_CHECK_FAILED, Field(out, "ERROR 1")) << out;
    // The TCP path went to the masters' TCP ports; the second connect still
    // queries them over UDP on their UDP port.
    const std::string log = net.Read("server");
    auto udp = kxnet::ServerLines(log, {"RECV udp 0x000B", "198.51.100.10:10240", "KXERR000000000000001"});
    auto tcp = kxnet::ServerLines(log, {"RECV tcp 0x000B", "198.51.100.10:21047", "KXERR000000000000001"});
    ASSERT_GE(udp.size(), 2u) << log;
    ASSERT_FALSE(tcp.empty()) << log;
    EXPECT_LE(atol(tcp[0].c_str()), atol(udp.back().c_str())) << log;
}

}  // namespace
