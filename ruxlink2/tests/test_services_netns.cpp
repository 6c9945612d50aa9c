// The services around the stream across processes and namespaces: a stream
// through a relay engine between two namespaces that cannot reach each
// other; two clients behind NAT routers meeting through a rendezvous engine
// (also behind a NAT that maps every new destination to a random port near
// the top of the range, where only port guessing finds it); and a file
// transfer cut by stopping the packet mover, resumed from its break point.
//
// CI moves 64 MiB through the relay and a 20 MiB file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "byte_io.h"
#include "mover_link.h"
#include "netns_topology.h"
#include "ruxpeer_output.h"
#include "runtime/md5.h"
#include "sha256.h"
#include "subprocess.h"

using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;
using rux2test::ParseFields;
using rux2test::Topology;
using rux2test::WaitForText;

namespace {

// ruxpeer inside a namespace, its output in dir/<tag>.out; with RUXPEER_GEN
// (ruxlink/tests) every peer runs that generation.
Subprocess *Peer(cms::test::NetnsGroup &g, const TempDir &dir, const std::string &tag, std::vector<std::string> args)
{
    // Builds argv as RUXPEER_PATH followed by the caller's arguments. stdout and stderr share one
    // file, so the READY lines that WaitForText polls for, the result lines that ParseFields reads
    // and any errors all end up together. A failed spawn records a non-fatal failure and returns
    // nullptr, so callers must cope with a null result.
    SpawnOptions o;
    o.argv = {RUXPEER_PATH};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
#ifdef RUXPEER_GEN
    o.argv.insert(o.argv.end(), {"--gen", RUXPEER_GEN});
#endif
    o.stdout_path = dir.File(tag + ".out");
    o.stderr_path = o.stdout_path;
    std::string err;
    Subprocess *p = g.Spawn(0, o, &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
}

// Returns the exit code if the process ends within ms milliseconds. A null process or a timed-out
// wait gives -1, so a failed spawn shows up as a mismatch against 0 rather than a crash.
int Finish(Subprocess *p, int ms)
{
    int status = 0;
    return p != nullptr && p->Wait(ms, &status) ? p->ExitCode() : -1;
}

TEST(RelayAcrossNamespaces, SixtyFourMiBCrossThroughTheRelayIntact)
{
    CMS_REQUIRE_NETNS();
    Topology net(3);  // 0 A, 1 R, 2 B
    ASSERT_TRUE(net.ok()) << net.error();
    // A and B each sit on their own /24, linked only to R's interfaces ra and rb, and no route
    // between the two subnets is added.
    ASSERT_TRUE(net.Link(0, "eth0", "10.81.1.2/24", 1, "ra", "10.81.1.1/24")) << net.error();
    ASSERT_TRUE(net.Link(2, "eth0", "10.81.2.2/24", 1, "rb", "10.81.2.1/24")) << net.error();
    // A has no way to B but R's relay.
    EXPECT_NE(net.Group(0).Run(0, {"ip", "route", "get", "10.81.2.2"}), 0);
    TempDir dir;
    Subprocess *r = Peer(net.Group(1), dir, "relay", {"serve", "--bind", "0.0.0.0:47600", "--timeout-s", "200"});
    ASSERT_TRUE(WaitForText(dir.File("relay.out"), "READY", 10000));
    // B registers with the relay under the channel name, and A later connects with the same name.
    // The shared name is the only thing that pairs the two through R.
    Subprocess *b = Peer(net.Group(2), dir, "b",
                         {"listen", "--bind", "10.81.2.2:47601", "--relay", "10.81.2.1:47600", "--channel",
                          "cam-0042-relay", "--timeout-s", "180"});
    ASSERT_TRUE(WaitForText(dir.File("b.out"), "READY", 10000));
    // 64 MiB, which is 67108864 bytes.
    const uint64_t bytes = 64ull << 20;
    Subprocess *a = Peer(net.Group(0), dir, "a",
                         {"connect", "--to", "0.0.0.0:0", "--relay", "10.81.1.1:47600", "--channel", "cam-0042-relay",
                          "--bytes", std::to_string(bytes), "--seed", "21", "--timeout-s", "170"});
    // The 180 s wait is longer than A's own 170 s timeout, so A reports its own failure instead of
    // being cut off. B then gets 20 s more to finish receiving.
    EXPECT_EQ(Finish(a, 180000), 0);
    EXPECT_EQ(Finish(b, 20000), 0);
    // The relay is stopped only after both ends are done; its SERVED line is read further down for
    // the CPU figure.
    r->Kill(SIGTERM, 5000);
    std::string ao = cms::test::ReadFile(dir.File("a.out")), bo = cms::test::ReadFile(dir.File("b.out"));
    // ParseFields maps the fields of the line carrying the given tag, and an empty map means that
    // line never appeared. The asserts then dump the first 2000 characters of the output.
    auto sent = ParseFields(ao, "SENT"), got = ParseFields(bo, "RECEIVED");
    ASSERT_FALSE(sent.empty()) << ao.substr(0, 2000);
    ASSERT_FALSE(got.empty()) << bo.substr(0, 2000);
    EXPECT_EQ(sent["bytes"], std::to_string(bytes));
    EXPECT_EQ(got["bytes"], std::to_string(bytes));
    // A matching digest with zero disorder means every byte arrived, unchanged and in order.
    EXPECT_EQ(sent["sha256"], got["sha256"]);
    EXPECT_EQ(got["disorder"], "0");
    printf("through the relay: %s, relay engine %s s CPU\n", sent["rate"].c_str(),
           ParseFields(cms::test::ReadFile(dir.File("relay.out")), "SERVED")["cpu_s"].c_str());
}

struct NatCase {
    const char *name;
    bool guessing;  // the first NAT maps each destination to a random port of 65531..65535
};

// Runs once per NatCase value; the names given in INSTANTIATE_TEST_SUITE_P become the test
// suffixes.
class PunchThroughNat : public ::testing::TestWithParam<NatCase> {};

TEST_P(PunchThroughNat, BothClientsLearnEachOthersMappedAddress)
{
    CMS_REQUIRE_NETNS();
    // 0 P (public, routes between the NATs), 1 NAT1, 2 H1, 3 NAT2, 4 H2.
    Topology net(5);
    ASSERT_TRUE(net.ok()) << net.error();
    // The two NATs face P on separate public subnets, and each NAT leads to its own private LAN
    // with one host on it.
    ASSERT_TRUE(net.Link(0, "n1", "10.82.1.1/24", 1, "pub", "10.82.1.2/24")) << net.error();
    ASSERT_TRUE(net.Link(0, "n2", "10.82.2.1/24", 3, "pub", "10.82.2.2/24")) << net.error();
    ASSERT_TRUE(net.Link(1, "lan", "192.168.1.1/24", 2, "eth0", "192.168.1.2/24")) << net.error();
    ASSERT_TRUE(net.Link(3, "lan", "192.168.2.1/24", 4, "eth0", "192.168.2.2/24")) << net.error();
    // P must forward between n1 and n2, or the NATs' public sides could not reach each other.
    ASSERT_TRUE(net.Run(0, {"sysctl", "-qw", "net.ipv4.ip_forward=1"})) << net.error();
    ASSERT_TRUE(net.Run(1, {"ip", "route", "add", "default", "via", "10.82.1.1"})) << net.error();
    ASSERT_TRUE(net.Run(3, {"ip", "route", "add", "default", "via", "10.82.2.1"})) << net.error();
    ASSERT_TRUE(net.Run(2, {"ip", "route", "add", "default", "via", "192.168.1.1"})) << net.error();
    ASSERT_TRUE(net.Run(4, {"ip", "route", "add", "default", "via", "192.168.2.1"})) << net.error();
    for (int nat : {1, 3}) {
        ASSERT_TRUE(net.Run(nat, {"sysctl", "-qw", "net.ipv4.ip_forward=1"})) << net.error();
        // Like a home router: nothing unasked comes in (and leaves no connection behind).
        ASSERT_TRUE(net.Run(nat, {"iptables", "-A", "INPUT", "-i", "pub", "-p", "udp", "-j", "DROP"})) << net.error();
        // MASQUERADE rewrites outgoing sources to the NAT's pub address. In the guessing case NAT1
        // is held to UDP ports 65531-65535 with --random-fully, so each mapping lands on one of
        // only five random ports.
        std::vector<std::string> masq = {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "pub", "-j", "MASQUERADE"};
        if (nat == 1 && GetParam().guessing) {
            masq.insert(masq.end(), {"-p", "udp", "--to-ports", "65531-65535", "--random-fully"});
        }
        ASSERT_TRUE(net.Run(nat, masq)) << net.error();
    }
    TempDir dir;
    // Both listening ports are on P's n1 address, 10.82.1.1. That address is reachable from NAT2
    // only through P's forwarding.
    Subprocess *p = Peer(net.Group(0), dir, "server",
                         {"serve", "--bind", "10.82.1.1:47700", "--bind2", "10.82.1.1:47701", "--timeout-s", "60"});
    ASSERT_TRUE(WaitForText(dir.File("server.out"), "READY", 10000));
    // h1 registers as cam1 and asks for viewer, and h2 does the reverse. Both start at once
    // without waiting on READY, and each has a 15 s timeout inside the 30 s wait.
    Subprocess *h1 = Peer(net.Group(2), dir, "h1",
                          {"punch", "--bind", "192.168.1.2:47710", "--server", "10.82.1.1:47700", "--name", "cam1",
                           "--peer", "viewer", "--timeout-s", "15"});
    Subprocess *h2 = Peer(net.Group(4), dir, "h2",
                          {"punch", "--bind", "192.168.2.2:47711", "--server", "10.82.1.1:47700", "--name", "viewer",
                           "--peer", "cam1", "--timeout-s", "15"});
    EXPECT_EQ(Finish(h1, 30000), 0);
    EXPECT_EQ(Finish(h2, 30000), 0);
    p->Kill(SIGTERM, 5000);
    std::string o1 = cms::test::ReadFile(dir.File("h1.out")), o2 = cms::test::ReadFile(dir.File("h2.out"));
    auto r1 = ParseFields(o1, "P2P"), r2 = ParseFields(o2, "P2P");
    ASSERT_EQ(r1["result"], "0") << o1.substr(0, 2000);
    ASSERT_EQ(r2["result"], "0") << o2.substr(0, 2000);
    // The peer field is host:port, and the text before ':' is the host. For h1 that host must be
    // NAT2's public address.
    EXPECT_EQ(r1["peer"].substr(0, r1["peer"].find(':')), "10.82.2.2");  // NAT2's public address
    EXPECT_EQ(r2["peer"].substr(0, r2["peer"].find(':')), "10.82.1.2");
    // Each address is the other's mapping, proven by datagrams both ways.
    EXPECT_EQ(ParseFields(o1, "HELLO")["from"], r1["peer"]);
    EXPECT_EQ(ParseFields(o2, "HELLO")["from"], r2["peer"]);
    if (GetParam().guessing) {
        // In the guessing case, h2 must have found NAT1's mapped port in 65531..65535. Only the
        // lower bound is checked, since no port lies above 65535.
        int port = std::stoi(r2["peer"].substr(r2["peer"].find(':') + 1));
        EXPECT_GE(port, 65531);
    }
    printf("%s: punched in %s / %s ms\n", GetParam().name, r1["ms"].c_str(), r2["ms"].c_str());
}

INSTANTIATE_TEST_SUITE_P(Nat, PunchThroughNat,
                         ::testing::Values(NatCase{"masquerade", false}, NatCase{"random_ports", true}),
                         [](const ::testing::TestParamInfo<NatCase> &i) { return std::string(i.param.name); });

std::string WriteRandom(const std::string &path, uint64_t size)
{
    // The fixed seed 17 makes the file the same on every run. Each block is 8192 uint64 values,
    // 65536 bytes in all, and the last block is cut to what remains. The digest covers exactly the
    // bytes written: 20 MiB makes 320 whole blocks.
    std::mt19937_64 rng(17);
    std::ofstream f(path, std::ios::binary);
    Sha256 sha;
    std::vector<uint64_t> block(8192);
    for (uint64_t done = 0; done < size; done += sizeof(uint64_t) * block.size()) {
        for (auto &v : block) v = rng();
        size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, sizeof(uint64_t) * block.size()));
        f.write(reinterpret_cast<char *>(block.data()), static_cast<std::streamsize>(n));
        sha.Update(block.data(), n);
    }
    return sha.HexDigest();
}

long long FileSize(const std::string &path)
{
    // Gives -1 when stat fails, for example when the file does not exist. The final check relies
    // on this.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST(FileAcrossTheMover, ATransferCutAtSixtyPercentResumesFromItsRecord)
{
    CMS_REQUIRE_NETNS();
    TempDir dir;
    // 20971520 bytes.
    const uint64_t size = 20u << 20;
    std::string src = dir.File("clip.bin"), in = dir.File("in");
    std::string want = WriteRandom(src, size);
    mkdir(in.c_str(), 0755);
    // The partial file the listener grows inside the save directory, polled below and inspected
    // after the cut.
    std::string tmp = in + "/clip.bin.TRUX";
    {
        netmover::MoverLink m;
        std::string err;
        // The first run is rate-limited so that the polling loop can catch the transfer part way
        // through. The second mover, started further down, is given no rate.
        ASSERT_TRUE(m.Start(NETMOVER_PATH, "delay=1,rate=40000", &err)) << err;
        Subprocess *l =
            Peer(m.GroupB(), dir, "l1",
                 {"listen", "--bind", m.AddrB() + ":47800", "--save-dir", in, "--file-sink", "--timeout-s", "120"});
        ASSERT_TRUE(WaitForText(dir.File("l1.out"), "READY", 10000));
        Subprocess *s =
            Peer(m.GroupA(), dir, "s1", {"connect", "--to", m.AddrB() + ":47800", "--file", src, "--timeout-s", "120"});
        bool reached = false;
        // Polls for up to 6000 × 10 ms, that is 60 s, until the partial file holds 60 % of the
        // source: 20971520 × 6 / 10 = 12582912 bytes.
        for (int i = 0; i < 6000 && !reached; ++i) {
            reached = FileSize(tmp) >= static_cast<long long>(size * 6 / 10);
            if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(reached) << cms::test::ReadFile(dir.File("s1.out"));
        m.Stats();  // the mover stops: the link is cut
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Both ends are killed while the scope still holds the mover. Leaving the block then
        // destroys this first MoverLink.
        s->Kill(SIGTERM, 2000);
        l->Kill(SIGTERM, 2000);
    }
    long long len = FileSize(tmp);
    ASSERT_GT(len, 0);
    // The last 57 bytes of the partial file are read as a trailer. At 0 is the marker, at 8 the
    // whole file's length, and at 16 the count of data bytes before the trailer. From 24 comes a
    // string, read up to its first zero byte, that must equal the MD5 string of the first 24
    // bytes.
    std::vector<uint8_t> rec(57);
    {
        std::ifstream f(tmp, std::ios::binary);
        f.seekg(len - 57);
        f.read(reinterpret_cast<char *>(rec.data()), 57);
    }
    EXPECT_EQ(cms::load_le64(rec.data()), 0xFEEFEFEFull);  // marker
    EXPECT_EQ(cms::load_le64(rec.data() + 8), size);       // length of the whole file
    long long pos = static_cast<long long>(cms::load_le64(rec.data() + 16));
    // The file must be exactly the received prefix followed by the trailer, with nothing in
    // between.
    EXPECT_EQ(pos, len - 57);  // the bytes before the record
    // The cut happened after the file passed 60 %, so the recorded position must cover at least
    // half of the source.
    EXPECT_GE(pos, static_cast<long long>(size) / 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.data() + 24)), CMD5Checksum::GetMD5(rec.data(), 24));

    // A fresh mover and listener use the same save directory, so the listener finds the partial
    // file and its trailer.
    netmover::MoverLink m;
    std::string err;
    ASSERT_TRUE(m.Start(NETMOVER_PATH, "delay=1", &err)) << err;
    Subprocess *l =
        Peer(m.GroupB(), dir, "l2",
             {"listen", "--bind", m.AddrB() + ":47800", "--save-dir", in, "--file-sink", "--timeout-s", "120"});
    ASSERT_TRUE(WaitForText(dir.File("l2.out"), "READY", 10000));
    Subprocess *s =
        Peer(m.GroupA(), dir, "s2", {"connect", "--to", m.AddrB() + ":47800", "--file", src, "--timeout-s", "120"});
    EXPECT_EQ(Finish(s, 130000), 0);
    EXPECT_EQ(Finish(l, 20000), 0);
    auto sent = ParseFields(cms::test::ReadFile(dir.File("s2.out")), "FILESENT");
    auto got = ParseFields(cms::test::ReadFile(dir.File("l2.out")), "FILERECEIVED");
    EXPECT_EQ(sent["resumed"], std::to_string(pos));  // the sender heard 52 with the record's position
    EXPECT_EQ(got["resumed"], std::to_string(pos));
    // The resumed file must match the digest of the whole source, so the prefix kept from the
    // first run and the rest sent now join up exactly.
    EXPECT_EQ(got["sha256"], want);
    EXPECT_EQ(sent["sha256"], want);
    // Once the transfer is complete, the partial file is gone.
    EXPECT_EQ(FileSize(tmp), -1);
}

}  // namespace
