// Two processes, each with its own engine, in two network namespaces: seeded
// records from one ruxpeer to the other through a veth pair with iptables
// random loss, or through the packet mover with delay, reordering and
// duplication. The hashes of what was sent and received must be equal, no
// record may arrive twice or out of order, and losses must be resent.
//
// CI moves a few MiB per case; RUX2_BIG_TRANSFER=1 moves 256 MiB. Built with
// RUXPEER_GEN (ruxlink/tests) the same cases run first-generation engines.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "mover_link.h"
#include "netns.h"
#include "ruxpeer_output.h"
#include "subprocess.h"

using cms::test::NetnsGroup;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;
using rux2test::ParseFields;
using rux2test::WaitForText;

namespace {

const uint16_t kPort = 47100;

bool Big() { return getenv("RUX2_BIG_TRANSFER") != nullptr; }

// Both ends run the generation this program was built for.
void AddGeneration(std::vector<std::string> &argv)
{
#ifdef RUXPEER_GEN
    argv.push_back("--gen");
    argv.push_back(RUXPEER_GEN);
#else
    (void)argv;
#endif
}

struct Result {
    std::map<std::string, std::string> sent, received;
    int senderExit = -1, listenerExit = -1;
};

// Listener in `lns` (of group gl), sender in `sns` (of group gs).
Result Transfer(NetnsGroup &gl, int li, NetnsGroup &gs, int si, const std::string &listenAddr, uint64_t bytes,
                std::vector<std::string> extra = {})
{
    Result r;
    TempDir dir;
    SpawnOptions lo;
    lo.argv = {RUXPEER_PATH, "listen", "--bind", listenAddr + ":" + std::to_string(kPort), "--timeout-s", "280"};
    AddGeneration(lo.argv);
    lo.stdout_path = dir.File("listen.out");
    lo.stderr_path = dir.File("listen.out");
    std::string err;
    Subprocess *l = gl.Spawn(li, lo, &err);
    EXPECT_NE(l, nullptr) << err;
    if (l == nullptr) return r;
    EXPECT_TRUE(WaitForText(dir.File("listen.out"), "READY", 10000));
    SpawnOptions so;
    so.argv = {RUXPEER_PATH,  "connect",
               "--to",        listenAddr + ":" + std::to_string(kPort),
               "--bytes",     std::to_string(bytes),
               "--seed",      "42",
               "--timeout-s", "250"};
    so.argv.insert(so.argv.end(), extra.begin(), extra.end());
    AddGeneration(so.argv);
    so.stdout_path = dir.File("send.out");
    so.stderr_path = dir.File("send.out");
    Subprocess *s = gs.Spawn(si, so, &err);
    EXPECT_NE(s, nullptr) << err;
    if (s == nullptr) return r;
    int status = 0;
    if (s->Wait(280000, &status)) r.senderExit = s->ExitCode();
    if (l->Wait(20000, &status)) r.listenerExit = l->ExitCode();
    std::string so_ = cms::test::ReadFile(dir.File("send.out"));
    std::string lo_ = cms::test::ReadFile(dir.File("listen.out"));
    r.sent = ParseFields(so_, "SENT");
    r.received = ParseFields(lo_, "RECEIVED");
    if (r.sent.empty() || r.received.empty()) ADD_FAILURE() << "no summary line";
    if (r.sent.empty() || r.received.empty() || r.senderExit != 0 || r.listenerExit != 0)
        printf("sender (exit %d):\n%s\nlistener (exit %d):\n%s\n", r.senderExit, so_.substr(0, 2000).c_str(),
               r.listenerExit, lo_.substr(0, 2000).c_str());
    return r;
}

void ExpectIntact(const Result &r, uint64_t bytes, bool expectResends)
{
    EXPECT_EQ(r.senderExit, 0);
    EXPECT_EQ(r.listenerExit, 0);
    ASSERT_FALSE(r.sent.empty());
    ASSERT_FALSE(r.received.empty());
    EXPECT_EQ(r.sent.at("bytes"), std::to_string(bytes));
    EXPECT_EQ(r.received.at("bytes"), std::to_string(bytes));
    EXPECT_EQ(r.sent.at("sha256"), r.received.at("sha256"));
    EXPECT_EQ(r.sent.at("records"), r.received.at("records"));
    EXPECT_EQ(r.received.at("disorder"), "0");  // nothing twice, nothing out of order
    if (expectResends) {
        EXPECT_GT(std::stoll(r.sent.at("resends")), 0);
    }
}

bool DropInput(NetnsGroup &g, int i, double p)
{
    return g.Run(i, {"iptables", "-A", "INPUT", "-p", "udp", "-m", "statistic", "--mode", "random", "--probability",
                     std::to_string(p), "-j", "DROP"}) == 0;
}

struct LossCase {
    const char *name;
    double loss;
};

class IptablesLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(IptablesLoss, RecordsCrossIntact)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    if (GetParam().loss > 0) {
        ASSERT_TRUE(DropInput(g, 0, GetParam().loss));
        ASSERT_TRUE(DropInput(g, 1, GetParam().loss));
    }
    uint64_t bytes = Big() ? 256ull << 20 : 16ull << 20;
    Result r = Transfer(g, 1, g, 0, g.Addr(1), bytes);
    ExpectIntact(r, bytes, GetParam().loss > 0);
    printf("%s: %s MB/s over %s s\n", GetParam().name, r.sent["rate"].c_str(), r.sent["seconds"].c_str());
}

INSTANTIATE_TEST_SUITE_P(Veth, IptablesLoss,
                         ::testing::Values(LossCase{"clean", 0}, LossCase{"loss1", 0.01}, LossCase{"loss5", 0.05}),
                         [](const ::testing::TestParamInfo<LossCase> &i) { return std::string(i.param.name); });

struct MoverCase {
    const char *name;
    const char *link;
    bool expectResends;
    bool sdk;
};

class ThroughTheMover : public ::testing::TestWithParam<MoverCase> {};

TEST_P(ThroughTheMover, RecordsCrossIntact)
{
    CMS_REQUIRE_NETNS();
    netmover::MoverLink m;
    std::string err;
    ASSERT_TRUE(m.Start(NETMOVER_PATH, GetParam().link, &err)) << err;
    uint64_t bytes = Big() ? 256ull << 20 : 6ull << 20;
    std::vector<std::string> extra;
    if (GetParam().sdk) extra.push_back("--sdk");
#ifdef RUXPEER_GEN
    // The SDK's float size of 2048 keeps at most that much unacknowledged in
    // the first generation (no automatic size): a smaller transfer in CI.
    if (GetParam().sdk && !Big()) bytes = 1ull << 20;
#endif
    Result r = Transfer(m.GroupB(), 0, m.GroupA(), 0, m.AddrB(), bytes, extra);
    ExpectIntact(r, bytes, GetParam().expectResends);
    printf("%s: %s MB/s over %s s, %s resends\n", GetParam().name, r.sent["rate"].c_str(), r.sent["seconds"].c_str(),
           r.sent["resends"].c_str());
}

INSTANTIATE_TEST_SUITE_P(Mover, ThroughTheMover,
                         ::testing::Values(MoverCase{"loss1", "delay=2,loss=0.01", true, false},
                                           MoverCase{"loss5", "delay=2,loss=0.05", true, false},
                                           MoverCase{"reorder25", "delay=5,jitter=1,reorder=0.25", false, false},
                                           MoverCase{"dup5", "delay=2,dup=0.05", false, false},
                                           MoverCase{"delay50", "delay=25", false, false},
                                           MoverCase{"mixed", "delay=10,jitter=2,loss=0.02,reorder=0.1,dup=0.02", true,
                                                     true}),
                         [](const ::testing::TestParamInfo<MoverCase> &i) { return std::string(i.param.name); });

}  // namespace
