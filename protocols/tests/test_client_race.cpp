// The client's connect race over scripted protocols: who wins and when, the
// local connector's routes, hole-punching codes, reports, and connects that
// cannot start their threads, and the slot orders of the client interfaces.

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ClientInfo.h"
#include "IClient.h"
#include "ProtocolFactory.h"
#include "event_recorder.h"

namespace {

using namespace zentoa::fake;
using Clock = std::chrono::steady_clock;

class Race : public FakeFixture {
protected:
    ClientPtr Make()
    {
        ClientPtr c(CreateClient(0));
        c->setSink(&rec_);
        return c;
    }
    // Ends every held connect so the client can go.
    void ReleaseAll()
    {
        for (int t = 0; t < 5; ++t)
            if (FakeProtocol *p = Bench::Latest(t)) p->Release(-1);
    }
    long long MsSince(Clock::time_point t, int code)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(rec_.TimeOf(code) - t).count();
    }
    Recorder rec_;
};

TEST_F(Race, StcpWinsAtOnceWhileBubbleAndHolePending)
{
    Services::SetOvixAddr(0, "192.0.2.1", 60101);
    Bench::SetScript(STCP, Held());
    Bench::SetScript(HOLE, Held());
    Bench::SetScript(TURN, Held());
    Bench::SetScript(WS, Held());
    ClientPtr c = Make();
    c->SetTcptServer("127.0.0.1", 1);
    char host[] = "127.0.0.1", id[] = "dev-1";
    ASSERT_EQ(0, c->Connect(host, id, 64444));
    // Hole punching and the relay are under way when stcp connects.
    FakeProtocol *stcp = Bench::Latest(STCP), *hole = Bench::Latest(HOLE), *ws = Bench::Latest(WS);
    ASSERT_TRUE(Bench::Await(
        [&] { return stcp->connectCalls() == 1 && hole->connectCalls() == 1 && ws->connectCalls() == 1; }, kHangMs));
    stcp->Release(0);
    int code = -1, arg = -2;
    ASSERT_TRUE(rec_.WaitOutcome(&code, &arg));
    EXPECT_EQ(1, code);
    EXPECT_EQ(STCP, arg);
    EXPECT_FALSE(hole->connected());
    EXPECT_EQ(0, Bench::Latest(BUBBLE)->connectCalls());
    EXPECT_TRUE(rec_.WaitEvent(3));
    EXPECT_STREQ("stcp", c->ProtoName());
    EXPECT_EQ(0, c->GetConnectStatus());
    ReleaseAll();
}

// The relay (TURN, index 2) connects at 500 ms while hole punching is pending.
struct RelayCase {
    const char *name;
    bool stcpAlsoConnects;  // a local TCP address is found and stcp connects at 1000 ms
    int holeAnswer;         // what hole punching answers once the relay is connected; 1 = stays pending
    unsigned holdMs;
    int winner;
    long long atLeastMs;
};

class RelayRace : public Race, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayRace, Decides)
{
    const RelayCase &k = GetParam();
    Services::SetRelayHoldMs(k.holdMs);
    Services::SetOvixAddr(0, "192.0.2.1", 60101);
    if (k.stcpAlsoConnects) {
        Services::SetLocalTcpAddr(0, "127.0.0.1", 7000);
        Bench::SetScript(STCP, Connects(1000));
    }
    Bench::SetScript(HOLE, Held());
    Bench::SetScript(WS, Fails());
    Bench::SetScript(TURN, Connects(500));
    ClientPtr c = Make();
    c->SetTcptServer("127.0.0.1", 1);
    char id[] = "dev-2";
    Clock::time_point start = Clock::now();
    ASSERT_EQ(0, c->Connect(nullptr, id, 0));
    FakeProtocol *turn = Bench::Latest(TURN);
    ASSERT_TRUE(Bench::Await([turn] { return turn->connected(); }, kHangMs));
    if (k.stcpAlsoConnects) {
        FakeProtocol *stcp = Bench::Latest(STCP);
        ASSERT_TRUE(Bench::Await([stcp] { return stcp->connected(); }, kHangMs));
    }
    if (k.holeAnswer != 1) Bench::Latest(HOLE)->Release(k.holeAnswer);
    int code = -1, arg = -2;
    ASSERT_TRUE(rec_.WaitOutcome(&code, &arg));
    EXPECT_EQ(1, code);
    EXPECT_EQ(k.winner, arg);
    if (k.atLeastMs > 0) {
        EXPECT_GE(MsSince(start, 1), k.atLeastMs);
    }
    ReleaseAll();
}

INSTANTIATE_TEST_SUITE_P(Table, RelayRace,
                         ::testing::Values(
                             // Hole punching stays pending: the relay wins when its hold ends.
                             RelayCase{"RelayWinsAtHoldEnd", false, 1, 3000, TURN, 3000},
                             // Hole punching connects within the hold: it wins.
                             RelayCase{"HoleConnectsFirst", false, 0, 60000, HOLE, 0},
                             // Hole punching fails: the relay wins at once, long before a 60 s hold.
                             RelayCase{"HoleFailsRelayAtOnce", false, -3, 60000, TURN, 0},
                             // A waiting relay hides a connected stcp above it until the hold ends.
                             RelayCase{"RelayHidesStcp", true, 1, 3000, TURN, 3000}),
                         [](const ::testing::TestParamInfo<RelayCase> &i) { return std::string(i.param.name); });

TEST_F(Race, AllFailedRaisesFailedAndReports)
{
    ClientInfo::SetClientInfo("CMS", 1);
    ClientInfo::SetClientInfo("org.example.viewer", 4);
    ClientInfo::SetClientInfo("2.4", 5);
    ClientInfo::SetClientInfo("0.8.3", 6);
    Services::SetOvixAddr(0, "192.0.2.1", 60101);
    Services::SetTcptProxy("127.0.0.1", 81);
    ClientPtr c = Make();
    char id[] = "dev-3";
    ASSERT_EQ(0, c->Connect(nullptr, id, 0));
    int code = -1, arg = -2;
    ASSERT_TRUE(rec_.WaitOutcome(&code, &arg));
    EXPECT_EQ(2, code);
    EXPECT_EQ(0, arg);
    EXPECT_EQ(2, c->GetConnectStatus());
    // Every route was tried: hole, TURN and the WebSocket relay through the proxy.
    EXPECT_EQ(1, Bench::Latest(HOLE)->connectCalls());
    EXPECT_EQ(1, Bench::Latest(TURN)->connectCalls());
    EXPECT_EQ(1, Bench::Latest(WS)->connectCalls());
    EXPECT_EQ("127.0.0.1", Bench::Latest(WS)->lastConnectHost());
    EXPECT_EQ(81, Bench::Latest(WS)->lastConnectPort());
    std::vector<Report> r = Services::Reports();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(0, r[0].kind);
    EXPECT_EQ("dev-3", r[0].deviceId);
    EXPECT_EQ(1, r[1].kind);
    EXPECT_EQ("failed2&ct=CMS&bid=org.example.viewer&ver=2.4&sver=0.8.3", r[1].text);
    // A close of a failed connect reports nothing more.
    EXPECT_EQ(2, c->Close());
    EXPECT_EQ(2u, Services::Reports().size());
}

TEST_F(Race, WonConnectAndItsCloseAreReported)
{
    ClientInfo::SetClientInfo("CMS", 1);
    ClientInfo::SetClientInfo("org.example.viewer", 4);
    ClientInfo::SetClientInfo("2.4", 5);
    ClientInfo::SetClientInfo("0.8.3", 6);
    Services::SetLocalTcpAddr(0, "127.0.0.1", 7000);
    Bench::SetScript(STCP, Connects());
    ClientPtr c = Make();
    char id[] = "dev-4";
    ASSERT_EQ(0, c->Connect(nullptr, id, 0));
    ASSERT_TRUE(rec_.WaitEvent(3));
    ASSERT_EQ(0, c->OpenChannel(0, 0));
    Bench::Latest(STCP)->PushVideo(2047);
    EXPECT_EQ(3, c->Close());
    ASSERT_TRUE(rec_.WaitEvent(5));
    std::vector<Report> r = Services::Reports();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ("stcp2&ct=CMS&bid=org.example.viewer&ver=2.4&sver=0.8.3", r[1].text);
    EXPECT_EQ(2, r[2].kind);
    // Rate, bytes and seconds of the connection, then the client information.
    const std::string &t = r[2].text;
    EXPECT_NE(std::string::npos, t.find("KB/s&t=2047B&d=")) << t;
    EXPECT_NE(std::string::npos, t.find("s&ct=CMS&bid=org.example.viewer&ver=2.4&sdkv=0.8.3")) << t;
    // A second close finds the close report queued and adds none.
    EXPECT_EQ(2, c->Close());
    EXPECT_EQ(3u, Services::Reports().size());
}

// Which protocol the local connector tries, and with what.
struct LocalCase {
    const char *name;
    const char *host;
    const char *id;
    unsigned port;
    int localTcp;  // 0: the lookup answers 10.0.0.5:7000
    int bubble;    // 0: the lookup answers 10.0.0.6:8001
    int protocol;
    const char *wantHost;
    unsigned short wantPort;
};

class LocalRoutes : public Race, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalRoutes, TryTheRightProtocol)
{
    const LocalCase &k = GetParam();
    if (k.localTcp == 0) Services::SetLocalTcpAddr(0, "10.0.0.5", 7000);
    if (k.bubble == 0) Services::SetBubbleAddr(0, "10.0.0.6", 8001);
    Services::SetTcptProxy("127.0.0.1", 81);
    Bench::SetScript(k.protocol, Connects());
    ClientPtr c = Make();
    std::string host = k.host != nullptr ? k.host : "", id = k.id != nullptr ? k.id : "";
    ASSERT_EQ(0, c->Connect(k.host ? &host[0] : nullptr, k.id ? &id[0] : nullptr, k.port));
    int code = -1, arg = -2;
    ASSERT_TRUE(rec_.WaitOutcome(&code, &arg));
    EXPECT_EQ(1, code);
    EXPECT_EQ(k.protocol, arg);
    FakeProtocol *p = Bench::Latest(k.protocol);
    EXPECT_EQ(k.wantHost, p->lastConnectHost());
    EXPECT_EQ(k.wantPort, p->lastConnectPort());
    int other = k.protocol == STCP ? BUBBLE : STCP;
    EXPECT_EQ(0, Bench::Latest(other)->connectCalls());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalRoutes,
    ::testing::Values(LocalCase{"Port64444IsStcp", "127.0.0.1", "dev", 64444, -3, -4, STCP, "127.0.0.1", 64444},
                      LocalCase{"OtherPortIsBubble", "127.0.0.1", "dev", 8000, 0, 0, BUBBLE, "127.0.0.1", 8000},
                      LocalCase{"NameIsResolved", "localhost", nullptr, 64444, -3, -4, STCP, "127.0.0.1", 64444},
                      LocalCase{"UidIsRdt", nullptr, "ABCDEFGHIJ0123456789", 0, 0, 0, STCP, "(null)", 0},
                      LocalCase{"LocalTcpAddress", nullptr, "dev", 0, 0, 0, STCP, "10.0.0.5", 7000},
                      LocalCase{"BubbleAddress", nullptr, "dev", 0, -3, 0, BUBBLE, "10.0.0.6", 8001}),
    [](const ::testing::TestParamInfo<LocalCase> &i) { return std::string(i.param.name); });

// Hole-punching failure codes and the events they raise.
struct HoleCase {
    int code;
    int event;  // -1: none
};

class HoleCodes : public Race, public ::testing::WithParamInterface<HoleCase> {};

TEST_P(HoleCodes, RaiseTheirEvent)
{
    const HoleCase &k = GetParam();
    Services::SetOvixAddr(0, "192.0.2.1", 60101);
    Bench::SetScript(HOLE, Fails(k.code));
    Bench::SetScript(WS, Held());
    ClientPtr c = Make();
    c->SetTcptServer("127.0.0.1", 1);
    char id[] = "dev-5";
    ASSERT_EQ(0, c->Connect(nullptr, id, 0));
    FakeProtocol *hole = Bench::Latest(HOLE);
    ASSERT_TRUE(Bench::Await([hole] { return hole->connectCalls() == 1; }, kHangMs));
    if (k.event >= 0) {
        ASSERT_TRUE(rec_.WaitEvent(k.event));
    }
    // The relay route goes on only now that the hole's answer is known.
    Bench::Latest(WS)->Release(-1);
    int code = -1, arg = -2;
    ASSERT_TRUE(rec_.WaitOutcome(&code, &arg));
    EXPECT_EQ(2, code);
    for (int e = 8; e <= 12; ++e) EXPECT_EQ(e == k.event ? 1 : 0, rec_.Count(e)) << "event " << e;
    // A device error leaves TURN untried and reports "offline".
    EXPECT_EQ(k.code == -4 ? 0 : 1, Bench::Latest(TURN)->connectCalls());
    std::vector<Report> r = Services::Reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(k.code == -4 ? "offline" : "failed", r.back().text.substr(0, r.back().text.find('2')));
}

INSTANTIATE_TEST_SUITE_P(Table, HoleCodes,
                         ::testing::Values(HoleCase{-2, 10}, HoleCase{-3, 11}, HoleCase{-4, 9}, HoleCase{-6, 12},
                                           HoleCase{-5, -1}),
                         [](const ::testing::TestParamInfo<HoleCase> &i) {
                             return "Code" + std::to_string(-i.param.code);
                         });

TEST_F(Race, RelayRouteStopsWaitingForAProxyOnceDecided)
{
    // No relay server and no proxy address yet: the WebSocket route would
    // look for one 50 times, 100 ms apart; stcp wins at once instead.
    Bench::SetScript(STCP, Connects());
    ClientPtr c = Make();
    char host[] = "127.0.0.1";
    ASSERT_EQ(0, c->Connect(host, nullptr, 64444));
    ASSERT_TRUE(rec_.WaitEvent(3));
    EXPECT_EQ(3, c->Close());  // waits for the connectors
    ASSERT_TRUE(rec_.WaitEvent(5));
    EXPECT_LT(Services::proxyLooks(), 50);
    EXPECT_EQ(0, Bench::Latest(WS)->connectCalls());
    EXPECT_EQ(0, Bench::Latest(TURN)->connectCalls());
}

TEST_F(Race, NoCloudServerRaisesEvent8AndSkipsTurn)
{
    Services::SetTcptProxy("127.0.0.1", 81);
    ClientPtr c = Make();
    char id[] = "dev-6";
    ASSERT_EQ(0, c->Connect(nullptr, id, 0));
    ASSERT_TRUE(rec_.WaitEvent(2));
    EXPECT_EQ(1, rec_.Count(8));
    EXPECT_EQ(0, Bench::Latest(HOLE)->connectCalls());
    EXPECT_EQ(0, Bench::Latest(TURN)->connectCalls());
}

TEST_F(Race, DeviceErrorDoesNotCarryOverToTheNextConnect)
{
    Services::SetOvixAddr(0, "192.0.2.1", 60101);
    Services::SetTcptProxy("127.0.0.1", 81);
    Script ws = Held();
    Bench::SetScript(WS, ws);
    Bench::SetScript(HOLE, Fails(-4));
    ClientPtr c = Make();
    char id[] = "dev-7";
    ASSERT_EQ(0, c->Connect(nullptr, id, 0));
    ASSERT_TRUE(rec_.WaitEvent(9));
    Bench::Latest(WS)->Release(-1);
    ASSERT_TRUE(rec_.WaitEvent(2));
    EXPECT_EQ(0, Bench::Latest(TURN)->connectCalls());
    // Next connect: hole punching fails plainly, so TURN is tried again.
    Bench::Latest(HOLE)->SetConnect(-3, false);
    ASSERT_EQ(0, c->Connect(nullptr, id, 0));
    FakeProtocol *wsp = Bench::Latest(WS);
    ASSERT_TRUE(Bench::Await([wsp] { return wsp->connectCalls() == 2; }, kHangMs));
    wsp->Release(-1);
    ASSERT_TRUE(rec_.WaitEvent(2, 2));
    EXPECT_EQ(1, Bench::Latest(TURN)->connectCalls());
}

TEST_F(Race, ConnectWhileConnectedOrClosing)
{
    Bench::SetScript(STCP, Connects());
    ClientPtr c = Make();
    char host[] = "127.0.0.1";
    ASSERT_EQ(0, c->Connect(host, nullptr, 64444));
    ASSERT_TRUE(rec_.WaitEvent(3));
    // Connected: success again at once, with -1, and no new race.
    EXPECT_EQ(0, c->Connect(host, nullptr, 64444));
    std::vector<std::pair<int, int>> e = rec_.Events();
    EXPECT_EQ(std::make_pair(1, -1), e.back());
    EXPECT_EQ(1, Bench::Latest(STCP)->connectCalls());
    // Closing: refused with (2, -1).
    Bench::SetScript(STCP, Held());
    ClientPtr held = Make();
    Recorder rec2;
    held->setSink(&rec2);
    ASSERT_EQ(0, held->Connect(host, nullptr, 64444));
    FakeProtocol *stcp = Bench::Latest(STCP);
    ASSERT_TRUE(Bench::Await([stcp] { return stcp->connectCalls() == 1; }, kHangMs));
    EXPECT_EQ(3, held->Close());
    EXPECT_EQ(-1, held->Connect(host, nullptr, 64444));
    e = rec2.Events();
    EXPECT_EQ(std::make_pair(2, -1), e.back());
    stcp->Release(0);
    ASSERT_TRUE(rec2.WaitEvent(5));
}

TEST_F(Race, ThreadsThatCannotStart)
{
    char host[] = "127.0.0.1";
    {
        // No connect thread: refused at once with (2, -1).
        Services::FailThreadStarts("connect", 1);
        ClientPtr c = Make();
        EXPECT_EQ(-1, c->Connect(host, nullptr, 64444));
        EXPECT_EQ(std::make_pair(2, -1), rec_.Events().back());
        EXPECT_EQ(2, c->GetConnectStatus());
    }
    {
        // No local connector: its protocols count as failed and the race ends.
        Bench::SetScript(STCP, Connects());
        Services::FailThreadStarts("local", 1);
        Services::SetTcptProxy("127.0.0.1", 81);
        Recorder rec;
        ClientPtr c(CreateClient(0));
        c->setSink(&rec);
        ASSERT_EQ(0, c->Connect(host, nullptr, 64444));
        int code = -1, arg = -2;
        ASSERT_TRUE(rec.WaitOutcome(&code, &arg));
        EXPECT_EQ(2, code);
        EXPECT_EQ(0, Bench::Latest(STCP)->connectCalls());
    }
}

TEST(ClientFactory, KindsAndProtocols)
{
    EXPECT_EQ(nullptr, CreateClient(1));
    DestroyClient(nullptr);
    EXPECT_EQ(nullptr, Protocol::CreateProtocolIns(static_cast<Protocol::_enProtocolType>(5)));
    Protocol::_enProtocolType t = Protocol::PROTOCOL_BUBBLE;
    for (int i = 0; i < Protocol::kProtocolCount; ++i, ++t) {
        std::unique_ptr<Protocol> p(Protocol::CreateProtocolIns(t));
        ASSERT_NE(nullptr, p);
        EXPECT_STREQ(zentoa::ProtocolTypeName(i), p->ProtoName());
        char id[] = "x";
        EXPECT_NE(0, p->ConnectToServer("127.0.0.1", 64444, id));
    }
    EXPECT_EQ(Protocol::PROTOCOL_SOUP_OVER_WEBSOCKET + 1, static_cast<int>(t));
    // With no device at the address, every route fails and the race ends by itself.
    Recorder rec;
    IClient *c = CreateClient(0);
    c->setSink(&rec);
    c->SetTcptServer("127.0.0.1", 1);
    char host[] = "127.0.0.1";
    EXPECT_EQ(-1, c->Connect2(host, "x", 1, 2, 3, 4));
    ASSERT_EQ(0, c->Connect(host, nullptr, 64444));
    ASSERT_TRUE(rec.WaitEvent(2));
    EXPECT_STREQ("BadProtoName", c->ProtoName());
    DestroyClient(c);
}

// The vtable index of a virtual member, counted from 1 after the virtual
// destructor (which takes two entries). A pointer to a virtual member holds
// 1 + its byte offset in the vtable (Itanium C++ ABI).
template <typename M>
long SlotOf(M member)
{
    static_assert(sizeof(M) == 2 * sizeof(ptrdiff_t), "Itanium member pointer");
    ptrdiff_t raw[2];
    memcpy(raw, &member, sizeof raw);
    return static_cast<long>((raw[0] - 1) / static_cast<ptrdiff_t>(sizeof(void *))) - 1;
}

template <typename... M>
std::vector<long> Slots(M... members)
{
    return {SlotOf(members)...};
}

std::vector<long> OneTo(long n)
{
    std::vector<long> v;
    for (long i = 1; i <= n; ++i) v.push_back(i);
    return v;
}

TEST(ClientInterfaces, SlotOrders)
{
    // Hosts call these through the vtable: each interface keeps its order.
    EXPECT_EQ(OneTo(29),
              Slots(&IClient::Connect, &IClient::Disconnect, &IClient::Close, &IClient::Connect2,
                    &IClient::GetConnectStatus, &IClient::CheckUser, &IClient::OpenChannel, &IClient::CloseChannel,
                    &IClient::setSink, &IClient::ptzCtrl, &IClient::getChannelCount, &IClient::startMotionDetection,
                    &IClient::stopMotionDetection, &IClient::getStreamDes, &IClient::VconCreate, &IClient::VconSend,
                    &IClient::VconDestroy, &IClient::ProtoName, &IClient::ConnectStepStr, &IClient::UsedWebsocket,
                    &IClient::VoP2PCall, &IClient::VoP2PHangup, &IClient::VoP2PTalkSend, &IClient::PullAlarmMsg,
                    &IClient::SendData, &IClient::FetchRecLists, &IClient::Replay, &IClient::SetTcptServer,
                    &IClient::GetTcptServer));
    EXPECT_EQ(OneTo(12),
              Slots(&IClientSink::OnIFrame, &IClientSink::OnConnectStatusChange, &IClientSink::OnStream,
                    &IClientSink::OnStreamEx, &IClientSink::OnMotionDetectionSignal, &IClientSink::OnConnectRefuse,
                    &IClientSink::OnVconRecv, &IClientSink::OnConnectReq, &IClientSink::OnStreamReqOpen,
                    &IClientSink::OnRecvAlarmMsgImg, &IClientSink::OnFetchRecLists, &IClientSink::OnReplayData));
    EXPECT_EQ(OneTo(23),
              Slots(&Protocol::PtzCtrl, &Protocol::OpenChannel, &Protocol::ConnectToServer, &Protocol::CheckUser,
                    &Protocol::Close, &Protocol::setOvixServer, &Protocol::setSink, &Protocol::getChannelCount,
                    &Protocol::startMotionDetection, &Protocol::stopMotionDetection, &Protocol::getStreamDes,
                    &Protocol::VconCreate, &Protocol::VconSend, &Protocol::VconDestroy, &Protocol::ProtoName,
                    &Protocol::ConnectStepStr, &Protocol::VoP2PCall, &Protocol::VoP2PHangup, &Protocol::VoP2PTalkSend,
                    &Protocol::PullAlarmMsg, &Protocol::SendData, &Protocol::FetchRecLists, &Protocol::Replay));
    // The hole-punching answer comes after the twelve fixed callbacks.
    EXPECT_EQ(OneTo(13),
              Slots(&ProtocolSink::OnIFrame, &ProtocolSink::OnClose, &ProtocolSink::OnStream,
                    &ProtocolSink::OnMotionDetectionSignal, &ProtocolSink::OnConnectRefuse, &ProtocolSink::OnVconRecv,
                    &ProtocolSink::OnStreamEx, &ProtocolSink::OnConnectReq, &ProtocolSink::OnStreamReqOpen,
                    &ProtocolSink::OnRecvAlarmMsgImg, &ProtocolSink::OnFetchRecLists, &ProtocolSink::OnReplayData,
                    &ProtocolSink::OnHoleAnswered));
}

}  // namespace
