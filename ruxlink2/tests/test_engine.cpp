// Two real engines on loopback: streams, records, close, time-outs, the
// unknown-datagram path, the connect filter, and what a hostile sender can do.
// Built with the first generation's environment (ruxlink/tests) every case
// runs first-generation engines and crafts first-generation packets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "byte_io.h"
#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "packet/rux2_packet.h"
#include "rux2_runtime.h"
#include "sim_link.h"

using namespace RUX2;
using namespace rux2test;

namespace {

TEST(Engine, RecordsAndMessagesArriveWhole)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    EXPECT_EQ(p.ta->IsConnected(), 1);
    EXPECT_EQ(p.tb->GetDesStreamID(), p.ta->GetStreamID());
    EXPECT_EQ(PortOf(p.tb->GetRemoteAddr()), p.pa);

    std::string big = MakeRecord(1, 10000, 9);
    ASSERT_EQ(Send(p.ta, big), 1);
    ASSERT_EQ(Send(p.ta, "abc"), 1);
    ASSERT_EQ(Send(p.ta, "defgh"), 1);
    EXPECT_EQ(p.ta->SendBuff(reinterpret_cast<unsigned char *>(const_cast<char *>("x")), 0), 0);
    EXPECT_EQ(p.ta->SendMsg(reinterpret_cast<unsigned char *>(const_cast<char *>("")), 0), 1);
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == 3 && p.eb.msgs[p.tb].size() == 1; }, 5000));
    p.eb.Locked([&] {
        EXPECT_EQ(p.eb.reads[p.tb][0], big);
        EXPECT_EQ(p.eb.reads[p.tb][1], "abc");
        EXPECT_EQ(p.eb.reads[p.tb][2], "defgh");
        EXPECT_EQ(p.eb.msgs[p.tb][0], "");
        return 0;
    });
    EXPECT_EQ(p.ea.overlaps.load() + p.eb.overlaps.load(), 0);
}

TEST(Engine, UnknownDatagramsReachTheSinkUnchangedWhileStreamsShareTheSocket)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    RawSocket raw;
    unsigned char hdr[10] = {0, 1, 0, 2, 0, 3, 0, 0x01, 0, 0};  // a tick with a wrong checksum
    cms::store_le16(hdr + 8, RuxChecksum(hdr, 10));
    hdr[8] ^= 0x40;
    const std::string cases[] = {std::string("123456789"), std::string(reinterpret_cast<char *>(hdr), 10),
                                 std::string("<xml>cloud signalling</xml>"),
                                 std::string("<xml>") + std::string(5000, 'c') + "</xml>"};  // longer than a packet
    for (const std::string &c : cases) raw.SendTo(p.pb, c.data(), c.size());
    ASSERT_EQ(Send(p.ta, "still flowing"), 1);
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.unknown.size() == 4 && !p.eb.reads[p.tb].empty(); }, 5000));
    p.eb.Locked([&] {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(p.eb.unknown[i].first, raw.Port());
            EXPECT_EQ(p.eb.unknown[i].second, cases[i]);
        }
        EXPECT_EQ(p.eb.reads[p.tb][0], "still flowing");
        return 0;
    });
    // The engine's packets never go that way.
    EXPECT_TRUE(p.ea.Locked([&] { return p.ea.unknown.empty(); }));
}

std::string ConnectRequest(uint16_t peerId, uint32_t random, uint16_t toPort)
{
    unsigned char p[48];
    memset(p, 0, sizeof(p));
    HostHead::SetFlags(p, WithType(0, kTypeConnect, TestLibrary().Layout()));
    HostHead::SetIndex(p, 1);
    ConnectBody b;
    b.port = htons(toPort);
    b.addr = htonl(INADDR_LOOPBACK);
    b.senderId = peerId;
    b.random = random;
    EncodeConnectBody(p, sizeof(p), 1, b);
    SelfToWire(p, sizeof(p), TestLibrary().Layout());
    return std::string(reinterpret_cast<char *>(p), sizeof(p));
}

int StepOf(const std::string &d)
{
    if (d.size() < 48) return 0;
    return cms::load_be16(reinterpret_cast<const unsigned char *>(d.data()) + 4);
}

TEST(Engine, RepeatedRequestMakesOneStreamAnotherRandomAnother)
{
    Events ev;
    uint16_t port = 0;
    IRuxlink *e = StartEngine(&ev, &port);
    ASSERT_NE(e, nullptr);
    RawSocket raw;
    std::string req = ConnectRequest(77, 0xA1B2C3D4, port);
    raw.SendTo(port, req.data(), req.size());
    raw.SendTo(port, req.data(), req.size());
    int answers = 0;
    for (int i = 0; i < 2; ++i) answers += StepOf(raw.Recv(2000)) == 2 ? 1 : 0;
    EXPECT_EQ(answers, 2);  // both copies answered
    EXPECT_EQ(e->GetClientsCount(), 1);
    std::string other = ConnectRequest(77, 0xA1B2C3D5, port);
    raw.SendTo(port, other.data(), other.size());
    EXPECT_EQ(StepOf(raw.Recv(2000)), 2);
    EXPECT_EQ(e->GetClientsCount(), 2);
    e->Destroy();
}

TEST(Engine, PeerCloseBreaksTheOtherSideOnly)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    p.ta->Close();
    p.ta->Close();  // once only
    EXPECT_EQ(p.ta->IsConnected(), 0);
    ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.brokens.empty(); }, 5000));
    EXPECT_EQ(p.eb.Locked([&] { return p.eb.brokens[0]; }), p.tb);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(p.ea.Locked([&] { return p.ea.brokens.empty(); }));
}

TEST(Engine, SpoofedBrokenPacketFromAnotherAddressIsIgnored)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    RawSocket raw;
    unsigned char b[10];
    memset(b, 0, sizeof(b));
    HostHead::SetFlags(b, WithType(0, kTypeBroken, TestLibrary().Layout()));
    HostHead::SetDest(b, p.tb->GetStreamID());
    SelfToWire(b, sizeof(b), TestLibrary().Layout());
    for (int i = 0; i < 4; ++i) raw.SendTo(p.pb, b, sizeof(b));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(Send(p.ta, "after"), 1);
    ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.reads[p.tb].empty(); }, 5000));
    EXPECT_TRUE(p.eb.Locked([&] { return p.eb.brokens.empty(); }));
    EXPECT_EQ(p.tb->IsConnected(), 1);
}

// A stranger who knows both addresses sends from the peer's: a break to
// every stream id (both ways), then data at every sequence for the
// receiver's stream and acknowledgements of every sequence for the sender's,
// with stale transmission numbers (some thousands behind the stream's). None
// fits the streams' state: the transfer goes on intact. (What reads the
// stream on the path is not stopped: the protocol authenticates nothing, and
// 16-bit transmission numbers come round again: a fixed number fits once
// per 65536 transmissions, which a loaded machine's resends reach.)
TEST(Engine, SpoofedPacketsFromThePeersAddressDoNotEndAStream)
{
    SpoofSocket spoof;
    if (!spoof.Ok()) GTEST_SKIP() << "raw sockets need root";
    // Through a relay that loses 1 % each way, so packets wait to be resent
    // when a stranger's acknowledgement would release them.
    Pair p;
    UdpRelay relay(p.pb);
    std::mt19937 rng(3);
    const PacketLayout &L = TestLibrary().Layout();
    std::atomic<int> lastDataSerial{-1};  // the sender's latest transmission number on the wire
    relay.dropIf = [&](bool toServer, const unsigned char *d, size_t n) {
        std::vector<uint8_t> h(d, d + n);
        size_t counted = 0;
        if (toServer && WireToHost(h.data(), h.size(), L, &counted) == kWireOk &&
            PacketType(HostHead::Flags(h.data()), L) == kTypeData && PacketChannel(HostHead::Flags(h.data()), L) == 1)
            lastDataSerial = HostHead::Serial(h.data());
        return rng() % 100 == 0;
    };
    relay.Start();
    ASSERT_TRUE(p.Connect(relay.Port()));
    const uint16_t peer = relay.Port();  // each end's peer address
    // 32 MiB at 4 MB/s: the attack comes well past a window's transmissions,
    // with packets still waiting for acknowledgements.
    const int kRecords = 4000;
    static_cast<CRuxTcp *>(p.ta)->Socket().GetRuxCfg().Set(kCfgFixedRate, 4000000);
    std::thread sender([&] {
        for (int i = 0; i < kRecords; ++i) {
            if (!SendLikeTheSdk(p.ta, MakeRecord(static_cast<uint32_t>(i), 8192, 5), 60000)) return;
        }
    });
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() >= kRecords * 5 / 8; }, 60000));
    ASSERT_GE(lastDataSerial.load(), 0);
    // Far enough behind that neither the receiver's window of accepted
    // transmission numbers nor the sender's of echoes (two windows of
    // packets: 8192 transmissions, 16384 in the first generation) reaches
    // them while the stream runs on, however many resends a busy machine adds.
    const uint16_t stale = static_cast<uint16_t>(lastDataSerial.load() - 20000);
    const size_t ackLen = L.ack->headLen;
    for (uint32_t id = 0; id < 65536; ++id) {
        auto b = HostPacket(static_cast<uint16_t>(id), 0, 0, WithType(0, kTypeBroken, L));
        SelfToWire(b.data(), b.size(), L);
        spoof.Send(peer, p.pb, b.data(), b.size());
        spoof.Send(peer, p.pa, b.data(), b.size());
    }
    std::vector<unsigned char> poison(1014, 0xFF);  // a record length far over any cap
    for (uint32_t seq = 0; seq < 65536; ++seq) {
        auto d = HostPacket(p.tb->GetStreamID(), stale, static_cast<uint16_t>(seq),
                            WithChannel(WithType(0, kTypeData, L), 1, L), poison);
        SelfToWire(d.data(), d.size(), L);
        spoof.Send(peer, p.pb, d.data(), d.size());
        auto a = HostPacket(p.ta->GetStreamID(), stale, static_cast<uint16_t>(seq),
                            static_cast<uint16_t>(WithChannel(WithType(0, kTypeAck, L), 1, L) | L.ackNoRunsBit),
                            std::vector<unsigned char>(ackLen - kHeadLen, 0));
        SelfToWire(a.data(), a.size(), L);
        spoof.Send(peer, p.pa, a.data(), a.size());
    }
    sender.join();
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == kRecords; }, 60000));
    p.eb.Locked([&] {
        for (int i = 0; i < kRecords; ++i)
            EXPECT_TRUE(CheckRecord(p.eb.reads[p.tb][static_cast<size_t>(i)], static_cast<uint32_t>(i), 5)) << i;
        return 0;
    });
    EXPECT_TRUE(p.ea.Locked([&] { return p.ea.brokens.empty(); }));
    EXPECT_TRUE(p.eb.Locked([&] { return p.eb.brokens.empty(); }));
    EXPECT_GT(static_cast<int64_t>(static_cast<CRuxTcp *>(p.tb)->Socket().GetRuxInfo().refused), 0);
    EXPECT_GT(static_cast<int64_t>(static_cast<CRuxTcp *>(p.ta)->Socket().GetRuxInfo().refused), 0);
}

TEST(Engine, BlackholeTimesOutDropsAndReleasesUnlessHeld)
{
    for (bool hold : {false, true}) {
        Pair p;
        UdpRelay relay(p.pb);
        relay.Start();
        ASSERT_TRUE(p.Connect(relay.Port()));
        // connect 10 s, tick every second, link time-out 2 s
        p.ta->SetTimeOut(10, 1, 2);
        p.tb->SetTimeOut(10, 1, 2);
        if (hold) {
            EXPECT_EQ(p.tb->AddLife(), 1);
        }
        relay.Blackhole(true);
        ASSERT_TRUE(p.ea.WaitFor([&] { return !p.ea.brokens.empty(); }, 8000));
        ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.brokens.empty(); }, 8000));
        ASSERT_TRUE(p.ea.WaitFor([&] { return !p.ea.finals.empty(); }, 8000));  // dropped and released
        EXPECT_EQ(p.a->GetClientsCount(), 0);
        if (!hold) {
            ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.finals.empty(); }, 8000));
            EXPECT_EQ(p.b->GetClientsCount(), 0);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        EXPECT_TRUE(p.eb.Locked([&] { return p.eb.finals.empty(); }));  // the life reference holds it
        EXPECT_EQ(p.b->GetClientsCount(), 1);
        EXPECT_EQ(p.tb->ReleaseLife(), 0);
        ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.finals.empty(); }, 8000));
        EXPECT_EQ(p.b->GetClientsCount(), 0);
    }
}

TEST(Engine, LostFinalStepIsAnsweredAgain)
{
    Pair p;
    UdpRelay relay(p.pb);
    std::atomic<int> step4{0};
    relay.dropIf = [&](bool toServer, const unsigned char *d, size_t n) {
        if (toServer || n < 48) return false;
        uint16_t flags = cms::load_le16(d + 6);
        if (PacketType(flags, TestLibrary().Layout()) != kTypeConnect || cms::load_be16(d + 4) != 4) return false;
        return ++step4 == 1;
    };
    relay.Start();
    ASSERT_TRUE(p.Connect(relay.Port()));
    EXPECT_GE(step4.load(), 2);
}

TEST(Engine, ClosedPortReportsThreeAfterTenSeconds)
{
    Events ev;
    IRuxlink *e = StartEngine(&ev, nullptr);
    RawSocket nobody;  // a bound port that never answers
    auto t0 = std::chrono::steady_clock::now();
    IRuxTcp *t = e->Connect(const_cast<char *>("127.0.0.1"), nobody.Port(), 0, 0, 0, 50, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(ev.WaitFor([&] { return !ev.connects.empty(); }, 15000));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(ev.Locked([&] { return ev.connects[0].second; }), 3);
    EXPECT_GE(s, 9.9);
    EXPECT_LE(s, 12.0);
    e->Destroy();
}

// A stream closed before it connected leaves the table and returns to its
// pool; its connect is not reported.
TEST(Engine, AStreamClosedBeforeItConnectedIsDropped)
{
    Events ev;
    IRuxlink *e = StartEngine(&ev, nullptr);
    RawSocket nobody;
    IRuxTcp *t = e->Connect(const_cast<char *>("127.0.0.1"), nobody.Port(), 0, 0, 0, 50, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    t->Close();
    ASSERT_TRUE(ev.WaitFor([&] { return !ev.finals.empty(); }, 8000));
    EXPECT_EQ(e->GetClientsCount(), 0);
    EXPECT_TRUE(ev.Locked([&] { return ev.connects.empty(); }));
    e->Destroy();
}

TEST(Engine, ConnectFailsWhenNoStreamIdIsFree)
{
    Events ev;
    IRuxlink *e = StartEngine(&ev, nullptr);
    CStreamID &ids = static_cast<CRuxlinkImp *>(e)->StreamIds();
    for (int i = 0; i < 65536; ++i) ids.GetNewStreamID();
    EXPECT_EQ(ids.GetNewStreamID(), -1);
    EXPECT_EQ(e->Connect(const_cast<char *>("127.0.0.1"), 9, 0, 0, 0, 50, nullptr, nullptr, nullptr), nullptr);
    e->Destroy();
}

TEST(Engine, FloodOfSpoofedRequestsLeavesTheStreamFlowing)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    RawSocket raw;
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (uint32_t i = 0; i < 65536 && !stop; ++i) {
            std::string r = ConnectRequest(static_cast<uint16_t>(i), 0x5000000u + i, p.pb);
            raw.SendTo(p.pb, r.data(), r.size());
        }
    });
    int delivered = 0;
    for (int i = 0; i < 200; ++i) {
        std::string rec = MakeRecord(static_cast<uint32_t>(i), 2000, 3);
        if (SendLikeTheSdk(p.ta, rec, 5000)) ++delivered;
    }
    flood.join();
    EXPECT_EQ(delivered, 200);
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == 200; }, 20000));
    p.eb.Locked([&] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(CheckRecord(p.eb.reads[p.tb][i], static_cast<uint32_t>(i), 3));
        }
        return 0;
    });
    CRuxlinkImp *b = static_cast<CRuxlinkImp *>(p.b);
    EXPECT_GT(b->Refused(), 0u);  // the half-open cap turned the rest away
    EXPECT_LE(b->HalfOpen(), TestLibrary().Limits().maxHalfOpen);
    EXPECT_EQ(p.tb->IsConnected(), 1);
}

TEST(Engine, RecordOverTheCapBreaksTheStream)
{
    RuxLimits saved = TestLibrary().Limits();
    RuxLimits small = saved;
    small.maxRecordBytes = 4096;
    TestLibrary().SetLimits(small);
    {
        Pair p;
        ASSERT_TRUE(p.Connect());
        ASSERT_EQ(Send(p.ta, std::string(4096, 'k')), 1);  // at the cap: fine
        ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == 1; }, 5000));
        ASSERT_EQ(Send(p.ta, std::string(4097, 'k')), 1);
        ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.brokens.empty(); }, 5000));
        ASSERT_TRUE(p.ea.WaitFor([&] { return !p.ea.brokens.empty(); }, 5000));  // told by the broken notice
        EXPECT_EQ(p.eb.Locked([&] { return p.eb.reads[p.tb].size(); }), 1u);
    }
    TestLibrary().SetLimits(saved);
}

TEST(Engine, InternalCommandsAreCheckedAndSwitchFileMode)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    unsigned char cmd[32];
    memset(cmd, 0, sizeof(cmd));
    cms::store_be32(cmd, 96000);
    cmd[4] = 1, cmd[5] = 2, cmd[6] = 3, cmd[7] = 4;
    cms::store_be32(cmd + 12, 50);
    // Shorter than its fixed head: dropped, never converted in place.
    ASSERT_EQ(p.ta->SendMsg(cmd, 8), 1);
    ASSERT_EQ(p.ta->SendMsg(cmd, 31), 1);
    ASSERT_EQ(p.ta->SendMsg(reinterpret_cast<unsigned char *>(const_cast<char *>("plain")), 5), 1);
    ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.msgs[p.tb].empty(); }, 5000));
    EXPECT_TRUE(p.eb.Locked([&] { return p.eb.fileConnects.empty(); }));
    ASSERT_EQ(p.ta->SendMsg(cmd, 32), 1);
    ASSERT_EQ(p.ta->SendMsg(cmd, 32), 1);
    ASSERT_EQ(Send(p.ta, "to the file"), 1);
    ASSERT_EQ(p.ta->SendMsg(reinterpret_cast<unsigned char *>(const_cast<char *>("end")), 3), 1);
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.msgs[p.tb].size() == 2; }, 5000));
    p.eb.Locked([&] {
        EXPECT_EQ(p.eb.fileConnects.size(), 1u);  // once
        EXPECT_EQ(p.eb.msgs[p.tb][0], "plain");   // commands never reach the application
        EXPECT_EQ(p.eb.msgs[p.tb][1], "end");
        EXPECT_TRUE(p.eb.reads[p.tb].empty());  // data now belongs to the file transfer
        return 0;
    });
}

TEST(Engine, FloatDataSizeFollowsTheRateUnlessFixed)
{
    // The first generation never adjusts the size, and a size of 0 means no back-pressure there.
    const bool gen1 = TestLibrary().Traits().streamFifos;
    EXPECT_EQ(AutoFloatSize(100000, 100), 51200);  // 19,500 raised to the floor
    EXPECT_EQ(AutoFloatSize(10000000, 2000), 4194304);
    EXPECT_EQ(AutoFloatSize(1000000, 150), 260000);

    for (bool autoAdjust : {true, false}) {
        Pair p;
        ASSERT_TRUE(p.Connect());
        p.ta->EnableAutoAjustBuffs(autoAdjust ? 1 : 0);
        p.ta->SetFloatDataSize(2048);
        EXPECT_EQ(p.ta->IsFullBuffs(0), 0);
        std::string rec(1000, 'f');
        // The size follows the rate only once the window has left slow
        // start; on a loaded machine that can take more than the first
        // 3000 records, so an adjusting stream sends on (bounded) until then.
        auto grown = [&] { return p.ta->GetFloatDataSize() >= 51200; };
        size_t sent = 0;
        while (sent < (gen1 ? 100u : 3000u) || (autoAdjust && !gen1 && !grown() && sent < 30000)) {
            ASSERT_TRUE(SendLikeTheSdk(p.ta, rec, 10000)) << sent;
            ++sent;
        }
        ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == sent; }, 30000));
        if (autoAdjust && !gen1) {
            EXPECT_GE(p.ta->GetFloatDataSize(), 51200);
        } else {
            EXPECT_EQ(p.ta->GetFloatDataSize(), 2048);
        }
    }
    Pair p;
    ASSERT_TRUE(p.Connect());
    p.ta->EnableAutoAjustBuffs(0);
    p.ta->SetFloatDataSize(0);
    EXPECT_EQ(Send(p.ta, "x"), gen1 ? 1 : 0);
    EXPECT_EQ(p.ta->IsFullBuffs(1), gen1 ? 0 : 1);
    EXPECT_EQ(p.ta->IsFullBuffs(0), 0);
}

TEST(Engine, AcknowledgementWakesAWaitingSender)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    IWaitEvent *w = p.ta->GetWaitEvent();
    const CRuxTcp *s = static_cast<CRuxTcp *>(p.ta);
    const uint64_t before = s->WaitsRanOut();
    EXPECT_EQ(w->Wait(100), 0);  // nothing acknowledged: the full wait
    ASSERT_EQ(s->WaitsRanOut(), before + 1);
    ASSERT_EQ(Send(p.ta, std::string(5000, 'w')), 1);
    // A wake-up that is missed still ends with the flag set, but only once
    // the wait runs out; the limit only ends a hang.
    EXPECT_EQ(w->Wait(30000), 1);
    EXPECT_EQ(s->WaitsRanOut(), before + 1) << "woken by the time-out, not the ack";
}

// While the stream's worker is busy, a burst of packets waits on the stream and
// costs its worker one job, not one a packet; the records then arrive whole
// and in order.
TEST(Engine, ABurstWaitsOnItsStreamAsOneJob)
{
    if (TestLibrary().Traits().streamFifos) GTEST_SKIP() << "the first generation queues by its own work model";
    Pair p;
    ASSERT_TRUE(p.Connect());
    ReadHold hold(p.eb);
    ASSERT_EQ(Send(p.ta, "first"), 1);
    ASSERT_TRUE(hold.WaitHeld(10000));
    const int kBurst = 40;
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(Send(p.ta, MakeRecord(i, 900, 3)), 1);
    CRuxTcp *s = static_cast<CRuxTcp *>(p.tb);
    CRuxlinkImp *b = static_cast<CRuxlinkImp *>(p.b);
    auto waiting = [&] { return s->InboxCount(); };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting() < static_cast<size_t>(kBurst) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const size_t held = waiting();
    const int jobs = b->QueuedJobs();
    hold.Release();
    ASSERT_GE(held, static_cast<size_t>(kBurst)) << "the burst never reached the stream";
    // The burst's one job, beside the timer, send and upkeep jobs of the
    // rounds the wait took; a job a packet would be forty.
    EXPECT_LT(jobs, kBurst / 2) << held << " packets waiting";
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == static_cast<size_t>(kBurst + 1); }, 20000));
    p.eb.Locked([&] {
        for (int i = 0; i < kBurst; ++i) EXPECT_EQ(p.eb.reads[p.tb][static_cast<size_t>(i) + 1], MakeRecord(i, 900, 3));
        return 0;
    });
}

// The SDK's way of driving an engine: its own socket, Attach, Connect with
// tolerance 50 and no waiting, float size 2048 and (10, 2, 30) once connected,
// SendBuff with Wait(100) retries, then Dettach and Destroy.
TEST(Engine, SdkShapedDriverCarriesRecordsAndGetsItsSocketBack)
{
    Events ev, peer;
    uint16_t peerPort = 0;
    IRuxlink *server = StartEngine(&peer, &peerPort);
    IRuxlink *e = NewTestEngine();
    e->SetSink(&ev);
    e->SetUnkownPackSink(&ev);
    ASSERT_EQ(e->Create(nullptr, 0), 1);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    ASSERT_EQ(e->Attach(fd), 1);
    socklen_t len = sizeof(any);
    getsockname(fd, reinterpret_cast<sockaddr *>(&any), &len);
    ASSERT_NE(e->GetLocalAddr(), nullptr);
    EXPECT_EQ(PortOf(e->GetLocalAddr()), ntohs(any.sin_port));

    IRuxTcp *t = e->Connect(const_cast<char *>("127.0.0.1"), peerPort, 0, 0, 0, 50, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(ev.WaitFor([&] { return !ev.connects.empty(); }, 5000));
    ASSERT_EQ(ev.Locked([&] { return ev.connects[0].second; }), 0);
    t->SetFloatDataSize(2048);
    t->SetTimeOut(10, 2, 30);
    t->SetUserData(0x5358);
    EXPECT_EQ(t->GetUserData(), 0x5358);
    const int n = 300;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(SendLikeTheSdk(t, MakeRecord(static_cast<uint32_t>(i), 3000, 5), 10000));
    IRuxTcp *remote = nullptr;
    ASSERT_TRUE(peer.WaitFor(
        [&] {
            if (peer.connects.empty()) return false;
            remote = peer.connects[0].first;
            return peer.reads[remote].size() == static_cast<size_t>(n);
        },
        20000));
    peer.Locked([&] {
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(CheckRecord(peer.reads[remote][i], static_cast<uint32_t>(i), 5));
        }
        return 0;
    });

    // A raw datagram from the engine's socket, outside any stream.
    RawSocket raw;
    sockaddr_in to = Loopback(raw.Port());
    e->__DSendRuxBuff(reinterpret_cast<sockaddr *>(&to), reinterpret_cast<unsigned char *>(const_cast<char *>("raw")),
                      3);
    EXPECT_EQ(raw.Recv(2000), "raw");

    t->SetUserData(0);
    t->Close();
    EXPECT_EQ(e->Dettach(), 0);
    // The socket is the application's again, open and usable.
    EXPECT_EQ(sendto(fd, "back", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 4);
    EXPECT_EQ(raw.Recv(2000), "back");
    e->Destroy();
    close(fd);
    server->Destroy();
}

TEST(Engine, RawSendsToItselfAreRefused)
{
    Events ev;
    uint16_t port = 0;
    IRuxlink *e = StartEngine(&ev, &port);
    RawSocket raw;
    sockaddr_in self = Loopback(port), other = Loopback(raw.Port());
    unsigned char d[4] = {'p', 'i', 'n', 'g'};
    e->__DSendRuxBuff(reinterpret_cast<sockaddr *>(&self), d, 4);
    e->__DSendRuxBuff(reinterpret_cast<sockaddr *>(&other), d, 4);
    EXPECT_EQ(raw.Recv(2000), "ping");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ev.Locked([&] { return ev.unknown.empty(); }));  // nothing looped back
    e->Destroy();
}

}  // namespace
