// Sessions between two processes in two namespaces joined by a veth pair:
// seeded data, reliable messages under loss, a stopped peer's time-out and
// a close seen by the other end. RDT streams on a channel of such a session:
// through the packet mover with loss, reordering and duplication, towards a
// stopped peer, and with every datagram dropped for a while.
//
// The RDT transfer through the mover moves 8 MiB; RUX2_BIG_TRANSFER=1 makes
// it 256 MiB.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "mover_link.h"
#include "ns_processes.h"
#include "output_words.h"
#include "rdt_api.h"
#include "wait.h"
#include "zentoa_p2p.h"

namespace {

using cms::test::NsProcesses;

constexpr const char *kPort = "40111";

std::vector<std::string> wordsOf(const std::string &out, const std::string &prefix)
{
    return cms::test::WordsOfLine(out, prefix);
}

// Number `i` of a word list, or -1 when there is none.
long long wordAt(const std::vector<std::string> &w, size_t i) { return i < w.size() ? atoll(w[i].c_str()) : -1; }

// The two ends of one session: the device in member 0 of a process set (at
// deviceAddr), the client in member 1 (at clientAddr).
class PeerEnds {
public:
    PeerEnds(cms::test::ProcessSet &set, std::string deviceAddr, std::string clientAddr)
        : set_(set), deviceAddr_(std::move(deviceAddr)), clientAddr_(std::move(clientAddr))
    {
    }
    // Starts both ends; each side's command follows its role.
    void start(std::vector<std::string> device_cmd, std::vector<std::string> client_cmd)
    {
        std::vector<std::string> d = {ZT2_SESSION_PEER, "device", kPort, clientAddr_, kPort};
        d.insert(d.end(), device_cmd.begin(), device_cmd.end());
        std::vector<std::string> c = {ZT2_SESSION_PEER, "client", kPort, deviceAddr_, kPort};
        c.insert(c.end(), client_cmd.begin(), client_cmd.end());
        device = set_.Start(0, "device", d);
        client = set_.Start(1, "client", c);
        ASSERT_TRUE(device && client);
        ASSERT_TRUE(set_.WaitText("device", "READY", 30000)) << set_.Read("device");
        ASSERT_TRUE(set_.WaitText("client", "READY", 30000)) << set_.Read("client");
    }
    // A sanitizer build's report in either end fails the test.
    void expectNoSanitizerReport()
    {
        for (const char *name : {"device", "client"})
            EXPECT_FALSE(cms::test::Contains(set_.Read(name), "Sanitizer")) << set_.Read(name);
    }
    // Both ended on their own, each with "EXIT" and code 0.
    void expectBothExit(int timeout_ms)
    {
        for (auto *p : {device, client}) {
            int status = 0;
            ASSERT_TRUE(p->Wait(timeout_ms, &status)) << "device:\n"
                                                      << set_.Read("device") << "client:\n"
                                                      << set_.Read("client");
            EXPECT_EQ(0, p->ExitCode());
        }
        EXPECT_TRUE(cms::test::Contains(set_.Read("device"), "EXIT"));
        EXPECT_TRUE(cms::test::Contains(set_.Read("client"), "EXIT"));
    }

    cms::test::Subprocess *device = nullptr;
    cms::test::Subprocess *client = nullptr;

private:
    cms::test::ProcessSet &set_;
    std::string deviceAddr_, clientAddr_;
};

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        ASSERT_TRUE(set_.ns().ok()) << set_.ns().error();
    }
    void TearDown() override { ends_.expectNoSanitizerReport(); }
    void start(std::vector<std::string> device_cmd, std::vector<std::string> client_cmd)
    {
        ends_.start(std::move(device_cmd), std::move(client_cmd));
        device_ = ends_.device;
        client_ = ends_.client;
    }
    // Random loss on every datagram in and out of the device's namespace.
    void loss(const char *probability)
    {
        for (const char *chain : {"INPUT", "OUTPUT"})
            ASSERT_EQ(0, set_.ns().Run(0, {"iptables", "-A", chain, "-p", "udp", "-m", "statistic", "--mode", "random",
                                           "--probability", probability, "-j", "DROP"}));
    }

    NsProcesses set_{2};
    PeerEnds ends_{set_, set_.ns().Addr(0), set_.ns().Addr(1)};
    cms::test::Subprocess *device_ = nullptr;
    cms::test::Subprocess *client_ = nullptr;
};

// Seeded data on one channel, and on all 32 at once (packet k on channel
// k % 32, a reader per channel): every channel's packets arrive intact and in
// order.
class SeededData : public TwoProcesses, public ::testing::WithParamInterface<int> {};

TEST_P(SeededData, ArrivesInOrderWithLossesFlagged)
{
    const std::string channel = std::to_string(GetParam());
    start({"sink", channel, "3000", "77", "1388"}, {"source", channel, "3000", "77", "1388"});
    ASSERT_TRUE(set_.WaitText("client", "SENT", 60000)) << set_.Read("client");
    ASSERT_TRUE(set_.WaitText("device", "GOT", 60000)) << set_.Read("device");
    std::vector<std::string> got = wordsOf(set_.Read("device"), "GOT");
    ASSERT_EQ(6u, got.size());
    EXPECT_EQ("0", got[2]) << "bad packets";
    // A datagram dropped on a busy host is allowed; the loss flag must then
    // mark exactly the packets that follow a gap.
    EXPECT_EQ(got[3], got[4]) << "lost flags against gaps seen\n" << set_.Read("device") << set_.Read("client");
    EXPECT_GE(atoi(got[1].c_str()), 1500);
    EXPECT_EQ(GetParam() == 32 ? "32" : "1", got[5]) << "channels that got packets";
}

INSTANTIATE_TEST_SUITE_P(Channels, SeededData, ::testing::Values(3, 32), [](const ::testing::TestParamInfo<int> &i) {
    return i.param == 32 ? std::string("Every32Channels") : "Channel" + std::to_string(i.param);
});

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
    // The wait ends a time-out that never comes (or comes four times late);
    // how late a loaded machine makes it is printed, not asserted.
    ASSERT_TRUE(set_.WaitText("device", "EV S-23", 20000)) << set_.Read("device");
    EXPECT_TRUE(set_.WaitText("device", "EV R0:-23", 1000));
    EXPECT_TRUE(set_.WaitText("device", "EV R2:-23", 1000));
    const std::vector<std::string> ev = wordsOf(set_.Read("device"), "EV S-23");
    ASSERT_EQ(ev.size(), 3u) << set_.Read("device");
    const uint64_t at = std::stoull(ev[2]);
    printf("timed out %lld ms after the stop\n", (long long)at - (long long)stopped);
    // Heard last at most one alive period (2 s) before the stop: never early.
    EXPECT_GE(at + 2000, stopped + 5000) << "too early";
    kill(client_->pid(), SIGCONT);
}

TEST_F(TwoProcesses, ACloseReachesTheOtherEnd)
{
    start({"watch", "60", "60000"}, {"close", "300"});
    EXPECT_TRUE(set_.WaitText("device", "EV S-22", 20000)) << set_.Read("device");
    EXPECT_TRUE(set_.WaitText("device", "EV R0:-22", 1000));
}

// ---- RDT on a session channel ----

const char *kRdtChannel = "3";

bool bigTransfer() { return getenv("RUX2_BIG_TRANSFER") != nullptr; }

// The processes of a test in the two namespaces of a packet mover: member 0
// in its first namespace, member 1 in its second.
class MoverProcesses : public cms::test::ProcessSet {
public:
    explicit MoverProcesses(netmover::MoverLink &link) : link_(link) {}

protected:
    cms::test::Subprocess *SpawnIn(int member, const cms::test::SpawnOptions &opts, std::string *error) override
    {
        return (member == 0 ? link_.GroupA() : link_.GroupB()).Spawn(0, opts, error);
    }

private:
    netmover::MoverLink &link_;
};

// The sink's summary: bytes, end code, intact.
struct SinkEnd {
    long long bytes = -1, code = 0, intact = -1, endMs = 0;
};

SinkEnd sinkEnd(cms::test::ProcessSet &set)
{
    std::vector<std::string> w = wordsOf(set.Read("device"), "RDT_READ");
    return {wordAt(w, 1), wordAt(w, 2), wordAt(w, 3), wordAt(w, 4)};
}

// Exact bytes across a 20 ms link with 2 % loss each way (iptables), 10 %
// reordering and 1 % duplication (the mover), in random write and read
// sizes; the reader ends with -10009 and both channels end with RDT_Destroy.
TEST(RdtAcrossProcesses, ExactBytesThroughLossReorderingAndDuplication)
{
    CMS_REQUIRE_NETNS();
    netmover::MoverLink link;
    std::string err;
    ASSERT_TRUE(link.Start(NETMOVER_PATH, "delay=20,reorder=0.1,dup=0.01", &err)) << err;
    for (int member = 0; member < 2; ++member)
        ASSERT_EQ(0, (member == 0 ? link.GroupA() : link.GroupB())
                         .Run(0, {"iptables", "-A", "INPUT", "-p", "udp", "-m", "statistic", "--mode", "random",
                                  "--probability", "0.02", "-j", "DROP"}));
    MoverProcesses set(link);
    PeerEnds ends(set, link.AddrA(), link.AddrB());
    const uint64_t total = bigTransfer() ? 256ull << 20 : 8ull << 20;
    ends.start({"rdt-sink", kRdtChannel, "41", "100000"},
               {"rdt-source", kRdtChannel, std::to_string(total), "41", "100000"});
    if (HasFatalFailure()) return;
    const uint64_t t0 = cms::test::NowMs();
    ends.expectBothExit(bigTransfer() ? 1800000 : 240000);
    ends.expectNoSanitizerReport();

    SinkEnd in = sinkEnd(set);
    std::vector<std::string> out = wordsOf(set.Read("client"), "RDT_WROTE");
    EXPECT_EQ((long long)total, in.bytes) << set.Read("device");
    EXPECT_EQ(RDT_ER_PEER_FINISHED, in.code);
    EXPECT_EQ(1, in.intact) << set.Read("device");
    EXPECT_EQ((long long)total, wordAt(out, 1)) << set.Read("client");
    EXPECT_EQ(0, wordAt(out, 2));
    EXPECT_GT(wordAt(out, 4), 0) << "losses were resent";
    // Both ends' RDT_Destroy answered 0 (the time limit above bounds them).
    for (const char *name : {"device", "client"})
        EXPECT_EQ("0", wordsOf(set.Read(name), "RDT_DESTROY").at(1)) << set.Read(name);
    printf("%llu MiB in %.1f s, %lld resends of %lld packets; RDT_Destroy %s ms (writer), %s ms (reader)\n",
           (unsigned long long)(total >> 20), (cms::test::NowMs() - t0) / 1000.0, wordAt(out, 4), wordAt(out, 5),
           wordsOf(set.Read("client"), "RDT_DESTROY").at(2).c_str(),
           wordsOf(set.Read("device"), "RDT_DESTROY").at(2).c_str());
}

class RdtTwoProcesses : public TwoProcesses {};

// A peer that stops answering: the reader's RDT_Read ends with the session's
// alive time-out (-23), not with a time-out of its own, and RDT_Destroy then
// ends the channel.
TEST_F(RdtTwoProcesses, AStoppedPeerEndsReadsWithTheAliveTimeout)
{
    start({"rdt-sink", kRdtChannel, "42", "70000", "5"}, {"rdt-source", kRdtChannel, "0", "42", "70000"});
    ASSERT_TRUE(set_.WaitText("device", "RDT_AT 1\n", 60000)) << set_.Read("device");
    ASSERT_EQ(0, kill(client_->pid(), SIGSTOP));
    const uint64_t stopped = cms::test::NowMs();
    bool ended = set_.WaitText("device", "RDT_READ", 60000);
    kill(client_->pid(), SIGCONT);
    ASSERT_TRUE(ended) << set_.Read("device");
    SinkEnd in = sinkEnd(set_);
    EXPECT_EQ(ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT, in.code) << set_.Read("device");
    EXPECT_EQ(1, in.intact);
    EXPECT_GE(in.bytes, 1 << 20);
    // The alive time-out counts from the last packet heard, just before the stop.
    EXPECT_GE(in.endMs - (long long)stopped, 4000) << "ended before the alive time-out";
    ASSERT_TRUE(set_.WaitText("device", "EXIT", 30000)) << set_.Read("device");
    EXPECT_EQ("0", wordsOf(set_.Read("device"), "RDT_DESTROY").at(1));
    printf("reads ended with %lld %lld ms after the stop (alive time-out 5 s)\n", in.code,
           in.endMs - (long long)stopped);
}

// Every datagram of the writer's namespace dropped while it writes: its
// sends fail, its channel resends into the void, and ZOLT_Session_Check
// answers all the same, without waiting for the link to come back. Once it
// does, the stream goes on and ends intact.
TEST_F(RdtTwoProcesses, SessionCheckAnswersWhileAllTrafficIsDropped)
{
    start({"rdt-sink", kRdtChannel, "43", "70000"}, {"rdt-source", kRdtChannel, "0", "43", "70000"});
    ASSERT_TRUE(set_.WaitText("device", "RDT_AT 1\n", 60000)) << set_.Read("device");
    const std::vector<std::vector<std::string>> drop = {{"INPUT", "-j", "DROP"}, {"OUTPUT", "-j", "DROP"}};
    for (const auto &rule : drop) {
        std::vector<std::string> cmd = {"iptables", "-I"};
        cmd.insert(cmd.end(), rule.begin(), rule.end());
        ASSERT_EQ(0, set_.ns().Run(1, cmd));
    }
    ASSERT_EQ(0, kill(client_->pid(), SIGUSR1));
    // The checks end while the link is still dead.
    bool checked = set_.WaitText("client", "CHECKS", 60000);
    for (const auto &rule : drop) {
        std::vector<std::string> cmd = {"iptables", "-D"};
        cmd.insert(cmd.end(), rule.begin(), rule.end());
        EXPECT_EQ(0, set_.ns().Run(1, cmd));
    }
    ASSERT_TRUE(checked) << set_.Read("client");
    std::vector<std::string> checks = wordsOf(set_.Read("client"), "CHECKS");
    EXPECT_EQ(20, wordAt(checks, 1));
    EXPECT_EQ(20, wordAt(checks, 2)) << "the session is alive: every check answers 0";

    // The stream goes on where it stopped.
    uint64_t seen = 0;
    for (const std::string &l : cms::test::Lines(set_.Read("device")))
        if (l.rfind("RDT_AT ", 0) == 0) seen = strtoull(l.c_str() + 7, nullptr, 10);
    ASSERT_TRUE(set_.WaitText("device", "RDT_AT " + std::to_string(seen + 2) + "\n", 60000)) << set_.Read("device");
    ASSERT_EQ(0, kill(client_->pid(), SIGUSR2));
    ends_.expectBothExit(60000);
    SinkEnd in = sinkEnd(set_);
    std::vector<std::string> out = wordsOf(set_.Read("client"), "RDT_WROTE");
    EXPECT_EQ(RDT_ER_PEER_FINISHED, in.code);
    EXPECT_EQ(1, in.intact);
    EXPECT_EQ(wordAt(out, 1), in.bytes);
    EXPECT_GT(wordAt(out, 4), 0) << "what was dropped was resent";
    printf("ZOLT_Session_Check with every datagram dropped: median %s us, longest %s us\n", checks.at(3).c_str(),
           checks.at(4).c_str());
}

}  // namespace
