// Devices and clients as separate processes in test namespaces: local
// connect by UID, blocking and background LAN searches.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kx_lan_peers.h"
#include "netns.h"
#include "ns_processes.h"
#include "wait.h"

namespace {

using cms::test::NetnsGroup;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

using cms::test::CountLines;
using cms::test::HasLine;
using cms::test::Lines;

using kxlan::Harness;

const char kUid[] = "KXDEV00000000000000A";

// The number after `key ` on the first line that starts with it (the
// client's CONNECTED and ERROR lines carry the connect's time after it).
long Num(const std::string &out, const std::string &key)
{
    for (const auto &l : Lines(out))
        if (l.rfind(key + " ", 0) == 0) return atol(l.c_str() + key.size() + 1);
    return -99999;
}

TEST(LanConnect, ByUidAndParallelReachTheListeningDevice)
{
    CMS_REQUIRE_NETNS();
    Harness h(2);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    h.Device(0, "dev", {kUid, "--listen", "2", "--listen-timeout", "30000", "--echo", "3000", "--hold", "500"});

    // A lower-case UID is the same device; the session runs over the local
    // network (mode 2) and carries data both ways.
    std::string out = h.Client(1, "c1", {"connect", "kxdev00000000000000a", "--lan-timeout", "15000", "--ping", "3"});
    EXPECT_EQ(0, Num(out, "CONNECTED")) << out;
    EXPECT_TRUE(HasLine(out, "MODE 2")) << out;
    EXPECT_TRUE(HasLine(out, "PONG 3")) << out;
    EXPECT_TRUE(h.WaitLine("dev", "LISTEN 0")) << h.Read("dev");
    EXPECT_TRUE(h.WaitLine("dev", std::string("SESSION 0 MODE 2 ROLE 1 PEER ") + kUid)) << h.Read("dev");
    // The client's close ends the device's session.
    EXPECT_TRUE(h.WaitLine("dev", "SESSION_END 0 -22")) << h.Read("dev");

    out = h.Client(1, "c2", {"connect", kUid, "--parallel", "--lan-timeout", "15000", "--ping", "2"});
    EXPECT_EQ(0, Num(out, "CONNECTED")) << out;
    EXPECT_TRUE(HasLine(out, "MODE 2")) << out;
    EXPECT_TRUE(HasLine(out, "PONG 2")) << out;
    // The second session ends by the client's close as well.
    EXPECT_TRUE(h.WaitLine("dev", "BYE 0")) << h.Read("dev");
    int listens = 0, ends = 0;
    for (const auto &l : Lines(h.Read("dev"))) {
        listens += l.rfind("LISTEN ", 0) == 0;
        ends += l.rfind("SESSION_END ", 0) == 0 && l.find(" -22") != std::string::npos;
    }
    EXPECT_EQ(listens, 2) << h.Read("dev");
    EXPECT_EQ(ends, 2) << h.Read("dev");
}

TEST(LanConnect, FailuresWithoutAUsableDevice)
{
    CMS_REQUIRE_NETNS();
    Harness h(2);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    // No device answers: the local search ends and the server steps find
    // no server (network detection still running): -33. The steps are cut
    // to 3 s from the 60 s of the field.
    std::string out = h.Client(1, "none", {"connect", kUid, "--lan-timeout", "1000", "--step-ms", "3000"});
    EXPECT_EQ(-33, Num(out, "ERROR")) << out;

    // A device whose only session is taken answers "full": -48 (its
    // protocol version is above 6).
    h.Device(0, "dev", {kUid, "--max-sessions", "1", "--listen", "1", "--hold", "30000"});
    out = h.Client(1, "first", {"connect", kUid, "--lan-timeout", "15000"});
    ASSERT_EQ(0, Num(out, "CONNECTED")) << out;
    out = h.Client(1, "second", {"connect", kUid, "--lan-timeout", "15000"});
    EXPECT_EQ(-48, Num(out, "ERROR")) << out;
}

// The UIDs found, each with how often it was listed.
std::map<std::string, int> Found(const std::string &out, const std::string &tag, int flag_field)
{
    std::map<std::string, int> seen;
    for (const auto &l : Lines(out)) {
        std::istringstream in(l);
        std::string word, uid, ip, port, name, flag;
        in >> word >> uid >> ip >> port >> name >> flag;
        if (word != tag) continue;
        ++seen[uid];
        if (flag_field) {
            EXPECT_EQ(flag, "1") << l;
        }
        EXPECT_EQ(name, "cam-" + uid.substr(19)) << l;
        EXPECT_EQ(ip.rfind("10.200.", 0), 0u) << l;
    }
    return seen;
}

TEST(LanSearch, BlockingAndBackgroundFindThreeDevicesOnce)
{
    CMS_REQUIRE_NETNS();
    Harness h(4);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    const std::vector<std::string> uids = {"KXDEV00000000000000A", "KXDEV00000000000000B", "KXDEV00000000000000C"};
    for (int i = 0; i < 3; ++i)
        h.Device(i, "dev" + std::to_string(i),
                 {uids[i], "--name", "cam-" + uids[i].substr(19), "--listen", "0", "--hold", "40000"});

    std::string out = h.Client(3, "search", {"search", "1500"});
    EXPECT_TRUE(HasLine(out, "COUNT 3")) << out;
    auto seen = Found(out, "FOUND", 0);
    for (const auto &u : uids) EXPECT_EQ(seen[u], 1) << u << "\n" << out;

    // The background search lists each device once as new, then ends with -56.
    out = h.Client(3, "bg", {"bgsearch", "1500", "100", "200"});
    EXPECT_TRUE(HasLine(out, "START 0")) << out;
    EXPECT_TRUE(HasLine(out, "END -56")) << out;
    seen = Found(out, "NEW", 1);
    EXPECT_EQ(seen.size(), 3u) << out;
    for (const auto &u : uids) EXPECT_EQ(seen[u], 1) << u << "\n" << out;
}

}  // namespace
