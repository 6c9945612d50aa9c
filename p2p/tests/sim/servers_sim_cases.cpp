// The servers engine's cases on the simulated internet, for the generation
// the test program links (TestedServers): the query of a device's server
// list and what ends it, the server check, the merge rules of the lists,
// refusals, a stop at each round, and many seeds over lossy links.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim_servers.h"

namespace sim {
// Defined by each generation's test program.
const ServersGeneration &TestedServers();
}  // namespace sim

namespace {

using namespace sim;
using p2pservers::Addr;

const ServersGeneration &G() { return TestedServers(); }

int listed(ServersWorld &w) { return p2pservers::list_of(w.srv(), kServersUid); }

std::vector<Addr> serversOf(ServersWorld &w, int index)
{
    std::vector<Addr> v(300);
    v.resize((size_t)p2pservers::list_servers(w.srv(), index, v.data(), (int)v.size()));
    return v;
}

// ---- the query ----

// Masters that never answer: every master the generation sends to gets a
// query every fifth round of 100 ms, ten in all, and after 50 rounds the
// query gives up and closes the masters' connections. A master without a
// port or without an address is asked or skipped by the generation's rule.
TEST(ServersSim, SilentMastersAreAskedTenTimesAndTheQueryGivesUp)
{
    MastersSpec spec;
    spec.answer = false;
    ServersWorld w(1, G(), spec);
    Addr portless = ServersWorld::AddrOf(sim::Addr("198.51.100.9", 10240));
    portless.port_n = 0;
    w.masters.push_back({portless, 0, 0});
    w.masters.push_back({ServersWorld::AddrOf(sim::Addr("0.0.0.0", 10240)), 0, 0});
    w.udp_queries.assign(w.masters.size(), 0);
    w.tcp_queries.assign(w.masters.size(), 0);
    // (The world's TCP table is per master host; the extra slots never connect.)
    const uint32_t start = w.NowMs();
    w.StartQuery();
    EXPECT_EQ(-60, w.RunQuery());
    EXPECT_EQ(5000u, w.NowMs() - start);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(10, w.udp_queries[(size_t)k]) << k;
    EXPECT_EQ(G().asks_portless_master ? 10 : 0, w.udp_queries[3]);
    EXPECT_EQ(G().asks_zero_master ? 10 : 0, w.udp_queries[4]);
    EXPECT_EQ(1, w.closes);
    EXPECT_EQ(-2, listed(w));  // the device is unknown
}

// The first answer ends the query with its list, which holds the servers
// the master named; a list the device holds is answered at once after, and
// asked again only when an update is forced.
TEST(ServersSim, AnAnswerEndsTheQueryAndAKnownListIsAnsweredAtOnce)
{
    ServersWorld w(2, G(), MastersSpec{}, netmover::LinkSpec{20, 0, 0, 0, 0, 0, 1000});
    const uint32_t start = w.NowMs();
    w.StartQuery();
    const int index = w.RunQuery();
    ASSERT_GE(index, 0);
    EXPECT_EQ(index, listed(w));
    EXPECT_LT(w.NowMs() - start, 200u) << "not woken by the answer";
    EXPECT_EQ(0, w.closes);
    std::vector<Addr> have = serversOf(w, index);
    ASSERT_EQ(2u, have.size());
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(p2pservers::same(have[i], ServersWorld::AddrOf(w.group[i])));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(1, w.udp_queries[(size_t)k]);

    w.StartQuery();
    EXPECT_EQ(index, w.RunQuery(0));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(1, w.udp_queries[(size_t)k]) << "a known list was asked for";

    // The group moved one server: a forced query takes the new answer, which
    // replaces the list or joins it by the generation's rule.
    const sockaddr_in old = w.group[1];
    w.group[1] = sim::Addr("198.51.100.30", 32100);
    w.srv().force = 1;
    w.StartQuery();
    EXPECT_EQ(index, w.RunQuery());
    EXPECT_EQ(2, w.udp_queries[0]);
    EXPECT_EQ(0, w.srv().force.load());
    have = serversOf(w, index);
    bool kept = false;
    for (const Addr &a : have) kept = kept || p2pservers::same(a, ServersWorld::AddrOf(old));
    EXPECT_EQ(!G().forced_answer_replaces, kept);
    EXPECT_EQ(G().forced_answer_replaces ? 2u : 3u, have.size());
}

// A master that refuses TCP for the device ends the query with -40; an
// owner that stops ends it with the generation's code, at whichever round
// it stops, and nothing more is sent. Both close the masters' connections.
TEST(ServersSim, RefusalAndAStopAtEachRoundEndTheQuery)
{
    {
        MastersSpec spec;
        spec.refuse_tcp = true;
        ServersWorld w(3, G(), spec);
        w.StartQuery();
        EXPECT_EQ(-40, w.RunQuery());
        EXPECT_EQ(1, w.closes);
    }
    for (int at : {0, 1, 4, 5, 6, 23, 49}) {
        SCOPED_TRACE(at);
        MastersSpec spec;
        spec.answer = false;
        ServersWorld w(4, G(), spec);
        w.on_step = [&w, at](int round) {
            if (round == at) w.stop = true;
        };
        const uint32_t start = w.NowMs();
        w.StartQuery();
        EXPECT_EQ(G().stop_code, w.RunQuery());
        EXPECT_EQ((uint32_t)at * 100, w.NowMs() - start);
        EXPECT_EQ((at + 4) / 5, w.udp_queries[0]);
        EXPECT_EQ(1, w.closes);
        w.Run(1000);
        EXPECT_EQ((at + 4) / 5, w.udp_queries[0]) << "sent after the stop";
    }
}

// Over TCP every master connection that stands carries the query once, and
// nothing goes over UDP.
TEST(ServersSim, OverTcpEachConnectionCarriesTheQueryOnce)
{
    MastersSpec spec;
    spec.answer = false;
    spec.tcp_listen = 0x5;  // masters 0 and 2
    ServersWorld w(5, G(), spec, netmover::LinkSpec{10, 0, 0, 0, 0, 0, 1000});
    w.ConnectMasters();
    w.tcp_mode = true;
    w.StartQuery();
    EXPECT_EQ(-60, w.RunQuery());
    EXPECT_EQ((std::vector<int>{1, 0, 1}), w.tcp_queries);
    EXPECT_EQ((std::vector<int>{0, 0, 0}), w.udp_queries);

    MastersSpec answering = spec;
    answering.answer = true;
    ServersWorld a(6, G(), answering, netmover::LinkSpec{10, 0, 0, 0, 0, 0, 1000});
    a.ConnectMasters();
    a.tcp_mode = true;
    a.StartQuery();
    EXPECT_GE(a.RunQuery(), 0);
    EXPECT_EQ(0, a.closes);
}

// ---- the server check ----

// Hellos to every server of every list in every tenth round; the check
// ends with the first answer, or gives up after the generation's rounds.
// The non-blocking login's plan greets every round for 50.
TEST(ServersSim, TheCheckGreetsEveryServerUntilOneAnswers)
{
    // Each datagram crosses its sender's up-link and its receiver's down-link.
    const uint32_t kDelayMs = 15;
    struct Case {
        bool answer;
        int rounds, every;
        int want, hellos;
        uint32_t ms;  // 0: the generation's
    };
    const Case cases[] = {
        {false, G().traits->check_rounds, G().traits->check_every, -1, 5, 0},
        {true, G().traits->check_rounds, G().traits->check_every, 0, 1, 0},
        {false, 50, 1, -1, 50, 5000},
        {true, 50, 1, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rounds) + "/" + std::to_string(c.every) + (c.answer ? " answered" : ""));
        MastersSpec spec;
        spec.servers_answer = c.answer;
        ServersWorld w(7, G(), spec, netmover::LinkSpec{kDelayMs, 0, 0, 0, 0, 0, 1000});
        w.StartQuery();
        ASSERT_GE(w.RunQuery(), 0);
        const uint32_t start = w.NowMs();
        w.StartCheck(c.rounds, c.every);
        EXPECT_EQ(c.want, w.RunCheck());
        for (int h : w.hellos) EXPECT_EQ(c.hellos, h);
        if (c.answer)
            EXPECT_EQ(4u * kDelayMs, w.NowMs() - start) << "not woken by the answer";
        else
            EXPECT_EQ(c.ms ? c.ms : (uint32_t)G().check_ms, w.NowMs() - start);
    }
    // A stop ends it.
    MastersSpec silent;
    silent.servers_answer = false;
    ServersWorld w(8, G(), silent);
    w.StartCheck(G().traits->check_rounds, G().traits->check_every);
    w.Run(250);
    w.stop = true;
    EXPECT_EQ(-1, w.RunCheck());
}

// ---- the lists ----

TEST(ServersSim, ListsMergeWhatTheyLackWithinTheirBounds)
{
    ServersWorld w(9, G());
    p2pservers::Servers &s = w.srv();
    auto many = [](int from, int n) {
        std::vector<Addr> v;
        for (int i = 0; i < n; ++i) v.push_back(p2pservers::v4(htonl(0xC6336400u + (uint32_t)(from + i)), htons(9000)));
        return v;
    };
    const uint16_t ids[3] = {1, 2, 3};
    std::vector<Addr> first = many(0, 40);
    first.push_back(first[0]);  // a repeat within the answer
    p2pservers::list_merge(s, ids, first.data(), (int)first.size());
    const int index = p2pservers::list_find(s, ids);
    ASSERT_GE(index, 0);
    const size_t bound = G().list_max ? (size_t)G().list_max : 40u;
    EXPECT_EQ(bound, serversOf(w, index).size());
    p2pservers::list_merge(s, ids, first.data(), (int)first.size());
    EXPECT_EQ(bound, serversOf(w, index).size()) << "a repeated answer changed the list";
    const std::vector<Addr> more = many(100, 70);
    p2pservers::list_merge(s, ids, more.data(), (int)more.size());
    EXPECT_EQ(G().list_max ? (size_t)G().list_max : 40u + (size_t)G().answer_max, serversOf(w, index).size());
    // 32 groups at most: the 33rd is dropped.
    for (uint16_t g = 10; g < 10 + p2pservers::kLists - 1; ++g) {
        const uint16_t other[3] = {g, g, g};
        p2pservers::list_merge(s, other, more.data(), 1);
    }
    const uint16_t extra[3] = {99, 99, 99};
    p2pservers::list_merge(s, extra, more.data(), 1);
    EXPECT_EQ(-1, p2pservers::list_find(s, extra));

    // Versions and the WAN address each server reports.
    p2pservers::set_version(s, first[1], 12);
    uint8_t v = 0;
    EXPECT_TRUE(p2pservers::list_version(s, index, first[1], &v));
    EXPECT_EQ(12, v);
    Addr elsewhere = first[1];
    elsewhere.port_n = htons(9001);
    EXPECT_FALSE(p2pservers::list_version(s, index, elsewhere, &v));
    const uint32_t wan = htonl(0xCB007109);
    uint32_t changes = 0;
    EXPECT_EQ(-1, p2pservers::check_wan(s, elsewhere, wan, htons(1000), &changes));
    EXPECT_EQ(1, p2pservers::check_wan(s, first[1], wan, htons(1000), &changes));
    EXPECT_EQ(0, p2pservers::check_wan(s, first[1], wan, htons(1000), &changes));
    EXPECT_EQ(2, p2pservers::check_wan(s, first[1], wan, htons(1001), &changes));
    EXPECT_EQ(1u, changes);
    EXPECT_EQ(G().wan_keeps_address ? 2 : 0, p2pservers::check_wan(s, first[1], wan, htons(1001), &changes));
    EXPECT_EQ(G().wan_keeps_address ? 2u : 1u, changes);
    EXPECT_EQ(3, p2pservers::check_wan(s, first[1], wan + 1, htons(1001), &changes));

    // The device table: a forgotten device is asked for again.
    uint8_t record[p2pservers::kRecordSize] = {};
    memcpy(record, kServersUid, 20);
    record[68] = 1, record[70] = 2, record[72] = 3;
    p2pservers::device_update(s, record);
    EXPECT_EQ(index, listed(w));
    p2pservers::device_forget(s, kServersUid);
    EXPECT_EQ(G().forget_clears_record ? -1 : 0, p2pservers::device_find(s, kServersUid));
    EXPECT_EQ(G().forget_clears_record ? -2 : -1, listed(w));
    // A record without a UID is not filed; the 65th device overwrites the first.
    uint8_t blank[p2pservers::kRecordSize] = {};
    p2pservers::device_update(s, blank);
    for (int i = 0; i <= p2pservers::kDevices; ++i) {
        char uid[21];
        snprintf(uid, sizeof uid, "DEV%017d", i);
        memcpy(record, uid, 20);
        p2pservers::device_update(s, record);
    }
    EXPECT_EQ(-1, p2pservers::device_find(s, "DEV00000000000000000"));
    EXPECT_GE(p2pservers::device_find(s, "DEV00000000000000001"), 0);
}

// ---- loss ----

TEST(ServersSim, ManySeedsOverLossyLinks)
{
    netmover::LinkSpec lossy{25, 10, 0.25, 0.05, 0, 0, 1000};
    for (uint64_t seed = 100; seed < 140; ++seed) {
        SCOPED_TRACE(seed);
        ServersWorld w(seed, G(), MastersSpec{}, lossy);
        const uint32_t start = w.NowMs();
        w.StartQuery();
        const int index = w.RunQuery();
        ASSERT_GE(index, 0);
        EXPECT_LE(w.NowMs() - start, 5000u);
        for (int n : w.udp_queries) EXPECT_LE(n, 10);
        EXPECT_EQ(2u, serversOf(w, index).size());
        w.StartCheck(50, 1);
        EXPECT_EQ(0, w.RunCheck());
        for (int h : w.hellos) EXPECT_LE(h, 50);
    }
}

}  // namespace
