// Keyed sessions between a device and clients in separate processes and
// test namespaces, over the local network: the table of security modes, a
// wrong key, a secure echo whose bytes on the wire are not the payload,
// and reliable writes whose acknowledgements are dropped for a while.

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kx_lan_peers.h"
#include "kx_wire_capture.h"
#include "netns.h"
#include "ns_processes.h"
#include "subprocess.h"
#include "wait.h"

namespace {

using cms::test::HasLine;
using cms::test::Lines;
using cms::test::Subprocess;

using kxcap::PlainDatagrams;
using kxlan::Harness;

// Runs a connect to its end and answers its output.
std::string Connect(Harness &h, int member, const std::string &name, std::vector<std::string> args)
{
    args.insert(args.begin(), "connect");
    return h.Client(member, name, args, 60000);
}

// What a device said about each listen, in order: "S<flag>" for a session
// with its secure flag, or the error code.
std::vector<std::string> DeviceListens(const std::string &out)
{
    std::vector<std::string> r;
    for (const auto &l : Lines(out)) {
        if (l.rfind("LISTEN_ERROR ", 0) == 0) r.push_back(l.substr(13));
        if (l.rfind("SECURE ", 0) == 0) r.push_back("S" + l.substr(l.rfind(' ') + 1));
    }
    return r;
}

// What a client got: "S<flag>" or the error code.
std::string ClientResult(const std::string &out)
{
    for (const auto &l : Lines(out)) {
        if (l.rfind("ERROR ", 0) == 0) return l.substr(6, l.find(' ', 6) - 6);
        if (l.rfind("SECURE ", 0) == 0) return "S" + l.substr(7);
    }
    return "none";
}

TEST(KeyedSessions, ModeTableGivesTheCodeOrAPlainOrSecureSessionOnBothSides)
{
    CMS_REQUIRE_NETNS();
    Harness h(4);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    const char *uids[3] = {"KXKEY00000000000000A", "KXKEY00000000000000B", "KXKEY00000000000000C"};
    for (int d = 0; d < 3; ++d)
        h.Device(d, "dev" + std::to_string(d),
                 {uids[d], "--mode", std::to_string(d), "--key", "shared secret", "--listen", "20", "--listen-timeout",
                  "60000", "--serve", "--hold", "120000"});
    // want[device][client]: the client's result, then the device's.
    const char *want[3][3][2] = {
        {{"S0", "S0"}, {"-36", "-35"}, {"S0", "S0"}},
        {{"-37", "-34"}, {"S1", "S1"}, {"S1", "S1"}},
        {{"S0", "S0"}, {"S1", "S1"}, {"S1", "S1"}},
    };
    for (int c = 0; c < 3; ++c) {
        // The three clients run side by side; they are started from this
        // thread (the process set is not shared between threads).
        std::string outs[3], names[3];
        cms::test::Subprocess *runs[3];
        for (int d = 0; d < 3; ++d) {
            names[d] = "c" + std::to_string(d) + std::to_string(c);
            runs[d] = h.Start(3, names[d],
                              {KX_CLIENT_PATH, "connect", uids[d], "--mode", std::to_string(c), "--key",
                               "shared secret", "--lan-timeout", "15000", "--ping", "2"});
            ASSERT_NE(runs[d], nullptr);
        }
        for (int d = 0; d < 3; ++d) {
            EXPECT_TRUE(runs[d]->Wait(60000)) << names[d];
            outs[d] = h.Read(names[d]);
        }
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(ClientResult(outs[d]), want[d][c][0]) << "device " << d << " client " << c << "\n" << outs[d];
            // Every session made carries data both ways, plain or secure.
            if (want[d][c][0][0] == 'S') {
                EXPECT_TRUE(HasLine(outs[d], "PONG 2")) << outs[d];
            }
        }
    }
    // The device's side of each client. A client that ends its session at
    // once may leave local-connect repeats in flight that make the device
    // take a session of it again, which ends the same way (or in -29 when the
    // client is gone): the device's results hold the expected ones, and as
    // many secure sessions as the table has, in some order.
    for (int d = 0; d < 3; ++d) {
        const std::string name = "dev" + std::to_string(d);
        std::multiset<std::string> expected;
        for (int c = 0; c < 3; ++c) expected.insert(want[d][c][1]);
        auto holds = [&] {
            std::vector<std::string> got = DeviceListens(h.Read(name));
            std::multiset<std::string> have(got.begin(), got.end());
            for (const auto &e : expected)
                if (have.count(e) < expected.count(e)) return false;
            return true;
        };
        EXPECT_TRUE(cms::test::WaitFor(holds, 20000)) << "device " << d << "\n" << h.Read(name);
        std::vector<std::string> got = DeviceListens(h.Read(name));
        EXPECT_EQ(std::count(got.begin(), got.end(), "S1"), (long)expected.count("S1")) << h.Read(name);
    }
}

TEST(KeyedSessions, WrongKeyFailsBothSidesAndLeavesNoSessionThenANullKeyWorks)
{
    CMS_REQUIRE_NETNS();
    Harness h(2);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    // One session slot: a session left behind by the failure would make the
    // device refuse the next client.
    h.Device(0, "dev",
             {"KXKEY00000000000000D", "--mode", "1", "--key", "-", "--max-sessions", "1", "--listen", "2",
              "--listen-timeout", "60000", "--serve", "--hold", "120000"});
    std::string out = Connect(
        h, 1, "wrong", {"KXKEY00000000000000D", "--mode", "1", "--key", "not the key", "--lan-timeout", "15000"});
    EXPECT_EQ(ClientResult(out), "-29") << out;
    ASSERT_TRUE(h.WaitLine("dev", "LISTEN_ERROR -29")) << h.Read("dev");
    // No key on either side: 32 zero bytes on both, and the exchange works.
    out = Connect(h, 1, "nokey",
                  {"KXKEY00000000000000D", "--mode", "1", "--key", "-", "--lan-timeout", "15000", "--ping", "3"});
    EXPECT_EQ(ClientResult(out), "S1") << out;
    EXPECT_TRUE(HasLine(out, "PONG 3")) << out;
    EXPECT_EQ(DeviceListens(h.Read("dev")), (std::vector<std::string>{"-29", "S1"})) << h.Read("dev");
}

TEST(KeyedSessions, SecureEchoOfOneMebibyteIsNotPlainOnTheWire)
{
    CMS_REQUIRE_NETNS();
    Harness h(2);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    h.Device(0, "dev",
             {"KXKEY00000000000000E", "--mode", "2", "--key", "k", "--listen", "2", "--listen-timeout", "60000",
              "--serve", "--hold", "120000"});
    auto run = [&](const std::string &tag, int mode, std::string *capture) {
        const std::string file = h.Dir(tag) + ".cap";
        Subprocess *tap = h.Start(1, tag + "-tap", {KX_TAP_PATH, file, "40000"});
        ASSERT_NE(tap, nullptr);
        ASSERT_TRUE(h.WaitLine(tag + "-tap", "READY"));
        std::string out = Connect(h, 1, tag,
                                  {"KXKEY00000000000000E", "--mode", std::to_string(mode), "--key", "k",
                                   "--lan-timeout", "15000", "--echo", "1048576"});
        EXPECT_EQ(ClientResult(out), mode == 0 ? "S0" : "S1") << out;
        EXPECT_NE(out.find("ECHO 1048576 OK"), std::string::npos) << out;
        tap->Kill(15);
        *capture = cms::test::ReadFile(file);
    };
    std::string plain, secure;
    run("plain", 0, &plain);
    run("secure", 1, &secure);
    // The plain session's payload is readable once unscrambled (the
    // scrambler is no secret); the secure one's is not.
    EXPECT_GT(PlainDatagrams(plain), 10);
    EXPECT_GT(secure.size(), 256u * 1024);  // most of the echo was seen (a busy tap may miss some)
    EXPECT_EQ(PlainDatagrams(secure), 0);
}

TEST(ReliableWrites, AcknowledgementsDroppedForAWhileStillDeliverEachWriteOnce)
{
    CMS_REQUIRE_NETNS();
    Harness h(2);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    h.Device(0, "dev",
             {"KXKEY00000000000000F", "--mode", "1", "--key", "k", "--listen", "1", "--listen-timeout", "60000",
              "--serve", "--hold", "120000"});
    const int kWrites = 20;
    cms::test::Subprocess *client =
        h.Start(1, "c",
                {KX_CLIENT_PATH, "connect", "KXKEY00000000000000F", "--mode", "1", "--key", "k", "--lan-timeout",
                 "15000", "--reliable", std::to_string(kWrites), "--rgap", "50"});
    ASSERT_NE(client, nullptr);
    // Everything the device sends (the acknowledgements among it) is dropped
    // for a while during the writes.
    const std::vector<std::string> rule = {"OUTPUT", "-p", "udp", "-j", "DROP"};
    auto iptables = [&](const std::string &op, std::vector<std::string> args) {
        args.insert(args.begin(), {"iptables", op});
        return h.ns().Run(0, args);
    };
    // The datagrams the rule has dropped so far.
    auto dropped = [&] {
        std::string counters;
        h.ns().Run(0, {"iptables", "-L", "OUTPUT", "-v", "-x", "-n"}, &counters);
        long n = -1;
        for (const auto &l : Lines(counters))
            if (l.find("DROP") != std::string::npos) n = atol(l.c_str());
        return n;
    };
    bool started = h.WaitLine("c", "RSTART", 1, 30000);
    if (started) {
        // The outage lasts until it has taken a few of the device's
        // datagrams, however slowly the writes go.
        EXPECT_EQ(0, iptables("-A", rule));
        EXPECT_TRUE(cms::test::WaitFor([&] { return dropped() >= 5; }, 30000, 20)) << dropped();
        EXPECT_EQ(0, iptables("-D", rule));
    }
    EXPECT_TRUE(client->Wait(60000));
    const std::string out = h.Read("c");
    ASSERT_TRUE(started) << out;
    EXPECT_EQ(ClientResult(out), "S1") << out;
    for (int i = 1; i <= kWrites; ++i) {
        EXPECT_TRUE(HasLine(out, "RELIABLE " + std::to_string(i) + " 0")) << out;
        EXPECT_EQ(1, cms::test::CountLines(h.Read("dev"), "RGOT 0 rel-" + std::to_string(i))) << h.Read("dev");
    }
}

TEST(Capability, ADeviceOnTheSameHostAnswersItsSevenBytesOthersLeaveTheRecord)
{
    CMS_REQUIRE_NETNS();
    Harness h(1);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    h.Device(0, "dev", {"KXKEY00000000000000G", "--listen", "0", "--hold", "60000"});
    // The device answers its own UID with its capability bytes.
    std::string out = h.Client(0, "right", {"capability", "KXKEY00000000000000G"});
    EXPECT_TRUE(HasLine(out, "CAP 0 1 1 1 1 1 1 1 1 KXKEY00000000000000G")) << out;
    // Another UID: the device's refusal is not taken; the record is untouched.
    out = h.Client(0, "other", {"capability", "KXKEY00000000000000H"});
    EXPECT_TRUE(HasLine(out, "CAP 0 -286331154 238 238 238 238 238 238 238 -")) << out;
}

}  // namespace
