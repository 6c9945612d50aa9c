// The try-port and NAT engines' cases on the simulated internet, for the
// generation the test program links (TestedPunch): try-port between a
// port-preserving and a port-changing NAT, its guesses, sweeps, merges and
// refusals, the sockets sessions keep, a stop at each step and many seeds
// over lossy links; the NAT type from what servers saw, forced types, the
// refresh, port prediction, a restart at each step and lossy seeds.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sim_punch.h"

namespace sim {
// Defined by each generation's test program.
const PunchGeneration &TestedPunch();
}  // namespace sim

namespace {

using namespace sim;

const PunchGeneration &G() { return TestedPunch(); }

ZoltRandomID idOf(uint32_t a, uint32_t b)
{
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, 0, a, b);
    return id;
}

bool logged(const PunchPeer &p, const std::string &what)
{
    for (const std::string &l : p.log)
        if (l.find(what) != std::string::npos) return true;
    return false;
}

// A cone peer (a, the client) and a port-changing one (b, the device) or
// the other way round, introduced to each other as a server would.
struct Pair {
    Pair(uint64_t seed, bool client_behind_cone, const netmover::LinkSpec &link = {})
        : w(seed, G(), client_behind_cone ? NatKind::kCone : NatKind::kSymmetric,
            client_behind_cone ? NatKind::kSymmetric : NatKind::kCone, link),
          cone_client(client_behind_cone)
    {
    }
    bool Introduce()
    {
        if (!w.Learn()) return false;
        const ZoltRandomID id = idOf(0x00A10001, 0x12345678);
        const int a_nat = cone_client ? 2 : 3, b_nat = cone_client ? 3 : 2;
        w.a().Punch(p2ptryport::SIDE_CLIENT, a_nat, b_nat, {w.b().seen()}, id);
        w.b().Punch(p2ptryport::SIDE_DEVICE, b_nat, a_nat, {w.a().seen()}, id);
        return true;
    }
    bool Connect(uint64_t ms = 70000)
    {
        return w.Run(ms, [this] { return w.a().connected && w.b().connected; });
    }
    bool Settle(uint64_t ms = 70000)
    {
        return w.Run(ms, [this] { return !p2ptryport::running(w.a().tp()) && !p2ptryport::running(w.b().tp()); });
    }
    PunchPeer &cone() { return cone_client ? w.a() : w.b(); }
    PunchPeer &changing() { return cone_client ? w.b() : w.a(); }
    PunchWorld w;
    bool cone_client;
};

// The extra sockets a connected session keeps: the one it reached its peer
// through, and by the second generation's rule those that answered its
// client.
int kept(const PunchPeer &p)
{
    if (!p.connected) return 0;
    std::set<int> k = {p.via};
    if (G().keeps_answering) k.insert(p.answered_from.begin(), p.answered_from.end());
    return (int)k.size();
}

int knocksToPortZero(const PunchPeer &p)
{
    int n = 0;
    for (const Knock &k : p.knocks) n += k.to.sin_port == 0;
    return n;
}

// ---- try-port ----

// The cone side guesses from its P2P socket until a guess hits one of the
// mappings the other side's extra sockets opened; each side keeps the
// socket it reached its peer through, and only that one stays open.
TEST(TryPortSim, ConeGuessesMeetThePortChangingSidesExtraSockets)
{
    for (bool cone_client : {true, false}) {
        SCOPED_TRACE(cone_client ? "cone client" : "cone device");
        Pair p(7, cone_client);
        ASSERT_TRUE(p.Introduce());
        ASSERT_TRUE(p.Connect()) << p.cone().knocks.size() << " guesses";
        EXPECT_EQ(p.cone().p2p(), p.cone().via);
        EXPECT_NE(p.changing().p2p(), p.changing().via);
        ASSERT_TRUE(p.Settle());
        EXPECT_EQ(kept(p.changing()), p.changing().OpenExtra());
        EXPECT_LE(1, p.changing().OpenExtra());
        EXPECT_EQ(0, p.cone().OpenExtra());
        EXPECT_EQ(p2ptryport::kSockets, p.changing().made);
        EXPECT_EQ(G().guessing_makes_sockets ? p2ptryport::kSockets : 0, p.cone().made);
        EXPECT_EQ(0, knocksToPortZero(p.cone()));
        for (const Knock &k : p.cone().knocks) EXPECT_EQ(p.cone().p2p(), k.from);
        // The extra sockets knock at the short time-to-live and go back to
        // the default after each.
        for (const Knock &k : p.changing().knocks) EXPECT_EQ(p2ptryport::kShortTtl, k.ttl);
        EXPECT_EQ(0, p.changing().ttl_changes % 2);
        EXPECT_EQ(0, p2ptryport::node_count(p.cone().tp()));
        EXPECT_EQ(0, p2ptryport::node_count(p.changing().tp()));
        EXPECT_EQ(G().logs, logged(p.changing(), "ZOLT_OpenTryPortSocket"));
        EXPECT_EQ(G().logs, logged(p.changing(), "RemoveTryPortNodeWithRandomID"));
        // The session goes: its socket closes.
        PunchPeer &s = p.changing();
        p2ptryport::release_session(s.tp(), 0, s.held, s.id);
        EXPECT_EQ(0, s.OpenExtra());
        EXPECT_EQ(0, s.held);
    }
}

// Guesses around base b at steps 0..5 go to b, b, random, b + 1, b - 1,
// random; every round starts over at the targets' own ports, but rounds
// 3, 5, ... around one random port. Past 1 or 65535 a guess wraps, never
// to port 0. A client guesses at its pace.
TEST(TryPortSim, GuessesStepAroundTheBaseAndStartOverEachRound)
{
    PunchWorld w(11, G(), NatKind::kCone, NatKind::kCone);
    PunchPeer &a = w.a();
    const ZoltRandomID id = idOf(7, 8);
    const std::vector<sockaddr_in> targets = {Addr("198.51.100.9", 5000), Addr("198.51.100.9", 65535),
                                              Addr("198.51.100.8", 1)};
    // Refreshed by further punches, so that five rounds run whatever the pace.
    for (int i = 0; i < 20 && a.knocks.size() < 5 * 1024 * targets.size(); ++i) {
        p2ptryport::add(a.tp(), w.NowMs(), id, 6, p2ptryport::SIDE_CLIENT, targets.data(), (int)targets.size(),
                        p2ptryport::MODE_GUESS, nullptr);
        p2ptryport::start(a.tp(), w.NowMs(), G().client_pace_ms);
        w.Run(30000);
    }
    ASSERT_GE(a.knocks.size(), 5 * 1024 * targets.size());
    auto port = [&](size_t round, size_t step, size_t target) {
        return ntohs(a.knocks[(round * 1024 + step) * targets.size() + target].to.sin_port);
    };
    const int want[] = {5000, 5000, -1, 5001, 4999, -1};
    for (int i = 0; i < 6; ++i) {
        if (want[i] < 0)
            EXPECT_GE(port(0, (size_t)i, 0), 1025);
        else
            EXPECT_EQ(want[i], port(0, (size_t)i, 0)) << "step " << i;
    }
    EXPECT_EQ(1, port(0, 3, 1));      // 65535 + 1
    EXPECT_EQ(65535, port(0, 4, 2));  // 1 - 1
    EXPECT_EQ(0, knocksToPortZero(a));
    for (size_t round : {1, 2, 4}) {
        EXPECT_EQ(5000, port(round, 0, 0)) << round;
        EXPECT_EQ(65535, port(round, 0, 1)) << round;
    }
    // Round 3: one random base for every target.
    const int r = port(3, 0, 0);
    EXPECT_GE(r, 1025);
    EXPECT_EQ(r, port(3, 0, 1));
    EXPECT_EQ(r, port(3, 0, 2));
    EXPECT_EQ(r + 1 > 65535 ? 1 : r + 1, port(3, 3, 0));
    EXPECT_EQ(G().client_pace_ms * 1000, a.knocks[targets.size()].us - a.knocks[0].us);
}

// A node ends at its round limit, or when a minute passed since its last
// punch; its runner ends with it.
TEST(TryPortSim, ANodeEndsAtItsRoundsOrItsAge)
{
    PunchWorld w(12, G(), NatKind::kCone, NatKind::kCone);
    PunchPeer &a = w.a();
    const sockaddr_in t = Addr("198.51.100.9", 5000);
    p2ptryport::add(a.tp(), w.NowMs(), idOf(1, 1), 1, p2ptryport::SIDE_CLIENT, &t, 1, p2ptryport::MODE_GUESS, nullptr);
    p2ptryport::start(a.tp(), w.NowMs(), G().client_pace_ms);
    w.Run(65000, [&] { return !p2ptryport::running(a.tp()); });
    EXPECT_FALSE(p2ptryport::running(a.tp()));
    EXPECT_EQ(1024u, a.knocks.size());
    EXPECT_EQ(G().logs, logged(a, "try port end! Round : 1/1 Timeout : 0"));
    // Extra sockets count no rounds: such a node ends by its age.
    PunchPeer &b = w.b();
    b.Punch(p2ptryport::SIDE_DEVICE, 3, 2, {t}, idOf(2, 2));
    const uint32_t start = w.NowMs();
    ASSERT_TRUE(w.Run(70000, [&] { return p2ptryport::node_count(b.tp()) == 0; }));
    EXPECT_GE(w.NowMs() - start, (uint32_t)p2ptryport::kNodeAgeMs);
    EXPECT_EQ(G().logs, logged(b, "Timeout : 1"));
    w.Run(6000);
    EXPECT_EQ(0, b.OpenExtra());
}

// The extra sockets knock in order, a socket a step, then pause before the
// next sweep.
TEST(TryPortSim, ExtraSocketsSweepInOrderThenPause)
{
    PunchWorld w(13, G(), NatKind::kSymmetric, NatKind::kCone);
    PunchPeer &a = w.a();
    const std::vector<sockaddr_in> targets = {Addr("198.51.100.9", 5000), Addr("198.51.100.9", 5001)};
    const p2ptryport::Plan plan = a.Punch(p2ptryport::SIDE_DEVICE, 3, 2, targets, idOf(3, 3));
    EXPECT_EQ((uint32_t)p2ptryport::MODE_SOCKETS, plan.mode);
    w.Run(7000);
    ASSERT_GE(a.knocks.size(), (size_t)(2 * p2ptryport::kSockets + 4));
    const int first = a.knocks[0].from;
    for (int i = 0; i < p2ptryport::kSockets; ++i) {
        EXPECT_EQ(first + i, a.knocks[2 * i].from);
        EXPECT_EQ(first + i, a.knocks[2 * i + 1].from);
        EXPECT_EQ(ntohs(targets[1].sin_port), ntohs(a.knocks[2 * i + 1].to.sin_port));
        if (i > 0) {
            EXPECT_EQ(1000u, a.knocks[2 * i].us - a.knocks[2 * i - 2].us);
        }
    }
    const Knock &last = a.knocks[2 * p2ptryport::kSockets - 1];
    const Knock &next = a.knocks[2 * p2ptryport::kSockets];
    EXPECT_EQ(first + (int)G().next_sweep_socket, next.from);
    const uint64_t pause_ms = p2ptryport::kSweepPauseMs + (G().last_socket_pauses ? 0 : p2ptryport::kSocketPaceMs);
    EXPECT_EQ(pause_ms * 1000, next.us - last.us);
}

// A further punch for the same identity or UID puts its new targets first
// and counts its rounds from where the node is; one that names only
// targets a node holds refreshes it. Other peers get nodes of their own,
// served in turn.
TEST(TryPortSim, APunchForTheSamePeerMergesIntoItsNode)
{
    PunchWorld w(14, G(), NatKind::kCone, NatKind::kCone);
    p2ptryport::TryPort &t = w.a().tp();
    const sockaddr_in t1 = Addr("198.51.100.9", 5000), t2 = Addr("198.51.100.8", 6000), t3 = Addr("198.51.100.7", 7000);
    p2ptryport::add(t, w.NowMs(), idOf(1, 1), 3, p2ptryport::SIDE_CLIENT, &t1, 1, p2ptryport::MODE_GUESS,
                    "SIMUIDA0000000000001");
    w.Run(10);
    const sockaddr_in both[] = {t2, t1};
    p2ptryport::add(t, w.NowMs(), idOf(1, 1), 1, p2ptryport::SIDE_CLIENT, both, 2, p2ptryport::MODE_GUESS,
                    "SIMUIDA0000000000001");
    ASSERT_EQ(1, p2ptryport::node_count(t));
    EXPECT_EQ(t2.sin_port, t.nodes[0].targets[0].sin_port);
    EXPECT_EQ(t1.sin_port, t.nodes[0].targets[1].sin_port);
    EXPECT_EQ(1u, t.nodes[0].limit);
    // By UID, with the extra-socket mode: one round more.
    w.Run(10);
    p2ptryport::add(t, w.NowMs(), idOf(9, 9), 2, p2ptryport::SIDE_CLIENT, &t3, 1, p2ptryport::MODE_SOCKETS,
                    "SIMUIDA0000000000001");
    ASSERT_EQ(1, p2ptryport::node_count(t));
    EXPECT_EQ(t3.sin_port, t.nodes[0].targets[0].sin_port);
    EXPECT_EQ(3u, t.nodes[0].limit);
    // Targets it holds, another peer's identity: refreshed only.
    w.Run(10);
    p2ptryport::add(t, w.NowMs(), idOf(5, 5), 7, p2ptryport::SIDE_CLIENT, &t1, 1, p2ptryport::MODE_GUESS,
                    "SIMUIDB0000000000001");
    ASSERT_EQ(1, p2ptryport::node_count(t));
    EXPECT_EQ(3u, t.nodes[0].limit);
    EXPECT_EQ(w.NowMs(), t.nodes[0].touched);
    // A new peer: its own node; the runner serves both in turn.
    const sockaddr_in t4 = Addr("198.51.100.6", 8000);
    p2ptryport::add(t, w.NowMs(), idOf(6, 6), 3, p2ptryport::SIDE_CLIENT, &t4, 1, p2ptryport::MODE_GUESS,
                    "SIMUIDC0000000000001");
    ASSERT_EQ(2, p2ptryport::node_count(t));
    p2ptryport::start(t, w.NowMs(), G().client_pace_ms);
    w.Run(200);
    ASSERT_GE(w.a().knocks.size(), 8u);
    EXPECT_EQ(t3.sin_addr.s_addr, w.a().knocks[0].to.sin_addr.s_addr);
    EXPECT_EQ(t4.sin_addr.s_addr, w.a().knocks[3].to.sin_addr.s_addr);
    EXPECT_EQ(t3.sin_addr.s_addr, w.a().knocks[4].to.sin_addr.s_addr);
}

// What starts nothing: a NAT pair other than 2 and 3, a first target
// without a port, the release of a peer that has no node; a session that
// reached its peer through the P2P socket holds no extra socket.
TEST(TryPortSim, Refusals)
{
    struct Case {
        int side, own, peer;
        bool on;
        uint32_t rounds, mode, period;
    } cases[] = {
        {p2ptryport::SIDE_CLIENT, 2, 3, true, 3, p2ptryport::MODE_GUESS, 1},
        {p2ptryport::SIDE_CLIENT, 3, 2, true, 1, p2ptryport::MODE_SOCKETS, 1},
        {p2ptryport::SIDE_DEVICE, 2, 3, true, 3, p2ptryport::MODE_GUESS, 20},
        {p2ptryport::SIDE_DEVICE, 3, 2, true, 1, p2ptryport::MODE_SOCKETS, 1},
        {p2ptryport::SIDE_CLIENT, 1, 4, true, 3, p2ptryport::MODE_GUESS, 1},
        {p2ptryport::SIDE_DEVICE, 1, 4, true, 1, p2ptryport::MODE_SOCKETS, 1},
        {p2ptryport::SIDE_CLIENT, 2, 2, false, 0, 0, 0},
        {p2ptryport::SIDE_DEVICE, 3, 3, false, 0, 0, 0},
        {p2ptryport::SIDE_CLIENT, 10, 3, false, 0, 0, 0},
        {p2ptryport::SIDE_DEVICE, 0, 255, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const p2ptryport::Plan p = p2ptryport::plan(c.side, c.own, c.peer);
        EXPECT_EQ(c.on, p.on) << c.side << " " << c.own << "+" << c.peer;
        if (!c.on) continue;
        EXPECT_EQ(c.rounds, p.rounds);
        EXPECT_EQ(c.mode, p.mode);
        EXPECT_EQ(c.period, p.period_ms);
    }
    PunchWorld w(15, G(), NatKind::kCone, NatKind::kCone);
    PunchPeer &a = w.a();
    a.Punch(p2ptryport::SIDE_CLIENT, 2, 3, {Addr("198.51.100.9", 0), Addr("198.51.100.9", 5000)}, idOf(1, 2));
    EXPECT_EQ(0, p2ptryport::node_count(a.tp()));
    w.Run(1000);
    EXPECT_TRUE(a.knocks.empty());
    EXPECT_FALSE(p2ptryport::running(a.tp()));
    EXPECT_EQ(0, a.made);
    a.Punch(p2ptryport::SIDE_DEVICE, 3, 2, {Addr("198.51.100.9", 5000)}, idOf(1, 2));
    w.Run(10);
    p2ptryport::release(a.tp(), idOf(9, 9));
    EXPECT_EQ(1, p2ptryport::node_count(a.tp()));
    p2ptryport::Held held = 0;
    p2ptryport::reached(a.tp(), 3, held, idOf(1, 2), nullptr);
    EXPECT_EQ(0, held);
    EXPECT_EQ(0, p2ptryport::node_count(a.tp()));
}

// The library stops at each step of a try-port punch: nothing is sent
// after it, no extra socket stays open, and a punch after a restart works.
TEST(TryPortSim, AStopAtEachStep)
{
    const uint64_t points[] = {0, 1, 300, 6000};
    for (int k = 0; k <= 4; ++k) {
        SCOPED_TRACE(k);
        Pair p(20 + (uint64_t)k, true);
        ASSERT_TRUE(p.Introduce());
        if (k < 4)
            p.w.Run(points[k]);
        else
            ASSERT_TRUE(p.Connect());
        for (PunchPeer *x : {&p.w.a(), &p.w.b()}) {
            x->Stop();
            EXPECT_FALSE(p2ptryport::running(x->tp()));
            EXPECT_EQ(0, p2ptryport::node_count(x->tp()));
            EXPECT_EQ(0, x->OpenExtra());
        }
        const size_t sent = p.w.a().knocks.size() + p.w.b().knocks.size();
        p.w.Run(10000);
        EXPECT_EQ(sent, p.w.a().knocks.size() + p.w.b().knocks.size());
        // Started again, the same pair meets.
        for (PunchPeer *x : {&p.w.a(), &p.w.b()}) {
            x->Restart();
            x->connected = false;
            x->held = 0;
        }
        ASSERT_TRUE(p.Introduce());
        EXPECT_TRUE(p.Connect());
    }
}

// The second generation's runner is a task of a minute's lifetime; the
// first's thread runs while nodes are left.
TEST(TryPortSim, TheRunnersLifetime)
{
    PunchWorld w(16, G(), NatKind::kCone, NatKind::kCone);
    PunchPeer &a = w.a();
    const std::vector<sockaddr_in> t = {Addr("198.51.100.9", 5000)};
    for (int i = 0; i < 3; ++i) {
        a.Punch(p2ptryport::SIDE_DEVICE, 3, 2, t, idOf(4, 4));
        w.Run(25000);
    }
    EXPECT_EQ(!G().runner_lifetime, p2ptryport::running(a.tp()));
    EXPECT_EQ(G().runner_lifetime ? 0 : 1, p2ptryport::node_count(a.tp()));
    a.Punch(p2ptryport::SIDE_DEVICE, 3, 2, t, idOf(4, 4));
    EXPECT_TRUE(p2ptryport::running(a.tp()));
    const size_t before = a.knocks.size();
    w.Run(6000);
    EXPECT_GT(a.knocks.size(), before);
}

// A session keeps the extra socket it reached its peer through; the second
// generation also keeps those that answered its client, which the client
// may have settled on.
TEST(TryPortSim, SessionsKeepTheSocketsTheyReachedAndAnsweredFrom)
{
    PunchWorld w(17, G(), NatKind::kSymmetric, NatKind::kCone);
    PunchPeer &a = w.a();
    const ZoltRandomID id = idOf(5, 6);
    a.Punch(p2ptryport::SIDE_DEVICE, 3, 2, {Addr("198.51.100.9", 5000)}, id);
    w.Run(10);
    ASSERT_EQ(p2ptryport::kSockets, a.OpenExtra());
    const int first = a.knocks[0].from;
    const p2ptryport::Sock answered_from = first + 40, reached_through = first + 7;
    p2ptryport::answered(a.tp(), answered_from, id, -1, 0);
    p2ptryport::answered(a.tp(), first + 41, idOf(1, 1), -1, 0);  // another client's
    p2ptryport::reached(a.tp(), 0, a.held, id, &reached_through);
    EXPECT_EQ(8, a.held);
    EXPECT_EQ(0, p2ptryport::node_count(a.tp()));
    w.Run(6000);
    EXPECT_FALSE(p2ptryport::running(a.tp()));
    EXPECT_EQ(G().keeps_answering ? 2 : 1, a.OpenExtra());
    p2ptryport::release_session(a.tp(), 0, a.held, id);
    EXPECT_EQ(0, a.OpenExtra());
}

// Many seeds over lossy, delaying links: every pair meets within the
// minute, no guess goes to port 0, and only the won socket stays.
TEST(TryPortSim, ManySeedsWithLoss)
{
    netmover::LinkSpec link;
    link.loss = 0.05;
    link.delayMs = 20;
    link.jitterMs = 5;
    for (uint64_t seed = 100; seed < 140; ++seed) {
        SCOPED_TRACE(seed);
        Pair p(seed, seed % 2 == 0, link);
        ASSERT_TRUE(p.Introduce());
        EXPECT_TRUE(p.Connect()) << p.cone().knocks.size() << " guesses";
        ASSERT_TRUE(p.Settle());
        EXPECT_EQ(0, knocksToPortZero(p.cone()));
        EXPECT_EQ(kept(p.changing()), p.changing().OpenExtra());
        EXPECT_EQ(0, p.cone().OpenExtra());
    }
}

// ---- NAT ----

// Two servers see one public address and port behind a port-preserving NAT
// (type 2), or a new port each behind a port-changing one (type 3, which
// later answers keep); the WAN history holds the address the servers saw,
// its flag marking a port that moved.
TEST(NatSim, TheTypeFromWhatTheServersSaw)
{
    for (NatKind kind : {NatKind::kCone, NatKind::kSymmetric}) {
        const bool cone = kind == NatKind::kCone;
        SCOPED_TRACE(cone ? "cone" : "symmetric");
        PunchWorld w(31, G(), kind, NatKind::kCone);
        PunchPeer &a = w.a();
        a.Ask(w.Server(0));
        w.Run(200);
        EXPECT_EQ(p2pnat::kUnknown, a.nat().type.load());
        EXPECT_EQ(1, a.nat().udp_blocked.load());
        const sockaddr_in first = a.seen();
        a.Ask(w.Server(1));
        w.Run(200);
        EXPECT_EQ(cone ? p2pnat::kCone : p2pnat::kSymmetric, a.nat().type.load());
        a.Ask(w.Server(0));
        w.Run(200);
        EXPECT_EQ(cone ? p2pnat::kCone : p2pnat::kSymmetric, a.nat().type.load());
        EXPECT_EQ(3, a.seen_answers);
        EXPECT_EQ(first.sin_addr.s_addr, a.nat().wan[0].sin_addr.s_addr);
        EXPECT_EQ(a.seen().sin_port, a.nat().wan[0].sin_port);
        EXPECT_EQ(0u, a.nat().wan[1].sin_addr.s_addr);
        EXPECT_EQ(cone ? 0u : 1u, a.nat().wan_flags[0]);
    }
    // Another answer (a login's) put the same address at another port first
    // in the history: an answer at the last reported port reads as moved by
    // the first generation's rule, by the address alone as unmoved.
    PunchWorld w(34, G(), NatKind::kCone, NatKind::kCone);
    p2pnat::Nat &n = w.a().nat();
    const sockaddr_in at5000 = Addr("203.0.113.1", 5000), at6000 = Addr("203.0.113.1", 6000);
    p2pnat::classify(n, &at5000, false);
    p2pnat::classify(n, &at5000, false);
    ASSERT_EQ(p2pnat::kCone, n.type.load());
    p2pnat::enter_wan(n, at6000);
    ASSERT_EQ(at6000.sin_port, n.wan[0].sin_port);
    p2pnat::classify(n, &at5000, false);
    EXPECT_EQ(G().newest_whole ? p2pnat::kSymmetric : p2pnat::kCone, n.type.load());
}

// The types that answers force: TCP only (10), and an answer that says UDP
// is blocked (1), which the first generation keeps against equal answers
// that follow.
TEST(NatSim, ForcedTypes)
{
    PunchWorld w(32, G(), NatKind::kCone, NatKind::kCone);
    PunchPeer &a = w.a();
    a.tcp_only = true;
    for (int k = 0; k < 2; ++k) {
        a.Ask(w.Server(k));
        w.Run(200);
        EXPECT_EQ(p2pnat::kTcpOnly, a.nat().type.load());
    }
    EXPECT_EQ(G().blocked_holds_type ? p2pnat::kTcpOnly : 0, a.nat().temp.load());
    p2pnat::forget(a.nat(), p2pnat::FORGET_ALL);
    a.tcp_only = false;
    p2pnat::udp_blocked(a.nat());
    EXPECT_EQ(p2pnat::kUdpOdd, a.nat().type.load());
    for (int k = 0; k < 2; ++k) {
        a.Ask(w.Server(k));
        w.Run(200);
    }
    EXPECT_EQ(G().blocked_holds_type ? p2pnat::kUdpOdd : p2pnat::kCone, a.nat().type.load());
    // An answer from another address than the one asked.
    p2pnat::classify(a.nat(), nullptr, true);
    EXPECT_EQ(p2pnat::kUdpOdd, a.nat().type.load());
    EXPECT_EQ(p2pnat::kUdpOdd, a.nat().temp.load());
}

// At a connect's start, at most every 25 s and only for a connect alone,
// what is known is forgotten and measured again.
TEST(NatSim, TheRefreshAtAConnectsStart)
{
    PunchWorld w(33, G(), NatKind::kCone, NatKind::kCone);
    PunchPeer &a = w.a();
    auto learnCone = [&] {
        for (int k = 0; k < 2; ++k) {
            a.Ask(w.Server(k));
            w.Run(200);
        }
        return a.nat().type.load() == p2pnat::kCone;
    };
    ASSERT_TRUE(learnCone());
    EXPECT_TRUE(p2pnat::refresh(a.nat(), w.NowMs(), 1));
    EXPECT_EQ(p2pnat::kUnknown, a.nat().type.load());
    EXPECT_EQ(0, a.nat().pre_port);
    EXPECT_EQ(0u, a.nat().wan[0].sin_addr.s_addr);
    ASSERT_TRUE(learnCone());
    w.Run(10000);
    EXPECT_FALSE(p2pnat::refresh(a.nat(), w.NowMs(), 1));
    w.Run(20000);
    EXPECT_FALSE(p2pnat::refresh(a.nat(), w.NowMs(), 2));  // two connects
    EXPECT_EQ(p2pnat::kCone, a.nat().type.load());
    w.Run(10000);
    EXPECT_EQ(!G().refresh_counts_tries, p2pnat::refresh(a.nat(), w.NowMs(), 1));
    w.Run(30000);
    EXPECT_TRUE(p2pnat::refresh(a.nat(), w.NowMs(), 1));
    EXPECT_EQ(G().logs, logged(a, "[ZOLT_Connect] Refresh NAT type!"));
}

// A request or login also goes to the port that goes with the listed
// server's: listed + 1 (10002 without one) plus (n mod 5 + t) mod 300, t
// the clock's ms mod 60 times 5 (75 without a reading), n counting up.
TEST(NatSim, PortPrediction)
{
    PunchWorld w(34, G(), NatKind::kCone, NatKind::kCone);
    p2pnat::Nat &n = w.a().nat();
    p2pnat::seed_probe(n, 298);
    struct Case {
        int listed;
        uint32_t ms;
        bool ok;
        uint16_t port;
    } cases[] = {
        {-1, 0, true, 10002 + 3},      {5000, 7, true, 5001 + 4 + 35}, {5000, 59, true, 5001 + 295},
        {65000, 0, false, 65001 + 76}, {0, 120, true, 1 + 2},          {-1, 61, true, 10002 + 3 + 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.port, p2pnat::probe_port(n, c.listed, c.ms, c.ok)) << c.listed << " " << c.ms;
    // On the world's clock every prediction stays within its 300 ports.
    for (int i = 0; i < 200; ++i) {
        w.Run(7);
        const uint16_t p = p2pnat::probe_port(n, 40000, w.NowMs(), true);
        EXPECT_GE(p, 40001);
        EXPECT_LT(p, 40001 + p2pnat::kProbeSpan);
    }
}

// The library starts over at each step of a classification: what follows
// is measured from nothing.
TEST(NatSim, ARestartAtEachStep)
{
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        PunchWorld w(40 + (uint64_t)k, G(), NatKind::kSymmetric, NatKind::kCone);
        PunchPeer &a = w.a();
        for (int i = 0; i < k; ++i) {
            a.Ask(w.Server(i % 2));
            w.Run(200);
        }
        p2pnat::forget(a.nat(), p2pnat::FORGET_ALL);
        EXPECT_EQ(p2pnat::kUnknown, a.nat().type.load());
        a.Ask(w.Server(0));
        w.Run(200);
        EXPECT_EQ(p2pnat::kUnknown, a.nat().type.load());
        EXPECT_EQ(a.seen().sin_port, a.nat().wan[0].sin_port);
        EXPECT_EQ(0u, a.nat().wan[1].sin_addr.s_addr);
        a.Ask(w.Server(1));
        w.Run(200);
        EXPECT_EQ(p2pnat::kSymmetric, a.nat().type.load());
    }
}

// Over lossy links, whatever answers arrive: behind a port-preserving NAT
// the type never reads 3, and is 2 once two arrived; behind a port-changing
// one it is 3 once both servers' arrived.
TEST(NatSim, ManySeedsWithLoss)
{
    netmover::LinkSpec link;
    link.loss = 0.3;
    link.delayMs = 15;
    link.jitterMs = 10;
    for (uint64_t seed = 200; seed < 240; ++seed) {
        SCOPED_TRACE(seed);
        const bool cone = seed % 2 == 0;
        PunchWorld w(seed, G(), cone ? NatKind::kCone : NatKind::kSymmetric, NatKind::kCone, link);
        PunchPeer &a = w.a();
        std::set<uint16_t> ports;
        bool from_both = false;
        for (int i = 0; i < 12; ++i) {
            a.Ask(w.Server(i % 2));
            const int before = a.seen_answers;
            w.Run(100);
            if (a.seen_answers > before) ports.insert(a.seen().sin_port);
            from_both = from_both || ports.size() > 1;
            if (cone) {
                EXPECT_NE(p2pnat::kSymmetric, a.nat().type.load());
            }
        }
        if (cone && a.seen_answers >= 2) {
            EXPECT_EQ(p2pnat::kCone, a.nat().type.load());
        }
        if (!cone && from_both) {
            EXPECT_EQ(p2pnat::kSymmetric, a.nat().type.load());
        }
        if (a.seen_answers > 0) {
            EXPECT_EQ(a.seen().sin_port, a.nat().wan[0].sin_port);
        }
    }
}

}  // namespace
