// Both ends of an AV channel as separate processes in two network namespaces
// joined by a veth pair: a LAN-only device (ZOLT_Device_Login, ZOLT_Listen,
// avServStart3) and a client (ZOLT_Connect_ByUID, avClientStart2).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "netns.h"
#include "wait.h"
#include "subprocess.h"

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

const char *kUid = "AVTESTDEVICE00000001";

struct PairOutput {
    std::string device;
    std::string client;
    long dropped = 0;  // datagrams the loss rules dropped
};

// Sum of the packet counters of the DROP rules in namespace i.
long dropped_packets(NetnsGroup &g, int i)
{
    long sum = 0;
    for (const char *chain : {"INPUT", "OUTPUT"}) {
        std::string out;
        g.Run(i, {"iptables", "-L", chain, "-v", "-n", "-x"}, &out);
        size_t at = 0;
        while ((at = out.find('\n', at)) != std::string::npos) {
            ++at;
            long pkts = 0;
            char target[16] = {};
            if (sscanf(out.c_str() + at, "%ld %*s %15s", &pkts, target) == 2 && std::string(target) == "DROP")
                sum += pkts;
        }
    }
    return sum;
}

bool contains(const std::string &s, const std::string &what) { return cms::test::Contains(s, what); }

bool wait_text(const std::string &path, const std::string &what, int ms)
{
    return cms::test::WaitText(path, what, ms, 20);
}

// Device in namespace 0, client in namespace 1; loss (0..1) is applied in
// both directions inside the client's namespace once its channel has started.
// With hold_until_serv the client goes on (and closes) only once the device's
// server start returned: a close that came first would end that start.
PairOutput run_pair(NetnsGroup &g, const std::string &scenario, int count, const std::string &password, double loss = 0,
                    int timeout_ms = 60000, bool hold_until_serv = false)
{
    TempDir dir;
    PairOutput out;
    SpawnOptions dev;
    dev.argv = {AV_DEVICE_BIN, kUid, scenario, std::to_string(count)};
    dev.stdout_path = dir.File("device.txt");
    dev.stderr_path = dev.stdout_path;
    dev.workdir = dir.path();
    Subprocess *d = g.Spawn(0, dev);
    EXPECT_NE(d, nullptr);
    if (!d) return out;
    if (!wait_text(dev.stdout_path, "READY", 20000)) {
        out.device = ReadFile(dev.stdout_path);
        return out;
    }
    SpawnOptions cli;
    cli.argv = {AV_CLIENT_BIN, kUid, password, scenario, std::to_string(count)};
    cli.stdout_path = dir.File("client.txt");
    cli.stderr_path = cli.stdout_path;
    cli.workdir = dir.path();
    const std::string go = dir.File("go");
    if (loss > 0 || hold_until_serv) cli.env = {"AV_CLIENT_GO_FILE=" + go};
    // The client waits after its start until this file is there.
    auto let_client_go = [&] {
        FILE *f = fopen(go.c_str(), "w");
        if (f) fclose(f);
    };
    Subprocess *c = g.Spawn(1, cli);
    EXPECT_NE(c, nullptr);
    if (!c) return out;
    if (loss > 0 && wait_text(cli.stdout_path, "START", 30000)) {
        std::string p = std::to_string(loss);
        for (const char *chain : {"INPUT", "OUTPUT"})
            EXPECT_EQ(g.Run(1, {"iptables", "-A", chain, "-p", "udp", "-m", "statistic", "--mode", "random",
                                "--probability", p, "-j", "DROP"}),
                      0);
        // The scenario starts only now, so none of its traffic escapes the rules.
        let_client_go();
    }
    if (hold_until_serv) {
        EXPECT_TRUE(wait_text(dev.stdout_path, "SERV", 30000)) << ReadFile(dev.stdout_path);
        let_client_go();
    }
    EXPECT_TRUE(c->Wait(timeout_ms)) << "client did not finish";
    EXPECT_TRUE(d->Wait(20000)) << "device did not finish";
    out.device = ReadFile(dev.stdout_path);
    out.client = ReadFile(cli.stdout_path);
    if (loss > 0) out.dropped = dropped_packets(g, 1);
    return out;
}

}  // namespace

TEST(AvAcrossProcesses, LoginNegotiatesResendAndRefusesAWrongPassword)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    PairOutput ok = run_pair(g, "login", 0, "s3cret", 0, 60000, true);
    EXPECT_TRUE(contains(ok.client, "START 0 1")) << ok.client << ok.device;
    EXPECT_TRUE(contains(ok.device, "SERV 0 1")) << ok.device;
    PairOutput bad = run_pair(g, "login", 0, "wrong");
    EXPECT_TRUE(contains(bad.client, "START -20009 0")) << bad.client << bad.device;
}

TEST(AvAcrossProcesses, VideoFramesExactAndInOrderUnderFivePercentLoss)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    // AV_E2E_FRAMES asks for another count (10000 is the full run).
    const char *env = getenv("AV_E2E_FRAMES");
#if defined(__SANITIZE_ADDRESS__)
    const int kDefault = 3000;  // the sanitizers slow both ends several times
#else
    const int kDefault = 10000;
#endif
    const int kFrames = env ? atoi(env) : kDefault;
    PairOutput r = run_pair(g, "video", kFrames, "s3cret", 0.05, 240000);
    EXPECT_TRUE(contains(r.client, "VIDEO_OK " + std::to_string(kFrames))) << r.client << r.device;
    EXPECT_GT(r.dropped, 100) << "the loss rules dropped nothing";
}

TEST(AvAcrossProcesses, IoControlEchoInOrderUnderLoss)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    PairOutput r = run_pair(g, "ioctl", 0, "s3cret", 0.05);
    EXPECT_TRUE(contains(r.client, "IOCTL_OK 100")) << r.client << r.device;
    EXPECT_GT(r.dropped, 0) << "the loss rules dropped nothing";
}

TEST(AvAcrossProcesses, SessionClosedByThePeer)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    PairOutput r = run_pair(g, "close", 0, "s3cret");
    EXPECT_TRUE(contains(r.device, "CLOSED")) << r.device;
    EXPECT_TRUE(contains(r.client, "READ -20015") || contains(r.client, "READ -22")) << r.client;
    EXPECT_TRUE(contains(r.client, "IOCTL_READ -20015")) << r.client;
}

TEST(AvAcrossProcesses, SessionClosedLocally)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    PairOutput r = run_pair(g, "localclose", 0, "s3cret");
    EXPECT_TRUE(contains(r.client, "READ -20025")) << r.client;
    EXPECT_TRUE(contains(r.client, "IOCTL_SEND -20025")) << r.client;
    EXPECT_TRUE(contains(r.device, "RECV -20015")) << r.device;
}

TEST(AvAcrossProcesses, AudioRingKeepsTheNewest256)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    // 300 frames and no reader until they are in: frames 0..43 were overwritten.
    PairOutput r = run_pair(g, "audioafter", 300, "s3cret");
    EXPECT_TRUE(
        contains(r.client, "AUDIO_AFTER held=256 first=-20014 first_no=0 delivered=256 skipped_head=44 order=1"))
        << r.client << r.device;
}

TEST(AvAcrossProcesses, LostAudioIsAskedForAgain)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    // 200 frames under 5% loss: every frame but the last few is recovered by
    // the requests that every fifth arriving frame carries.
    PairOutput r = run_pair(g, "audioafter", 200, "s3cret", 0.05);
    EXPECT_TRUE(contains(r.client, "skipped_head=0 order=1")) << r.client << r.device;
    EXPECT_TRUE(contains(r.client, "first=4 first_no=0")) << r.client;
    EXPECT_GT(r.dropped, 0);
}
