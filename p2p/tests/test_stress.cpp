// Sixteen sessions of four channels each, writing and reading at once,
// while further sessions connect and close and, at the end, the client's
// library deinitialises under all of it: a real client (kx_stress) against a
// real serving device (kx_device --serve) in two test namespaces. Every
// echo must come back whole and in order, both ends must end cleanly, and
// in the sanitizer builds neither may report anything.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "netns.h"

namespace {

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

const char kUid[] = "KXSTRESS000000000001";
constexpr int kSessions = 16;

int Field(const std::string &text, const std::string &key)
{
    size_t at = text.find(key + " ");
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size() + 1);
}

// The whole run against a device started with `device_extra` as well. With
// `every_channel`, every channel of every session must carry echoes.
void RunStress(const std::vector<std::string> &device_extra, bool every_channel)
{
    NetnsGroup ns(2);
    ASSERT_TRUE(ns.ok()) << ns.error();
    TempDir tmp;

    SpawnOptions dev;
    dev.argv = {KX_DEVICE_PATH,     kUid,   "--serve",        "--listen", "1000",
                "--listen-timeout", "8000", "--max-sessions", "64"};
    dev.argv.insert(dev.argv.end(), device_extra.begin(), device_extra.end());
    dev.workdir = tmp.path();
    dev.stdout_path = dev.stderr_path = tmp.File("device.out");
    std::string err;
    Subprocess *d = ns.Spawn(0, dev, &err);
    ASSERT_NE(d, nullptr) << err;
    for (int i = 0; i < 1000 && ReadFile(dev.stdout_path).find("READY") == std::string::npos; ++i) usleep(20000);
    ASSERT_NE(std::string::npos, ReadFile(dev.stdout_path).find("READY")) << ReadFile(dev.stdout_path);

    SpawnOptions cli;
    cli.argv = {KX_STRESS_PATH, kUid, std::to_string(kSessions), "3000"};
    cli.workdir = tmp.path();
    cli.stdout_path = cli.stderr_path = tmp.File("client.out");
    Subprocess *c = ns.Spawn(1, cli, &err);
    ASSERT_NE(c, nullptr) << err;
    ASSERT_TRUE(c->Wait(240000)) << "client did not end\n" << ReadFile(cli.stdout_path);
    // The device's listen runs out after the client has gone.
    ASSERT_TRUE(d->Wait(60000)) << "device did not end\n" << ReadFile(dev.stdout_path);

    std::string out = ReadFile(cli.stdout_path), dout = ReadFile(dev.stdout_path);
    if (getenv("KX_STRESS_SHOW")) printf("--- client\n%s--- device\n%s", out.c_str(), dout.c_str());
    EXPECT_EQ(0, c->ExitCode()) << out;
    EXPECT_EQ(0, d->ExitCode()) << dout;
    EXPECT_EQ(kSessions, Field(out, "CONNECTED")) << out;
    EXPECT_EQ(0, Field(out, "BAD")) << out;
    EXPECT_EQ(0, Field(out, "DEINIT")) << out;
    EXPECT_NE(std::string::npos, out.find("EXIT")) << out;
    EXPECT_NE(std::string::npos, dout.find("BYE 0")) << dout;
    // Every channel of every session carried echoes both ways.
    std::istringstream lines(out);
    std::string line;
    int channels = 0;
    while (std::getline(lines, line)) {
        int index, ch;
        unsigned echoes;
        if (sscanf(line.c_str(), "CHANNEL %d %d %u", &index, &ch, &echoes) != 3) continue;
        ++channels;
        if (every_channel) {
            EXPECT_GT(echoes, 0u) << line;
        }
    }
    EXPECT_EQ(kSessions * 4, channels) << out;
    // Further sessions came and went during the traffic.
    std::istringstream churn(out.substr(out.find("CHURN") == std::string::npos ? 0 : out.find("CHURN")));
    std::string word;
    int connects = -1, closes = -1;
    churn >> word >> connects >> closes;
    EXPECT_GT(connects, 0) << out;
    EXPECT_EQ(connects, closes) << out;
    for (const std::string *text : {&out, &dout}) {
        EXPECT_EQ(std::string::npos, text->find("ThreadSanitizer")) << *text;
        EXPECT_EQ(std::string::npos, text->find("AddressSanitizer")) << *text;
        EXPECT_EQ(std::string::npos, text->find("runtime error")) << *text;
    }
}

TEST(Stress, SessionsChannelsConnectsClosesAndDeinit)
{
    CMS_REQUIRE_NETNS();
    RunStress({}, true);
}

// A device whose receive thread falls behind its session traffic (its
// callback echoes are held up), so that its P2P socket is readable at every
// poll: further local connects must still reach its LAN search socket. The
// held-up callbacks hold the library's lock as well; what this run checks is
// the further connects, not that every channel of so stalled a device echoes.
TEST(Stress, FurtherConnectsReachADeviceThatFallsBehind)
{
    CMS_REQUIRE_NETNS();
    RunStress({"--callback-delay-us", "100"}, false);
}

}  // namespace
