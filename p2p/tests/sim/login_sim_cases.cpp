// The login engine's cases on the simulated internet, for the generation
// the test program links (TestedLogin): the schedule of a logged-in device
// (periods, the loss after six misses, keep-NAT, the move of the P2P
// socket), what the servers' answers and flags make of it, refusals, a stop
// at each run, many lossy seeds, and the order of a blocking login's steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_login.h"

namespace sim {
// Defined by each generation's test program.
const LoginGeneration &TestedLogin();
}  // namespace sim

namespace {

using namespace sim;
using namespace p2plogin;

const LoginGeneration &G() { return TestedLogin(); }

bool rule(Rule r) { return (G().traits->rules & r) != 0; }

// The times of the login runs that sent (one per run, whatever the servers).
std::vector<uint32_t> runs(const LoginWorld &w, uint32_t start)
{
    std::vector<uint32_t> t;
    for (const LoginWorld::Login &l : w.logins)
        if (t.empty() || t.back() != l.at - start) t.push_back(l.at - start);
    return t;
}

std::vector<uint32_t> gaps(const std::vector<uint32_t> &t)
{
    std::vector<uint32_t> g;
    for (size_t i = 1; i < t.size(); ++i) g.push_back(t[i] - t[i - 1]);
    return g;
}

bool hasLine(const LoginWorld &w, const char *text)
{
    for (const std::string &l : w.lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

const netmover::LinkSpec kLink{20, 0, 0, 0, 0, 0, 1000};
const uint32_t kRtt = 80;  // 20 ms each link, both ways: a new period starts at the answer

// ---- the schedule ----

// The first login goes out at once to every server of the list; the first
// answer moves the login to the default period of 25 s and tells the
// callback once. Keep-NAT runs every 5 s; the serial numbers count up from
// the generation's first and every login announces the period it runs at.
TEST(LoginSim, AnsweredDeviceLogsInEvery25SecondsAndKeepsItsNat)
{
    LoginWorld w(1, G(), LoginSpec{}, kLink);
    const uint32_t start = w.NowMs();
    ASSERT_TRUE(w.Start());
    w.Run(90000);
    EXPECT_EQ((std::vector<uint32_t>{0, 25000 + kRtt, 50000 + kRtt, 75000 + kRtt}), runs(w, start));
    ASSERT_EQ(8u, w.logins.size());
    for (size_t i = 0; i < w.logins.size(); ++i) {
        EXPECT_EQ(G().first_serial + (uint32_t)i, w.logins[i].serial) << i;
        EXPECT_EQ(i < 2 ? 1 : 25, w.logins[i].period) << i;
        EXPECT_EQ((int)(i % 2), w.logins[i].server) << i;
    }
    EXPECT_EQ((std::vector<uint32_t>{INFO_ANSWERED}), w.infos);
    EXPECT_EQ(0, w.login().failed.load());
    const size_t first = G().keep_nat_at_once ? 0 : 1;
    ASSERT_EQ(2 * (19 - first), w.keep_nats.size());
    for (size_t i = 0; i < w.keep_nats.size(); ++i)
        EXPECT_EQ(5000u * (uint32_t)(i / 2 + first), w.keep_nats[i] - start) << i;
    EXPECT_TRUE(w.moves.empty());
    EXPECT_TRUE(w.states.empty());
}

// Servers that stop answering: one miss brings the period to 10 s, the
// sixth the loss (told, the answered bit cleared) and 1 s; the next answer
// brings the default period back.
TEST(LoginSim, MissedAnswersShortenThePeriodAndTheSixthIsALoss)
{
    LoginWorld w(2, G(), LoginSpec{}, kLink);
    const uint32_t start = w.NowMs();
    ASSERT_TRUE(w.Start());
    w.Run(1000);
    w.Answer(false);
    w.Run(103500);  // to 104.5 s
    std::vector<uint32_t> want{0};
    for (uint32_t at : {25000, 50000, 60000, 70000, 80000, 90000, 100000, 101000, 102000, 103000, 104000})
        want.push_back(at + kRtt);
    EXPECT_EQ(want, runs(w, start));
    EXPECT_EQ((std::vector<uint32_t>{INFO_ANSWERED, 0}), w.infos);
    EXPECT_EQ((std::vector<int>{STATE_LOST}), w.states);
    w.Answer(true);
    w.Run(60000);
    const std::vector<uint32_t> t = runs(w, start);
    EXPECT_EQ((std::vector<uint32_t>{105000 + kRtt, 130000 + 2 * kRtt, 155000 + 2 * kRtt}),
              std::vector<uint32_t>(t.begin() + 12, t.end()));
    EXPECT_EQ((std::vector<uint32_t>{INFO_ANSWERED, 0, INFO_ANSWERED}), w.infos);
}

// A device that never got an answer: the generations differ in whether one
// miss at 1 s slows it to 10 s, and in whether a loss it never had is told.
TEST(LoginSim, NeverAnsweredDeviceKeepsTrying)
{
    LoginSpec spec;
    spec.answer = false;
    LoginWorld w(3, G(), spec, kLink);
    const uint32_t start = w.NowMs();
    ASSERT_TRUE(w.Start());
    w.Run(53500);
    const std::vector<uint32_t> t = runs(w, start);
    if (G().slow_while_lost) {
        EXPECT_EQ((std::vector<uint32_t>{0, 1000, 11000, 21000, 31000, 41000, 51000, 52000, 53000}), t);
        EXPECT_TRUE(w.infos.empty());
    } else {
        EXPECT_EQ(54u, t.size());
        for (uint32_t g : gaps(t)) EXPECT_EQ(1000u, g);
        EXPECT_EQ((std::vector<uint32_t>{0}), w.infos);  // told at the sixth miss
    }
    EXPECT_EQ((std::vector<int>{STATE_LOST}), w.states);
}

// 150 runs without an answer move the P2P socket to a new port, once; not
// with a fixed port, over TCP, or while a session uses the port.
TEST(LoginSim, LongSilenceMovesThePortOnceUnlessItMayNot)
{
    struct Case {
        const char *name;
        bool fixed, tcp, busy;
    } cases[] = {
        {"free", false, false, false},
        {"fixed port", true, false, false},
        {"over TCP", false, true, false},
        {"session on the port", false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoginSpec spec;
        spec.answer = false;
        LoginWorld w(4, G(), spec, kLink);
        w.fixed_port = c.fixed;
        w.tcp = c.tcp;
        w.busy = c.busy;
        const uint16_t port = w.local_port();
        ASSERT_TRUE(w.Start());
        size_t at_move = 0;
        w.Run(400000, [&] {
            if (w.moves.size() == 1 && !at_move) at_move = runs(w, 0).size();
            return runs(w, 0).size() >= 250;
        });
        ASSERT_EQ(250u, runs(w, 0).size());
        if (c.fixed || c.tcp || c.busy) {
            EXPECT_TRUE(w.moves.empty());
            EXPECT_EQ(port, w.local_port());
        } else {
            EXPECT_EQ(1u, w.moves.size());
            EXPECT_EQ(150u, at_move);
            EXPECT_NE(port, w.local_port());
        }
    }
}

// Answers that report port changes make the default period 5 s shorter per
// new largest count, down to 5 s.
TEST(LoginSim, PortChangesShortenTheDefaultPeriod)
{
    LoginWorld w(5, G(), LoginSpec{}, kLink);
    w.wan = 2;
    w.changes = 1;
    const uint32_t start = w.NowMs();
    ASSERT_TRUE(w.Start());
    w.Run(30000);
    EXPECT_EQ(20, w.login().default_period_s);
    EXPECT_EQ((std::vector<uint32_t>{0, 20000 + kRtt}), runs(w, start));
    EXPECT_TRUE(hasLine(w, "Port change detected!!"));
    const struct {
        uint32_t changes;
        int period;
    } steps[] = {{1, 20}, {3, 15}, {4, 10}, {9, 5}, {12, 5}, {2, 5}};
    for (const auto &s : steps) {
        w.changes = s.changes;
        w.Run(25000);
        EXPECT_EQ(s.period, w.login().default_period_s) << s.changes;
    }
    EXPECT_EQ(12u, w.login().max_port_changes);
}

// Refusals: a device the table does not know sends nothing, nor does one
// whose list is missing (the classic generation asks for its list again
// every 75 runs then); over TCP the login goes over the relay connection,
// no keep-NAT, and the relay is made again when it is down (by rule).
TEST(LoginSim, RefusalsAndTheRelayConnection)
{
    {
        LoginWorld w(6, G(), LoginSpec{}, kLink);
        w.own = -2;
        ASSERT_TRUE(w.Start());
        w.Run(9500);
        EXPECT_TRUE(w.logins.empty());
        EXPECT_TRUE(w.keep_nats.empty());
        EXPECT_TRUE(hasLine(w, "__Search_DeviceInfo error!"));
        EXPECT_GE(w.login().runs, 2u);
        EXPECT_EQ(G().failed_counts_runs ? (int)w.login().runs : 0, w.login().failed.load());
    }
    {
        LoginWorld w(7, G(), LoginSpec{}, kLink);
        w.own = -1;
        ASSERT_TRUE(w.Start());
        w.Run(73500);  // 74 runs
        EXPECT_TRUE(w.logins.empty());
        EXPECT_TRUE(w.requeries.empty());
        w.Run(1000);
        EXPECT_EQ(rule(RULE_REQUERY_RUNS) ? 1u : 0u, w.requeries.size());
        w.own = 0;
        w.Run(1000);
        EXPECT_EQ(2u, w.logins.size());
    }
    {
        LoginWorld w(8, G(), LoginSpec{}, kLink);
        w.tcp = true;
        ASSERT_TRUE(w.Start());
        w.Run(60000, [&] { return w.logins.size() >= 3; });
        EXPECT_TRUE(w.keep_nats.empty());
        ASSERT_EQ(3u, w.logins.size());
        for (const LoginWorld::Login &l : w.logins) EXPECT_EQ(-1, l.server);
        w.relay_up = false;
        const uint32_t ran = w.login().runs;
        w.Run(60000, [&] { return w.login().runs > ran; });
        const bool upkeep = rule(RULE_RELAY_UPKEEP);
        EXPECT_EQ(upkeep ? 3u : 4u, w.logins.size());
        EXPECT_EQ(upkeep ? 1u : 0u, w.relays.size());
    }
}

// The login flag and the bits the driver sets reach the callback by the
// generation's rule; a start the driver cannot run leaves nothing due.
TEST(LoginSim, FlagsInfoBitsAndAStartThatCannotRun)
{
    LoginWorld w(9, G(), LoginSpec{}, kLink);
    set_info(w.login(), INFO_SOCKETS, true);
    set_info(w.login(), INFO_SOCKETS, true);
    EXPECT_EQ(G().tells_task_bits ? std::vector<uint32_t>{INFO_SOCKETS} : std::vector<uint32_t>{}, w.infos);
    w.infos.clear();
    ASSERT_TRUE(w.Start());
    w.Run(500);
    w.Flag(0, true);
    w.Run(500);
    w.Flag(1, true);
    w.Run(500);
    w.Flag(0, false);
    w.Run(500);
    const uint32_t a = INFO_SOCKETS | INFO_ANSWERED;
    EXPECT_EQ((std::vector<uint32_t>{a, a | INFO_FLAG, a}), w.infos);

    LoginWorld x(10, G(), LoginSpec{}, kLink);
    x.arm_fails = true;
    EXPECT_FALSE(x.Start());
    EXPECT_EQ(kNoDeadline, deadline(x.login(), x.NowMs()));
    x.Run(30000);
    EXPECT_TRUE(x.logins.empty());
    EXPECT_TRUE(x.keep_nats.empty());
}

// A stop after each of the first runs ends everything: nothing more goes
// out, nothing is due, and a new start begins at 1 s again.
TEST(LoginSim, AStopAtEachRunEndsTheSchedule)
{
    for (size_t k = 1; k <= 10; ++k) {
        SCOPED_TRACE(k);
        LoginWorld w(100 + k, G(), LoginSpec{}, kLink);
        ASSERT_TRUE(w.Start());
        w.Answer(k % 2 == 0);
        w.Run(300000, [&] { return runs(w, 0).size() >= k; });
        w.Stop();
        const size_t sent = w.logins.size(), kept = w.keep_nats.size();
        EXPECT_EQ(kNoDeadline, deadline(w.login(), w.NowMs()));
        EXPECT_EQ(0u, w.login().info.load());
        w.Run(100000);
        EXPECT_EQ(sent, w.logins.size());
        EXPECT_EQ(kept, w.keep_nats.size());
        const uint32_t again = w.NowMs();
        ASSERT_TRUE(w.Start());
        w.Run(1500);
        const std::vector<uint32_t> t = runs(w, again);
        EXPECT_EQ((std::vector<uint32_t>{0, 1000}), std::vector<uint32_t>(t.end() - 2, t.end()));
    }
}

// Over lossy, jittery links the schedule keeps its shape: every gap is one
// of its periods (from the run or the answer), the serials run on, keep-NAT
// keeps its beat, the answered bit goes on and off in turn, and every loss
// is told once.
TEST(LoginSim, ManyLossySeedsKeepTheSchedule)
{
    const netmover::LinkSpec lossy{30, 10, 0.3, 0.05, 0, 0, 1000};
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        LoginWorld w(seed, G(), LoginSpec{}, lossy);
        const uint32_t start = w.NowMs();
        ASSERT_TRUE(w.Start());
        w.Run(600000);
        const std::vector<uint32_t> t = runs(w, start);
        ASSERT_GE(t.size(), 24u);
        // A period starts at a run, or at the answer that set it (at most a
        // round trip of 2 x 2 x (30 + 10) ms later).
        for (uint32_t g : gaps(t)) {
            bool fits = false;
            for (uint32_t p : {1000u, 10000u, 25000u}) fits = fits || (g >= p && g <= p + 160);
            EXPECT_TRUE(fits) << g;
        }
        for (size_t i = 0; i < w.logins.size(); ++i) EXPECT_EQ(G().first_serial + (uint32_t)i, w.logins[i].serial);
        ASSERT_FALSE(w.infos.empty());
        size_t offs = 0;
        for (size_t i = 0; i < w.infos.size(); ++i) {
            EXPECT_TRUE(w.infos[i] == INFO_ANSWERED || w.infos[i] == 0) << i;
            if (i > 0) {
                EXPECT_NE(w.infos[i - 1], w.infos[i]) << i;
            }
            offs += w.infos[i] == 0;
        }
        // A loss before the first answer is told as a state (and as the
        // word by the classic rule), never twice in one silence.
        EXPECT_LE(offs, w.states.size());
        EXPECT_LE(w.states.size(), offs + 1);
        EXPECT_NE(std::find(w.infos.begin(), w.infos.end(), (uint32_t)INFO_ANSWERED), w.infos.end());
        for (size_t i = 2; i < w.keep_nats.size(); i += 2) EXPECT_EQ(5000u, w.keep_nats[i] - w.keep_nats[i - 2]);
        EXPECT_TRUE(w.moves.empty());
    }
}

// ---- the steps of a blocking login ----

// Each row: the results the steps give in turn, the steps asked for, and
// how it ends. A failure at each step ends the login with its code.
TEST(LoginSim, BlockingLoginStepsAndTheirFailures)
{
    const int NA = -60;
    struct Row {
        const char *name;
        bool relay_mode, tcp;
        std::vector<int> results;
        std::vector<int> steps;
        int code;  // 1: done
        bool close, query;
    } rows[] = {
        {"UDP", false, false, {0, 0, 0, 0}, {STEP_QUERY, STEP_LIST, STEP_CHECK, STEP_TASKS}, 1, false, false},
        {"TCP masters",
         false,
         false,
         {NA, 1, 3, 0, 0, 0},
         {STEP_QUERY, STEP_TCP_MASTERS, STEP_QUERY, STEP_LIST, STEP_CHECK, STEP_TASKS},
         1,
         false,
         false},
        {"whole fall-back",
         false,
         false,
         {NA, 0, 0, NA, 0, NA, 1, 2, 0, 0, 0},
         {STEP_QUERY, STEP_TCP_MASTERS, STEP_REACH, STEP_QUERY, STEP_RESOLVE, STEP_QUERY, STEP_TCP_MASTERS, STEP_QUERY,
          STEP_LIST, STEP_CHECK, STEP_TASKS},
         1,
         false,
         false},
        {"relay mode, relay server",
         true,
         true,
         {1, 0, 0, 0, 0},
         {STEP_TCP_MASTERS, STEP_QUERY, STEP_LIST, STEP_RELAY, STEP_TASKS},
         1,
         false,
         false},
        {"query error", false, false, {-5}, {STEP_QUERY}, -5, false, true},
        {"unreachable", false, false, {NA, 0, -20}, {STEP_QUERY, STEP_TCP_MASTERS, STEP_REACH}, -20, false, false},
        {"second query error", false, false, {NA, 1, -7}, {STEP_QUERY, STEP_TCP_MASTERS, STEP_QUERY}, -7, false, true},
        {"unresolved",
         false,
         false,
         {NA, 1, NA, -1},
         {STEP_QUERY, STEP_TCP_MASTERS, STEP_QUERY, STEP_RESOLVE},
         -2,
         true,
         false},
        {"no TCP",
         false,
         false,
         {NA, 1, NA, 0, NA, 0},
         {STEP_QUERY, STEP_TCP_MASTERS, STEP_QUERY, STEP_RESOLVE, STEP_QUERY, STEP_TCP_MASTERS},
         -32,
         true,
         false},
        {"never answered",
         false,
         false,
         {NA, 1, NA, 0, NA, 1, NA},
         {STEP_QUERY, STEP_TCP_MASTERS, STEP_QUERY, STEP_RESOLVE, STEP_QUERY, STEP_TCP_MASTERS, STEP_QUERY},
         NA,
         false,
         true},
        {"no list", false, false, {0, -9}, {STEP_QUERY, STEP_LIST}, -9, false, false},
        {"no hello", false, false, {0, 0, -1}, {STEP_QUERY, STEP_LIST, STEP_CHECK}, -1, false, false},
        {"no relay server", false, true, {0, 0, -1}, {STEP_QUERY, STEP_LIST, STEP_RELAY}, -33, false, false},
        {"no tasks", false, false, {0, 0, 0, -33}, {STEP_QUERY, STEP_LIST, STEP_CHECK, STEP_TASKS}, -33, false, false},
    };
    const bool closes = rule(RULE_CLOSE_ON_FALLBACK);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LoginWorld w(11, G());
        w.tcp = r.tcp;
        Flow f;
        std::vector<int> asked;
        int step = flow_start(w.login(), f, r.relay_mode);
        for (size_t i = 0; step != STEP_DONE && step != STEP_FAILED && i < 20; ++i) {
            asked.push_back(step);
            ASSERT_LT(i, r.results.size());
            step = flow_next(w.login(), f, r.results[i]);
        }
        EXPECT_EQ(r.steps, asked);
        if (r.code == 1) {
            EXPECT_EQ(STEP_DONE, step);
            continue;
        }
        ASSERT_EQ(STEP_FAILED, step);
        EXPECT_EQ(r.code, f.code);
        EXPECT_EQ(r.close && closes, f.close);
        EXPECT_EQ(r.query, f.query);
    }
}

}  // namespace
