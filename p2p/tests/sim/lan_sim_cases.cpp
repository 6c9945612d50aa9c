// The LAN engine's cases on the simulated network, for the generation the
// test program links (TestedLan): searches and their records, the device
// search, delayed sends, the device's side of a local connect, refusals, a
// stop at each step, and many seeds over a lossy local network.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "sim_lan.h"

namespace sim {
// Defined by each generation's test program.
const LanGeneration &TestedLan();
}  // namespace sim

namespace {

using namespace sim;

const LanGeneration &G() { return TestedLan(); }

std::string uidOf(int i)
{
    char u[21];
    snprintf(u, sizeof u, "LANSIM%014d", i);
    return u;
}

std::string ipOf(const LanNode &n)
{
    char ip[INET_ADDRSTRLEN] = "";
    const sockaddr_in a = n.P2PAddr();
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return ip;
}

// Result records, read through the generation's layout.
struct Rec {
    std::string uid, ip, name;
    uint16_t port;
    uint32_t fresh;
};
std::vector<Rec> records(const p2plan::RecordLayout &f, const std::vector<uint8_t> &buf, int n)
{
    std::vector<Rec> v;
    for (int i = 0; i < n; ++i) {
        const uint8_t *r = buf.data() + (size_t)i * f.size;
        Rec x;
        x.uid.assign(reinterpret_cast<const char *>(r + f.uid), strnlen(reinterpret_cast<const char *>(r + f.uid), 21));
        x.ip = reinterpret_cast<const char *>(r + f.ip);
        memcpy(&x.port, r + f.port, 2);
        if (f.name_size) x.name = reinterpret_cast<const char *>(r + f.name);
        x.fresh = 0;
        if (f.has_fresh) memcpy(&x.fresh, r + f.fresh, 4);
        v.push_back(x);
    }
    return v;
}

// A message of the generation built by its traits (as `from` would send it).
std::vector<uint8_t> searchMsg(LanNode &from, uint32_t flag, uint32_t round, const std::string &uid,
                               const ZoltRandomID *id)
{
    std::vector<uint8_t> m(p2plan::kMaxMessage);
    const p2plan::SearchOut s{(uint8_t)(flag == 0 ? 1 : 0), uid.empty() ? nullptr : uid.c_str(), id, flag, round};
    m.resize((size_t)G().traits->search(from.lan(), s, m.data(), m.size()));
    return m;
}
std::vector<uint8_t> answerMsg(LanNode &from, const LanNode &to, uint32_t result, const ZoltRandomID *id)
{
    std::vector<uint8_t> m(p2plan::kMaxMessage);
    p2plan::Peer peer{};
    const sockaddr_in a = to.P2PAddr();
    inet_ntop(AF_INET, &a.sin_addr, peer.host, sizeof peer.host);
    peer.port_n = a.sin_port;
    const p2plan::AnswerOut out{false, id, result};
    m.resize((size_t)G().traits->answer(from.lan(), peer, out, m.data(), m.size()));
    return m;
}
// The same message cut to `payload` bytes (its header says so).
std::vector<uint8_t> cut(std::vector<uint8_t> m, size_t payload)
{
    m.resize(16 + payload);
    LanSetLength(m.data(), (uint16_t)payload);
    return m;
}
sockaddr_in searchPortOf(const LanNode &n)
{
    sockaddr_in a = n.P2PAddr();
    a.sin_port = htons(kLanSearchPort);
    return a;
}

int sentAnswers(LanNode &n) { return n.sent[0x602]; }
int sentSearches(LanNode &n) { return n.sent[0x601] + n.sent[0x603]; }

// ---- searches ----

TEST(LanSim, BlockingSearchFillsEachDeviceOnceWithItsAddressAndName)
{
    LanWorld w(1, G());
    LanNode &client = w.Add({});
    std::vector<LanNode *> devices;
    for (int i = 0; i < 3; ++i) devices.push_back(&w.Add({uidOf(i), "cam" + std::to_string(i)}));

    const p2plan::RecordLayout &f = G().traits->info2;
    std::vector<uint8_t> buf(f.size * 8, 0);
    // 120 ms: rounds 0 (every device) 1 and 2 (the devices of those rounds);
    // every answer also comes again a few ticks later.
    ASSERT_EQ(3, p2plan::blocking_search(client.lan(), buf.data(), true, 8, 120, 0));
    EXPECT_EQ(1, client.sent[0x601]);
    EXPECT_EQ(2, client.sent[0x603]);
    std::set<std::string> seen;
    for (const Rec &r : records(f, buf, 3)) {
        EXPECT_TRUE(seen.insert(r.uid).second) << r.uid;
        const int i = std::stoi(r.uid.substr(6));
        ASSERT_LT(i, 3);
        EXPECT_EQ(ipOf(*devices[(size_t)i]), r.ip);
        EXPECT_EQ(5000, r.port);
        EXPECT_EQ("cam" + std::to_string(i), r.name);
    }
    EXPECT_FALSE(p2plan::collecting(client.lan())) << "the records take nothing after the search";

    // A full array takes no more; the short records carry no name.
    const p2plan::RecordLayout &f1 = G().traits->info;
    std::vector<uint8_t> two(f1.size * 2, 0);
    EXPECT_EQ(2, p2plan::blocking_search(client.lan(), two.data(), false, 2, 60, 0));
    for (const Rec &r : records(f1, two, 2)) EXPECT_EQ(0u, r.uid.find("LANSIM"));
}

TEST(LanSim, BlockingSearchRoundsFollowTheTotalAndInterval)
{
    struct Case {
        int total, interval, searches, long_forms;
    };
    const Case cases[] = {
        {1, 0, 1, 0},     {50, 0, 1, 0},
        {51, 0, 2, 1},    {120, 0, 3, 2},
        {900, 0, 18, 16},  // rounds 0..15, 0, 1: the short form on 0 and 16
        {1, 50, 1, 0},    {100, 50, G().interval_sends_100_50, 0},
    };
    for (const Case &c : cases) {
        LanWorld w(2, G());
        LanNode &client = w.Add({});
        std::vector<uint8_t> buf(G().traits->info.size, 0);
        const uint32_t start = w.NowMs();
        EXPECT_EQ(0, p2plan::blocking_search(client.lan(), buf.data(), false, 1, c.total, c.interval));
        const uint32_t round = c.interval ? (uint32_t)c.interval : (uint32_t)p2plan::kBlockingRoundMs;
        EXPECT_EQ(c.searches, sentSearches(client)) << c.total << "/" << c.interval;
        EXPECT_EQ(c.long_forms, client.sent[0x603]) << c.total << "/" << c.interval;
        EXPECT_EQ(round * (uint32_t)c.searches, w.NowMs() - start) << "a wait after every round";
    }
}

TEST(LanSim, DeviceSearchListsNewDevicesGrowsAndEnds)
{
    LanWorld w(3, G());
    LanNode &client = w.Add({});
    for (int i = 0; i < 12; ++i) w.Add({uidOf(i), "cam"});
    p2plan::Lan &l = client.lan();
    const p2plan::RecordLayout &f = G().traits->listed;
    ASSERT_EQ(0, p2plan::device_search_start(l, w.NowMs(), 0, 0));
    EXPECT_EQ(1, client.opens);
    EXPECT_EQ(p2plan::kRunning, p2plan::device_search_start(l, w.NowMs(), 0, 0));
    w.Run(975);  // rounds 0..19: every device answered round 0 and its own
    EXPECT_EQ(20, sentSearches(client));

    std::vector<uint8_t> buf(f.size * 20, 0);
    ASSERT_EQ(12, p2plan::device_search_result(l, buf.data(), 20, 1)) << "the list grew past its first 10";
    std::set<std::string> uids;
    for (const Rec &r : records(f, buf, 12)) {
        uids.insert(r.uid);
        EXPECT_EQ(1u, r.fresh);
    }
    EXPECT_EQ(12u, uids.size());
    EXPECT_EQ(0, p2plan::device_search_result(l, buf.data(), 20, 0)) << "every record was seen";
    w.Add({uidOf(12), "late"});
    w.Run(1000);
    ASSERT_EQ(1, p2plan::device_search_result(l, buf.data(), 20, 0));
    EXPECT_EQ(uidOf(12), records(f, buf, 1)[0].uid);
    EXPECT_EQ(5, p2plan::device_search_result(l, buf.data(), 5, 1)) << "at most the capacity";

    EXPECT_EQ(0, p2plan::device_search_stop(l, w.NowMs()));
    const int sent = sentSearches(client);
    w.Run(500);
    EXPECT_EQ(sent, sentSearches(client)) << "no round after the stop";
    EXPECT_EQ(-p2plan::kNotRunning, p2plan::device_search_stop(l, w.NowMs()));
    EXPECT_EQ(-p2plan::kNotRunning, p2plan::device_search_result(l, buf.data(), 20, 1));
    EXPECT_EQ(p2plan::kNoDeadline, p2plan::deadline(l, w.NowMs()));
}

TEST(LanSim, DeviceSearchLifetimeEndsItsRounds)
{
    LanWorld w(4, G());
    LanNode &client = w.Add({});
    w.Add({uidOf(1), "cam"});
    p2plan::Lan &l = client.lan();
    // 300 ms by 100: rounds at 0, 100 and 200; the run at 300 is its end.
    ASSERT_EQ(0, p2plan::device_search_start(l, w.NowMs(), 300, 100));
    w.Run(1000);
    EXPECT_EQ(3, sentSearches(client));
    EXPECT_EQ(1u, p2plan::device_search_lifetimes(l));
    EXPECT_EQ(G().list_after_lifetime, p2plan::collecting(l));
    std::vector<uint8_t> buf(G().traits->listed.size, 0);
    EXPECT_EQ(-p2plan::kNotRunning, p2plan::device_search_result(l, buf.data(), 1, 1));
    EXPECT_FALSE(p2plan::collecting(l)) << "the ended search's list went with the result call";
    EXPECT_EQ(0, p2plan::device_search_start(l, w.NowMs(), 0, 5));
    w.Run(95);
    EXPECT_EQ(3 + 10, sentSearches(client)) << "an interval below 10 ms is 10 ms";
}

// ---- delayed sends ----

TEST(LanSim, DelayedSendsWaitTheirTicks)
{
    LanWorld w(5, G());
    LanNode &client = w.Add({});
    LanNode &peer = w.Add({});
    p2plan::Lan &l = client.lan();
    const p2plan::Peer to{[&] {
        p2plan::Peer p{};
        snprintf(p.host, sizeof p.host, "%s", ipOf(peer).c_str());
        p.port_n = htons(5000);
        return p;
    }()};
    ZoltRandomID id{7, 8, 0};
    const uint32_t start = w.NowMs();
    // A confirmation now, one for another device after 3 ticks, and that one again.
    p2plan::connect_search(l, w.NowMs(), uidOf(1).c_str(), id, p2plan::kFlagConfirm, &to, 0);
    for (int i = 0; i < 2; ++i)
        p2plan::connect_search(l, w.NowMs(), uidOf(2).c_str(), id, p2plan::kFlagConfirm, &to, 3);
    w.Run(100);
    std::vector<uint32_t> at;
    for (const auto &r : peer.received) at.push_back(r.first - start);
    // The first tick comes at once; an entry of 3 ticks goes at the fourth.
    // With unique sends the equal one waiting is not queued again.
    const std::vector<uint32_t> want_unique = {0, 30}, want = {0, 30, 30};
    EXPECT_EQ(G().unique_sends ? want_unique : want, at);
    EXPECT_EQ(p2plan::kNoDeadline, p2plan::deadline(l, w.NowMs())) << "an empty table ends its timer";

    // A full table drops the send.
    p2plan::Send s{};
    s.has_to = 1;
    s.to = to;
    for (uint32_t i = 0; i < p2plan::kSends; ++i) {
        s.round = i;  // all different
        EXPECT_EQ(0, p2plan::sends_add(l, w.NowMs(), s, 50));
    }
    s.round = p2plan::kSends;
    EXPECT_EQ(-1, p2plan::sends_add(l, w.NowMs(), s, 0));
}

// ---- the device's side ----

TEST(LanSim, LocalConnectIsAcceptedConfirmedAndStaysQuiet)
{
    LanWorld w(6, G());
    LanNode &client = w.Add({});
    LanNode &device = w.Add({uidOf(1), "cam", 2});
    client.Connect(uidOf(1));
    ASSERT_TRUE(w.Run(
        5000, [&] { return client.connect_state() == LanNode::CONNECTED && device.Records(p2plan::kConnected) == 1; }));
    const LanNode::Record &r = device.records()[0];
    EXPECT_EQ(p2plan::kLanConnected, r.lan_state);
    EXPECT_EQ(client.connect_id().value, r.id.value);
    EXPECT_EQ(uidOf(1), std::string(r.uid, 20));
    const int answers = sentAnswers(device);
    w.Run(1000);
    EXPECT_EQ(answers, sentAnswers(device)) << "a connected record is not accepted again";
    EXPECT_FALSE(r.reanswer.on);
}

TEST(LanSim, AcceptanceRepeatsUntilConfirmedOrItsLifetimeEnds)
{
    LanWorld w(7, G());
    LanNode &client = w.Add({});
    LanNode &device = w.Add({uidOf(1), "cam", 2});
    ZoltRandomID id{0x1234, 0x5678, 0};
    const std::vector<uint8_t> req = searchMsg(client, p2plan::kFlagConnect, 0, uidOf(1), &id);
    client.SendRaw(searchPortOf(device), req.data(), req.size());
    w.Run(250);
    ASSERT_EQ(1, device.Records(p2plan::kReserved));
    // The answer, its repeat when the generation makes one, and the runs
    // of the repeated acceptance at 0, 100 and 200 ms.
    EXPECT_EQ(4 + (G().first_accept_repeated ? 1 : 0), sentAnswers(device));
    EXPECT_EQ(p2plan::kLanAccepted, device.records()[0].lan_state);

    // The same request again: accepted again (and repeated) by the record it has.
    const int before = sentAnswers(device);
    client.SendRaw(searchPortOf(device), req.data(), req.size());
    w.Run(70);
    EXPECT_GE(sentAnswers(device) - before, 2);
    EXPECT_EQ(1, device.Records(p2plan::kReserved));

    // Nobody confirms: the record goes at the end of the acceptance's lifetime.
    w.Run(p2plan::kReanswerLifetimeMs);
    EXPECT_EQ(0, device.Records(p2plan::kReserved));
    EXPECT_EQ(0, device.Records(p2plan::kConnected));
    const int after = sentAnswers(device);
    w.Run(500);
    EXPECT_EQ(after, sentAnswers(device));

    // A confirmation for that identity now finds nothing.
    const std::vector<uint8_t> conf = searchMsg(client, p2plan::kFlagConfirm, 0, uidOf(1), &id);
    client.SendRaw(device.P2PAddr(), conf.data(), conf.size());
    w.Run(50);
    EXPECT_EQ(0, device.Records(p2plan::kConnected));
}

// ---- refusals ----

TEST(LanSim, MalformedAndStrangeSearchesAreRefused)
{
    struct Case {
        const char *what;
        int answers;  // the device's answers to it
    };
    LanWorld w(8, G());
    LanNode &client = w.Add({});
    LanNode &device = w.Add({uidOf(1), "cam", 1});
    LanNode &other = w.Add({});
    ZoltRandomID id{0x99, 0x98, 0};
    const uint32_t slot = p2plan::answer_slot(device.lan());
    auto feed = [&](const std::vector<uint8_t> &m) {
        const int before = sentAnswers(device);
        client.SendRaw(searchPortOf(device), m.data(), m.size());
        w.Run(100);
        return sentAnswers(device) - before;
    };
    // A search for all: answered now and a few ticks later.
    EXPECT_EQ(2, feed(searchMsg(client, 0, 0, "", nullptr)));
    // An older searcher's short search: one short answer, and its knocks are taken.
    EXPECT_EQ(1, feed(cut(searchMsg(client, 0, 0, "", nullptr), 40)));
    EXPECT_EQ(1, device.admitted);
    // A round of another device is left; its own is answered; a cut one is dropped.
    EXPECT_EQ(0, feed(searchMsg(client, 0, slot % 15 + 1, "", nullptr)));
    EXPECT_EQ(2, feed(searchMsg(client, 0, slot, "", nullptr)));
    EXPECT_EQ(0, feed(cut(searchMsg(client, 0, slot, "", nullptr), 60)));
    // A search for all that names another device.
    EXPECT_EQ(G().answers_other_uid ? 2 : 0, feed(searchMsg(client, 0, 0, uidOf(2), nullptr)));
    // A connect request for another device: no record, no answer.
    EXPECT_EQ(0, feed(searchMsg(client, p2plan::kFlagConnect, 0, uidOf(2), &id)));
    EXPECT_EQ(0, device.Records(p2plan::kReserved));
    // A confirmation nobody asked for connects nothing.
    EXPECT_EQ(0, feed(searchMsg(client, p2plan::kFlagConfirm, 0, uidOf(1), &id)));
    EXPECT_EQ(0, device.Records(p2plan::kConnected));

    // A library without a UID of its own answers only where its generation does.
    const std::vector<uint8_t> all = searchMsg(client, 0, 0, "", nullptr);
    client.SendRaw(other.P2PAddr(), all.data(), all.size());
    w.Run(100);
    EXPECT_EQ(G().answers_without_uid ? 2 : 0, sentAnswers(other));
}

TEST(LanSim, UnaskedAndMalformedAnswersAreNotFiled)
{
    LanWorld w(9, G());
    LanNode &client = w.Add({});
    LanNode &device = w.Add({uidOf(1), "cam", 0});  // no free record
    // An answer while no search runs.
    std::vector<uint8_t> a = answerMsg(device, client, p2plan::kResultSearch, nullptr);
    device.SendRaw(client.P2PAddr(), a.data(), a.size());
    w.Run(50);
    EXPECT_FALSE(p2plan::collecting(client.lan()));

    // During a search: a cut answer and one from a device that was not asked
    // in that form (an acceptance) are not records; the search's own are.
    const std::vector<uint8_t> short_cut = cut(a, 30);
    ZoltRandomID stranger{5, 6, 0};
    const std::vector<uint8_t> accept = answerMsg(device, client, p2plan::kResultAccept, &stranger);
    client.on_pace = [&](int round) {
        if (round != 0) return;
        device.SendRaw(client.P2PAddr(), short_cut.data(), short_cut.size());
        device.SendRaw(client.P2PAddr(), accept.data(), accept.size());
    };
    const p2plan::RecordLayout &f = G().traits->info2;
    std::vector<uint8_t> buf(f.size * 4, 0);
    EXPECT_EQ(1, p2plan::blocking_search(client.lan(), buf.data(), true, 4, 50, 0));
    EXPECT_EQ(uidOf(1), records(f, buf, 1)[0].uid);
    EXPECT_EQ(0, client.acceptances);

    // A device with no free record refuses the connect.
    client.Connect(uidOf(1));
    EXPECT_TRUE(w.Run(2000, [&] { return client.connect_state() == LanNode::REFUSED; }));
    EXPECT_EQ(0, device.Records(p2plan::kReserved));
}

// ---- a stop at each step ----

TEST(LanSim, StopsEndEachStepCleanly)
{
    netmover::LinkSpec link;
    link.delayMs = 5;  // an acceptance comes 20 ms after its request
    LanWorld w(10, G(), link);
    LanNode &client = w.Add({});
    LanNode &device = w.Add({uidOf(1), "cam", 2});
    const p2plan::RecordLayout &f = G().traits->info2;
    std::vector<uint8_t> buf(f.size * 4, 0);

    // The library stops in the third round of a blocking search: it ends
    // with what it found, after three rounds.
    client.on_pace = [&](int round) { client.stop_pace = round == 2; };
    EXPECT_EQ(1, p2plan::blocking_search(client.lan(), buf.data(), true, 4, 1000, 0));
    EXPECT_EQ(3, sentSearches(client));
    client.on_pace = nullptr;
    client.stop_pace = false;
    EXPECT_FALSE(p2plan::collecting(client.lan()));

    // A connect stops once its request went out: the device's record waits
    // for a confirmation that never comes and goes at its end; the client's
    // queued copies go only where its generation sends stale ones.
    client.Connect(uidOf(1));
    w.Run(1);
    p2plan::connect_search(client.lan(), w.NowMs(), uidOf(1).c_str(), client.connect_id(), p2plan::kFlagConnect,
                           nullptr, 5);
    const int queued = client.lan().sends.count;
    ASSERT_GE(queued, 1);
    const int searches = client.sent[0x601];
    client.StopConnect();
    w.Run(200);
    EXPECT_EQ(searches + (G().stale_repeats_dropped ? 0 : queued), client.sent[0x601]);
    EXPECT_EQ(LanNode::STOPPED, client.connect_state()) << "a stopped connect takes no acceptance";
    w.Run(p2plan::kReanswerLifetimeMs + 200);
    EXPECT_EQ(0, device.Records(p2plan::kReserved));

    // The library stops with sends queued and a device search running:
    // nothing more goes out, and no timer is left.
    ASSERT_EQ(0, p2plan::device_search_start(client.lan(), w.NowMs(), 0, 50));
    const std::vector<uint8_t> all = searchMsg(client, 0, 0, "", nullptr);
    client.SendRaw(searchPortOf(device), all.data(), all.size());
    w.Run(15);  // the device answered; its repeat may wait in its table
    const int answers = sentAnswers(device);
    const int sent = sentSearches(client);
    p2plan::reset(device.lan());
    p2plan::reset(client.lan());
    EXPECT_EQ(p2plan::kNoDeadline, p2plan::deadline(device.lan(), w.NowMs()));
    EXPECT_EQ(p2plan::kNoDeadline, p2plan::deadline(client.lan(), w.NowMs()));
    w.Run(500);
    EXPECT_EQ(answers, sentAnswers(device));
    EXPECT_EQ(sent, sentSearches(client));
    EXPECT_EQ(-p2plan::kNotRunning, p2plan::device_search_result(client.lan(), buf.data(), 1, 1));
}

// ---- many seeds over a lossy local network ----

TEST(LanSim, SeedsOverALossyLan)
{
    netmover::LinkSpec link;
    link.delayMs = 1;
    link.jitterMs = 1;
    link.loss = 0.2;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        LanWorld w(seed, G(), link);
        LanNode &client = w.Add({});
        LanNode &searcher = w.Add({});
        std::vector<LanNode *> devices;
        for (int i = 0; i < 3; ++i) devices.push_back(&w.Add({uidOf(i), "cam", 2}));
        ASSERT_EQ(0, p2plan::device_search_start(client.lan(), w.NowMs(), 4000, 50));
        client.Connect(uidOf(0));
        // Beside them, a blocking search.
        const p2plan::RecordLayout &f2 = G().traits->info2;
        std::vector<uint8_t> blocking(f2.size * 8, 0);
        const int found = p2plan::blocking_search(searcher.lan(), blocking.data(), true, 8, 1500, 0);
        std::set<std::string> seen;
        for (const Rec &r : records(f2, blocking, found)) {
            EXPECT_TRUE(seen.insert(r.uid).second) << "twice: " << r.uid;
            EXPECT_EQ(0u, r.uid.find("LANSIM0000000000000"));
        }
        EXPECT_LE(found, 3);

        w.Run(2000);
        const p2plan::RecordLayout &f = G().traits->listed;
        std::vector<uint8_t> buf(f.size * 8, 0);
        const int n = p2plan::device_search_result(client.lan(), buf.data(), 8, 1);
        ASSERT_EQ(3, n) << "every device answered some of its rounds";
        seen.clear();
        for (const Rec &r : records(f, buf, n)) EXPECT_TRUE(seen.insert(r.uid).second) << "twice: " << r.uid;

        // The connect ends connected on both sides; nothing is left reserved.
        w.Run(p2plan::kReanswerLifetimeMs + 5000);
        EXPECT_EQ(LanNode::CONNECTED, client.connect_state());
        EXPECT_EQ(1, devices[0]->Records(p2plan::kConnected));
        for (LanNode *d : devices) EXPECT_EQ(0, d->Records(p2plan::kReserved));
        for (LanNode *d : {&client, &searcher, devices[0], devices[1], devices[2]}) {
            EXPECT_EQ(0, d->lan().sends.count);
            EXPECT_EQ(p2plan::kNoDeadline, p2plan::deadline(d->lan(), w.NowMs()));
        }
    }
}

}  // namespace
