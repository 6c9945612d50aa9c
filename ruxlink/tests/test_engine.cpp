// First-generation engines on loopback: streams, records and messages, the
// messages and records a closing peer saw acknowledged heard whole before its
// close, a closed port with the SDK's 5 s connect time-out, the SDK-shaped
// driver, and engines of the two generations on one host handing each other's
// packets to their unknown-datagram sinks.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "packet/rux1_packet.h"
#include "rux1_runtime.h"
#include "rux2_runtime.h"
#include "sim_link.h"

using namespace RUX2;

using namespace rux2test;

namespace {

IRuxlink *Gen1() { return RUX1::CreateEngine(); }
IRuxlink *Gen2() { return RUX2::CreateRuxlink(); }

TEST(Rux1Engine, RecordsAndMessagesArriveWhole)
{
    Pair p(Gen1, Gen1);
    ASSERT_TRUE(p.Connect());
    EXPECT_EQ(p.tb->GetDesStreamID(), p.ta->GetStreamID());
    std::string big = MakeRecord(1, 10000, 9);
    ASSERT_EQ(Send(p.ta, big), 1);
    ASSERT_EQ(Send(p.ta, "abc"), 1);
    ASSERT_EQ(p.ta->SendMsg(reinterpret_cast<unsigned char *>(const_cast<char *>("m")), 1), 1);
    ASSERT_EQ(Send(p.tb, "back"), 1);
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == 2 && p.eb.msgs[p.tb].size() == 1; }, 5000));
    ASSERT_TRUE(p.ea.WaitFor([&] { return p.ea.reads[p.ta].size() == 1; }, 5000));
    p.eb.Locked([&] {
        EXPECT_EQ(p.eb.reads[p.tb][0], big);
        EXPECT_EQ(p.eb.reads[p.tb][1], "abc");
        EXPECT_EQ(p.eb.msgs[p.tb][0], "m");
        return 0;
    });
    EXPECT_EQ(p.ea.Locked([&] { return p.ea.reads[p.ta][0]; }), "back");
    // Nothing of a first-generation stream looked foreign to its peer.
    EXPECT_TRUE(p.eb.Locked([&] { return p.eb.unknown.empty(); }));
    EXPECT_TRUE(p.ea.Locked([&] { return p.ea.unknown.empty(); }));
    // The peer close reaches the other side as a break.
    p.ta->Close();
    EXPECT_TRUE(p.eb.WaitFor([&] { return !p.eb.brokens.empty(); }, 5000));
}

// Two job queues: one held worker stalls every other job.
IRuxlink *Gen1TwoQueues()
{
    IRuxlink *e = RUX1::CreateEngine();
    e->SetServerBlockSize(0);
    return e;
}

// A holds B's event callbacks with a record, sends messages one by one until
// each is acknowledged, then a burst of data records whose boundaries fall
// inside packets, and closes once B acknowledged them. Work placed round-robin
// puts some of B's received work behind the held worker, so it cuts payload
// after the break came; the break must still come after every message and
// record B acknowledged, each whole. Rounds give the placement several chances.
TEST(Rux1Engine, AcknowledgedMessagesComeBeforeTheBreak)
{
    const int kRounds = 4, kMsgs = 4, kRecords = 8;
    for (int round = 0; round < kRounds; ++round) {
        Pair p(Gen1, Gen1TwoQueues);
        ReadHold hold(p.eb, 10000);
        ASSERT_TRUE(p.Connect());
        ASSERT_EQ(Send(p.ta, "hold"), 1);
        ASSERT_TRUE(hold.WaitHeld(5000));
        for (int i = 0; i < kMsgs; ++i) {
            std::string m = "m" + std::to_string(i);
            ASSERT_EQ(p.ta->SendMsg(reinterpret_cast<unsigned char *>(&m[0]), static_cast<int>(m.size())), 1);
            ASSERT_TRUE(p.ea.WaitFor([&] { return p.ea.msgWrites[p.ta] == i + 1; }, 5000))
                << "round " << round << " message " << i;
        }
        std::vector<std::string> records;
        for (int i = 0; i < kRecords; ++i) {
            records.push_back(MakeRecord(static_cast<uint32_t>(i), 1500 + 37 * i, 5));
            ASSERT_EQ(Send(p.ta, records.back()), 1);
        }
        ASSERT_TRUE(p.ea.WaitFor([&] { return p.ea.writes[p.ta] == kRecords + 1; }, 5000)) << "round " << round;
        p.ta->Close();
        for (int i = 0; i < 500 && p.tb->IsConnected() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        hold.Release();
        ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.brokens.empty(); }, 5000));
        EXPECT_EQ(p.eb.Locked([&] { return p.eb.msgsBeforeBreak[p.tb]; }), static_cast<size_t>(kMsgs))
            << "round " << round;
        EXPECT_EQ(p.eb.Locked([&] { return p.eb.readsBeforeBreak[p.tb]; }), static_cast<size_t>(kRecords + 1))
            << "round " << round;
        p.eb.Locked([&] {
            for (size_t i = 0; i < p.eb.msgs[p.tb].size(); ++i) EXPECT_EQ(p.eb.msgs[p.tb][i], "m" + std::to_string(i));
            auto &got = p.eb.reads[p.tb];
            for (size_t i = 1; i < got.size() && i <= records.size(); ++i)
                EXPECT_TRUE(got[i] == records[i - 1]) << "round " << round << " record " << i - 1;
            return 0;
        });
    }
}

// New streams come from eight pools in turn; a connect logs the one fixed
// line whatever it connects to, a dropped stream its two ids.
TEST(Rux1Engine, EightStreamPoolsAndTheLogLines)
{
    struct Lines : IRuxLogSink {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> lines;
        void OnLog(const char *line) override
        {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(line);
            cv.notify_all();
        }
        int Count(const std::function<bool(const std::string &)> &f)
        {
            std::lock_guard<std::mutex> g(m);
            return static_cast<int>(std::count_if(lines.begin(), lines.end(), f));
        }
    } log;
    IRuxlink *e = Gen1();
    ASSERT_EQ(e->Create(const_cast<char *>("127.0.0.1"), 0), 1);
    RUX1::Rux1Library().Cfg()->logSink = &log;
    std::set<int> pools;
    std::vector<IRuxTcp *> streams;
    for (int i = 0; i < 8; ++i) {
        IRuxTcp *t = e->Connect(const_cast<char *>("127.0.0.1"), 9, 0, 0, 0, 50,
                                i == 0 ? const_cast<char *>("chan") : nullptr, nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        pools.insert(static_cast<CRuxlinkImp *>(e)->StreamPoolOf(static_cast<CRuxTcp *>(t)));
        streams.push_back(t);
    }
    EXPECT_EQ(pools.size(), 8u);
    EXPECT_EQ(log.Count([](const std::string &l) { return l == "Ruxlink new Connect to....\n"; }), 8);
    EXPECT_EQ(log.Count([](const std::string &l) { return l.find("Ruxlink new Connect to") == 0; }), 8);
    for (IRuxTcp *t : streams) t->Close();
    auto dropLine = [](const std::string &l) {
        int a = 0, b = 0, n = 0;
        return sscanf(l.c_str(), "drop stream %d - %d%n", &a, &b, &n) == 2 && l.substr(static_cast<size_t>(n)) == "\n";
    };
    {
        std::unique_lock<std::mutex> g(log.m);
        log.cv.wait_for(g, std::chrono::seconds(20),
                        [&] { return std::count_if(log.lines.begin(), log.lines.end(), dropLine) == 8; });
    }
    EXPECT_EQ(log.Count(dropLine), 8);
    RUX1::Rux1Library().Cfg()->logSink = nullptr;
    e->Destroy();
}

// A connect of either generation towards the other never makes a stream:
// every datagram it sends reaches the other engine's unknown-data sink.
TEST(Rux1Engine, EachGenerationHandsTheOthersPacketsOn)
{
    struct Case {
        IRuxlink *(*from)();
        IRuxlink *(*to)();
        const char *name;
    } cases[] = {{Gen1, Gen2, "gen 1 to RUX2"}, {Gen2, Gen1, "RUX2 to gen 1"}};
    for (const Case &c : cases) {
        Pair p(c.from, c.to);
        p.a->SetConnectTimeOut(2);
        IRuxTcp *t = p.a->Connect(const_cast<char *>("127.0.0.1"), p.pb, 0, 0, 0, 50, nullptr, nullptr, nullptr);
        ASSERT_NE(t, nullptr) << c.name;
        ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.unknown.size() >= 2; }, 5000)) << c.name;
        EXPECT_EQ(p.eb.Locked([&] { return p.eb.unknown[0].first; }), p.pa) << c.name;
        EXPECT_EQ(p.eb.Locked([&] { return p.eb.unknown[0].second.size(); }), 48u) << c.name;  // a connect step
        EXPECT_EQ(p.b->GetClientsCount(), 0) << c.name;
        EXPECT_TRUE(p.eb.Locked([&] { return p.eb.connects.empty(); })) << c.name;
        // The connect gives up with code 3 after its time-out.
        ASSERT_TRUE(p.ea.WaitFor([&] { return !p.ea.connects.empty(); }, 6000)) << c.name;
        EXPECT_EQ(p.ea.Locked([&] { return p.ea.connects[0].second; }), 3) << c.name;
    }
}

TEST(Rux1Engine, ClosedPortGivesThreeAfterFiveSeconds)
{
    Events ev;
    IRuxlink *e = StartEngine(&ev, nullptr, Gen1);
    e->SetConnectTimeOut(5);
    RawSocket nobody;
    auto t0 = std::chrono::steady_clock::now();
    IRuxTcp *t = e->Connect(const_cast<char *>("127.0.0.1"), nobody.Port(), 0, 0, 0, 50, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(ev.WaitFor([&] { return !ev.connects.empty(); }, 10000));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(ev.Locked([&] { return ev.connects[0].second; }), 3);
    EXPECT_GE(s, 4.9);
    EXPECT_LE(s, 7.0);
    e->Destroy();
}

TEST(Rux1Engine, SdkShapedDriverCarriesRecords)
{
    // The SDK's first-generation transfer: own socket, connect time-out 5,
    // Attach, Connect with tolerance 50, (10, 2, 30), float size 2048, and the
    // SendBuff + Wait(100) loop.
    Events ev, peerEv;
    uint16_t peerPort = 0;
    IRuxlink *peer = StartEngine(&peerEv, &peerPort, Gen1);
    IRuxlink *e = RUX1::CreateEngine();
    e->SetSink(&ev);
    e->SetUnkownPackSink(&ev);
    ASSERT_EQ(e->Create(nullptr, 0), 1);
    e->SetConnectTimeOut(5);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(e->Attach(fd), 1);
    ASSERT_NE(PortOf(e->GetLocalAddr()), 0);
    IRuxTcp *t = e->Connect(const_cast<char *>("127.0.0.1"), peerPort, 0, 0, 0, 50, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(ev.WaitFor([&] { return !ev.connects.empty(); }, 6000));
    ASSERT_EQ(ev.Locked([&] { return ev.connects[0].second; }), 0);
    t->SetTimeOut(10, 2, 30);
    t->SetFloatDataSize(2048);
    uint64_t want = 0;
    for (uint32_t i = 0; i < 200; ++i) {
        std::string r = MakeRecord(i, 1 + (i * 997) % 6000, 3);
        want += r.size();
        ASSERT_TRUE(SendLikeTheSdk(t, r, 10000)) << i;
    }
    ASSERT_TRUE(peerEv.WaitFor([&] { return peerEv.bytesRead.load() == want; }, 20000));
    IRuxTcp *pt = peerEv.Locked([&] { return peerEv.connects[0].first; });
    peerEv.Locked([&] {
        auto &v = peerEv.reads[pt];
        EXPECT_EQ(v.size(), 200u);
        for (uint32_t i = 0; i < v.size(); ++i) EXPECT_TRUE(CheckRecord(v[i], i, 3)) << i;
        return 0;
    });
    t->Close();
    e->Dettach();
    e->Destroy();
    close(fd);
    peer->Destroy();
}

}  // namespace
