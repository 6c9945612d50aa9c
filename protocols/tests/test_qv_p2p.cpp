// The qv_p2p_ interface over scripted protocols: initialisation, handles,
// connect results, login, channels, PTZ and alarm translation, frames and
// their audio head, a replay's first frame, virtual connections, closes and
// exit.

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ClientInfo.h"
#include "P2PSession.h"
#include "byte_io.h"
#include "event_recorder.h"
#include "host_log.h"
#include "qv_p2p.h"
#include "verify.h"
#include "verify_string.h"

namespace {

using namespace zentoa::fake;

// Each test starts with an empty HostLog and an initialised SDK using HostLog's callback table,
// and exits the SDK before the base teardown.
class P2P : public FakeFixture {
protected:
    void SetUp() override
    {
        FakeFixture::SetUp();
        HostLog::Get().Clear();
        ASSERT_EQ(0, qv_p2p_init(&HostLog::Table()));
    }
    void TearDown() override
    {
        qv_p2p_exit();
        FakeFixture::TearDown();
    }
    // A handle connected over stcp (and logged in when asked).
    P2PHandle Connected(bool login = true, const Script &stcp = Connects())
    {
        Bench::SetScript(STCP, stcp);
        P2PHandle h = qv_p2p_create_p2phandle();
        EXPECT_NE(nullptr, h);
        EXPECT_EQ(0, qv_p2p_connect3(h, nullptr, "127.0.0.1", 64444));
        if (login) {
            EXPECT_EQ(0, qv_p2p_login(h, "admin", "secret"));
        }
        return h;
    }
    // Counts the non-zero entries of safe_p2p_handles, the handles the SDK still lists.
    static int Listed()
    {
        int n = 0;
        for (uintptr_t e : safe_p2p_handles) n += e != 0;
        return n;
    }
    HostLog &log_ = HostLog::Get();
};

TEST_F(P2P, InitTwiceOrWithoutTableIsRefused)
{
    P2PSDKClientCallBack other;
    memset(&other, 0, sizeof other);
    // A second init while initialised answers -1 and keeps the first table.
    EXPECT_EQ(-1, qv_p2p_init(&other));
    EXPECT_EQ(HostLog::Table().OnConnect, gQvCallBack.OnConnect);  // unchanged
    qv_p2p_exit();
    // exit clears the callbacks, and a null table is refused.
    EXPECT_EQ(nullptr, gQvCallBack.OnConnect);
    EXPECT_EQ(-1, qv_p2p_init(nullptr));
    EXPECT_EQ(0, qv_p2p_init(&HostLog::Table()));
    EXPECT_STREQ("0.8.3", qv_p2p_GetVersion());
}

TEST_F(P2P, InitInstallsNoSignalHandler)
{
    struct sigaction now;
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &now));
    // After init, SIGPIPE still has the default action.
    EXPECT_EQ(SIG_DFL, now.sa_handler);
}

TEST_F(P2P, RelayServerDefaultsAtInitAndReachesNewHandles)
{
    qv_p2p_exit();
    // The relay server may be set before init, but init puts back its default port 18888 and
    // another address.
    EXPECT_EQ(0, qv_p2p_set_tcpt_server("10.1.1.1", 1));
    ASSERT_EQ(0, qv_p2p_init(&HostLog::Table()));
    // The init's default replaced the earlier setting.
    EXPECT_EQ(18888, tcpt_server_port);
    EXPECT_STRNE("10.1.1.1", tcpt_server_addr);
    EXPECT_EQ(-1, qv_p2p_set_tcpt_server(nullptr, 1));
    // A handle made after a setting uses it for the WebSocket route.
    ASSERT_EQ(0, qv_p2p_set_tcpt_server("10.9.9.9", 5555));
    P2PHandle h = qv_p2p_create_p2phandle();
    // With a device id and no address, only the WebSocket route is tried; it fails, connect3
    // answers -8 and OnDisconnect reports 3 once.
    EXPECT_EQ(-8, qv_p2p_connect3(h, "dev-1", nullptr, 0));  // nothing connects; no cloud server either
    EXPECT_EQ("10.9.9.9", Bench::Latest(WS)->lastConnectHost());
    EXPECT_EQ(5555, Bench::Latest(WS)->lastConnectPort());
    EXPECT_EQ(1, log_.Count("OnDisconnect", h));
    EXPECT_EQ(3, log_.Calls("OnDisconnect", h)[0].value);
}

TEST_F(P2P, Connect3WithoutIdAndAddressTouchesNothing)
{
    P2PHandle h = qv_p2p_create_p2phandle();
    // No id and no address, or a null handle, answers -1 before any of the five protocols connects
    // and without any callback.
    EXPECT_EQ(-1, qv_p2p_connect3(h, nullptr, nullptr, 64444));
    EXPECT_EQ(-1, qv_p2p_connect3(nullptr, "dev", nullptr, 0));
    for (int t = 0; t < 5; ++t) EXPECT_EQ(0, Bench::Latest(t)->connectCalls());
    EXPECT_EQ(0, log_.Count("OnDisconnect"));
    EXPECT_STREQ("BadProtoName", qv_p2p_GetConnectProto(h));
}

TEST_F(P2P, ConnectedHandleReportsItsProtocolAndConnectsAgainAtOnce)
{
    P2PHandle h = Connected();
    ASSERT_EQ(1, log_.Count("OnConnect", h));
    EXPECT_EQ("stcp", log_.Calls("OnConnect", h)[0].text);
    EXPECT_STREQ("stcp", qv_p2p_GetConnectProto(h));
    EXPECT_STREQ("hole step", qv_p2p_GetConnectStepStr(h, "hole"));
    EXPECT_EQ(nullptr, qv_p2p_GetConnectStepStr(h, nullptr));
    // Connected already: success again, and the login is gone.
    EXPECT_EQ(0, qv_p2p_connect3(h, nullptr, "127.0.0.1", 64444));
    EXPECT_EQ(2, log_.Count("OnConnect", h));
    EXPECT_EQ(1, Bench::Latest(STCP)->connectCalls());
    EXPECT_EQ(-1, qv_p2p_open_channel(h, 0, 0, 1));
}

// A hole-punching code reported during a failed race is the answer, negated.
struct HoleAnswer {
    int holeCode;
    int answer;
};

class Connect3Answers : public P2P, public ::testing::WithParamInterface<HoleAnswer> {};

TEST_P(Connect3Answers, FromTheHoleCode)
{
    Services::SetOvixAddr(0, "192.0.2.1", 60101);
    Bench::SetScript(HOLE, Fails(GetParam().holeCode));
    Bench::SetScript(WS, Held());
    P2PHandle h = qv_p2p_create_p2phandle();
    int answer = 1;
    // connect3 runs on its own thread because the WebSocket script holds the connect until
    // released.
    std::thread t([&] { answer = qv_p2p_connect3(h, "dev-2", nullptr, 0); });
    // The relay goes on only after hole punching answered.
    FakeProtocol *hole = Bench::Latest(HOLE), *ws = Bench::Latest(WS);
    ASSERT_TRUE(Bench::Await([&] { return hole->connectCalls() == 1 && ws->connectCalls() == 1; }, kHangMs));
    P2PSession *s = static_cast<P2PSession *>(h);
    // The WebSocket is released only after the hole result is stored, so the answer is taken from
    // it.
    ASSERT_TRUE(Bench::Await([&] { return s->holeResult.load() != 0 || GetParam().answer == -1; }, kHangMs));
    ws->Release(-1);
    t.join();
    EXPECT_EQ(GetParam().answer, answer);
}

// Hole codes -2, -3, -4 and -6 answer -10, -11, -9 and -12.
INSTANTIATE_TEST_SUITE_P(Table, Connect3Answers,
                         ::testing::Values(HoleAnswer{-2, -10}, HoleAnswer{-3, -11}, HoleAnswer{-4, -9},
                                           HoleAnswer{-6, -12}));

TEST_F(P2P, Connect3AnswersTheRaceNotALateHoleCode)
{
    Services::SetOvixAddr(0, "192.0.2.1", 60101);
    Bench::SetScript(STCP, Held());
    Bench::SetScript(HOLE, Held());
    P2PHandle h = qv_p2p_create_p2phandle();
    int answer = 1;
    std::thread t([&] { answer = qv_p2p_connect3(h, "dev-3", "127.0.0.1", 64444); });
    FakeProtocol *stcp = Bench::Latest(STCP), *hole = Bench::Latest(HOLE);
    ASSERT_TRUE(Bench::Await([&] { return stcp->connectCalls() == 1 && hole->connectCalls() == 1; }, kHangMs));
    // stcp wins; the hole's code 10 comes right after and overwrites the last status.
    stcp->Release(0);
    hole->Release(-2);
    t.join();
    EXPECT_EQ(0, answer);
    P2PSession *s = static_cast<P2PSession *>(h);
    ASSERT_TRUE(Bench::Await([&] { return s->holeResult.load() == 10; }, kHangMs));
}

TEST_F(P2P, LoginAnswersAreMapped)
{
    struct {
        int client, answer;
    } table[] = {{0, 0}, {1, 2}, {5, 1}, {3, 1}};
    for (auto &k : table) {
        log_.Clear();  // a new handle may reuse a closed one's address
        Script stcp = Connects();
        stcp.checkUserResult = k.client;
        Bench::SetScript(STCP, stcp);
        P2PHandle h = qv_p2p_create_p2phandle();
        ASSERT_EQ(0, qv_p2p_connect3(h, nullptr, "127.0.0.1", 64444));
        EXPECT_EQ(k.answer, qv_p2p_login(h, "admin", "pw"));
        ASSERT_EQ(1, log_.Count("OnLoginResult", h));
        EXPECT_EQ(k.answer, log_.Calls("OnLoginResult", h)[0].value);
        // Only a good login opens channels.
        EXPECT_EQ(k.answer == 0 ? 0 : -1, qv_p2p_open_channel(h, 0, 0, 1));
        qv_p2p_close(h);
    }
    EXPECT_EQ(-1, qv_p2p_login(nullptr, "a", "b"));
}

TEST_F(P2P, OpenChannelRules)
{
    P2PHandle fresh = qv_p2p_create_p2phandle();
    EXPECT_EQ(0, qv_p2p_open_channel(fresh, 0, 0, 1));  // not alive
    P2PHandle h = Connected();
    // The last argument takes only 0 or 1, and negative values in the two middle arguments are
    // refused.
    EXPECT_EQ(-1, qv_p2p_open_channel(h, 0, 0, 2));
    EXPECT_EQ(-1, qv_p2p_open_channel(h, -1, 0, 1));
    EXPECT_EQ(-1, qv_p2p_open_channel(h, 0, -1, 1));
    // Last argument 1 turns receiving on, 0 turns it off; both answer 0.
    EXPECT_EQ(0, qv_p2p_open_channel(h, 1, 0, 1));
    EXPECT_EQ(0, qv_p2p_open_channel(h, 1, 0, 0));
    qv_p2p_close(h);
    EXPECT_EQ(-1, qv_p2p_open_channel(h, 1, 0, 1));  // released: refused, never followed
}

TEST_F(P2P, KeyFrameThatCameWithTheOpenAnswerReachesTheHost)
{
    Script stcp = Connects();
    // The script sends a key frame together with the open answer; it must reach OnRecvFrame during
    // the open call.
    stcp.keyFrameWithAnswer = true;
    P2PHandle h = Connected(true, stcp);
    ASSERT_EQ(0, qv_p2p_open_channel(h, 0, 0, 1));
    ASSERT_EQ(1, log_.Count("OnRecvFrame", h));
    EXPECT_EQ(1, log_.Calls("OnRecvFrame", h)[0].value);
}

// Over the relay's WebSocket a replay's frames come on the client's own
// events, and the first of a start or a continue may come before the
// request's call returns.
TEST_F(P2P, ReplayFramesThatCameWithTheRequestsReachThePlayback)
{
    Services::SetOvixAddr(0, "192.0.2.1", 60101);
    // The hole fails with -2, so the connect goes over the WebSocket.
    Bench::SetScript(HOLE, Fails(-2));
    Script ws = Connects();
    ws.replayFrameWithAnswer = true;
    Bench::SetScript(WS, ws);
    P2PHandle h = qv_p2p_create_p2phandle();
    ASSERT_EQ(0, qv_p2p_connect3(h, "dev-4", nullptr, 0));
    ASSERT_STREQ("websocket", qv_p2p_GetConnectProto(h));
    ASSERT_EQ(0, qv_p2p_login(h, "admin", "secret"));
    struct Played {
        std::atomic<int> frames{0};
        std::atomic<uint64_t> ms{0};
        static void OnFrame(const void *, uint32_t, uint32_t, uint32_t, uint32_t, const char *, uint32_t, uint32_t,
                            uint32_t, int, uint64_t ms, uint32_t, void *user)
        {
            Played *p = static_cast<Played *>(user);
            p->ms.store(ms);
            p->frames.fetch_add(1);
        }
    } played;
    char ch[] = {0};
    // Start delivers its first frame before returning; the start value 1000 shows up as 1000000 in
    // the frame's ms argument.
    _tagPlaybackHandle *p = qv_p2p_rec_PlaybackStart(h, ch, 1, 1000, 2000, 0, Played::OnFrame, &played);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, played.frames.load());
    EXPECT_EQ(1000000u, played.ms.load());
    EXPECT_EQ(0, qv_p2p_rec_PlaybackPause(p));
    // Continue also brings one frame before returning, making two.
    EXPECT_EQ(0, qv_p2p_rec_PlaybackContinue(p));
    EXPECT_EQ(2, played.frames.load());
    EXPECT_EQ(0, qv_p2p_rec_PlaybackStop(p));
}

TEST_F(P2P, PtzActionsAndAlarmKindsAreTranslated)
{
    P2PHandle h = Connected();
    FakeProtocol *stcp = Bench::Latest(STCP);
    struct {
        int action, command;
    } ptz[] = {{0, 0}, {8, 4}, {11, 7}, {13, 5}, {14, 6}, {26, 11}, {27, 12}, {5, 13}, {-3, 13}};
    for (auto &k : ptz) {
        ASSERT_EQ(0, qv_p2p_ptz_ctrl(h, 1, k.action, 1, 0, 0));
        EXPECT_EQ(k.command, stcp->lastPtz()) << "action " << k.action;
    }
    EXPECT_EQ(9, log_.Count("OnPtzResult", h));
    struct {
        int kind;
        const char *text;
    } alarm[] = {{0, "text"}, {1, "audio"}, {4, "large_img"}, {5, "video"}, {7, "alarm"}, {-1, "alarm"}};
    for (auto &k : alarm) {
        ASSERT_EQ(0, qv_p2p_pull_alarmmsg(h, k.kind, 1, 42));
        EXPECT_EQ(k.text, stcp->lastPullKind()) << "kind " << k.kind;
    }
    // The channel count comes from the connected session.
    EXPECT_EQ(4, qv_p2p_getChannelCount(h));
}

TEST_F(P2P, AudioReachesTheHostBehindItsHead)
{
    P2PHandle h = Connected();
    ASSERT_EQ(0, qv_p2p_open_channel(h, 0, 0, 1));
    FakeProtocol *stcp = Bench::Latest(STCP);
    // 640 bytes of audio reach the host with a 36-byte head, 676 in all.
    stcp->PushAudio(640, "G711AB");
    ASSERT_EQ(1, log_.Count("OnRecvFrame", h));
    HostCall f = log_.Calls("OnRecvFrame", h)[0];
    ASSERT_EQ(676u, f.length);
    const unsigned char *p = f.data.data();
    // Head layout: le32 2, le32 payload length, le64 timestamp times 1000 at offset 8, le32
    // timestamp divided by 1000 at 16, an 8-byte zero-padded codec name at 20, le32 sample rate at
    // 28, le32 bits per sample at 32.
    EXPECT_EQ(2u, cms::load_le32(p));
    EXPECT_EQ(640u, cms::load_le32(p + 4));
    HostCall ex = log_.Calls("OnRecvFrameEx", h)[0];
    EXPECT_EQ(ex.timestamp * 1000, cms::load_le64(p + 8));
    EXPECT_EQ(ex.timestamp / 1000, cms::load_le32(p + 16));
    EXPECT_EQ(0, memcmp(p + 20, "G711\0\0\0\0", 8));
    EXPECT_EQ(8000u, cms::load_le32(p + 28));
    EXPECT_EQ(16u, cms::load_le32(p + 32));
    // The payload follows the head unchanged, in the pattern the fake writes.
    for (unsigned i = 0; i < 640; ++i) ASSERT_EQ(static_cast<unsigned char>(i * 131 + 7), p[36 + i]) << i;
    // OnRecvFrameEx gets the same bytes as OnRecvFrame.
    EXPECT_EQ(f.data, ex.data);
    EXPECT_EQ(8000u, ex.sampleRate);
    // Video passes as it came; with receiving off nothing reaches the host.
    stcp->PushVideo(1000, 5);
    ASSERT_EQ(2, log_.Count("OnRecvFrame", h));
    EXPECT_EQ(1000u, log_.Calls("OnRecvFrame", h)[1].length);
    EXPECT_EQ(5, log_.Calls("OnRecvFrame", h)[1].value);
    // Turning receiving off stops both callbacks for video and audio.
    ASSERT_EQ(0, qv_p2p_open_channel(h, 0, 0, 0));
    stcp->PushVideo(1000);
    stcp->PushAudio(640);
    EXPECT_EQ(2, log_.Count("OnRecvFrame", h));
    EXPECT_EQ(2, log_.Count("OnRecvFrameEx", h));
    // Sending data turns receiving on again.
    char data[3] = {1, 2, 3};
    // Sending data turns receiving back on.
    EXPECT_EQ(0, qv_p2p_send_data(reinterpret_cast<unsigned long>(h), data, 3));
    stcp->PushVideo(10);
    EXPECT_EQ(3, log_.Count("OnRecvFrame", h));
}

TEST_F(P2P, VirtualConnections)
{
    P2PHandle h = Connected();
    FakeProtocol *stcp = Bench::Latest(STCP);
    _tagVconHandle *v = qv_p2p_vcon_create(h, "app");
    ASSERT_NE(nullptr, v);
    // Sent bytes go through the session's stcp client; a negative length is refused.
    EXPECT_EQ(0, qv_p2p_vcon_send(v, 5, "hello"));
    EXPECT_EQ(5ul, stcp->sentBytes());
    EXPECT_EQ(-1, qv_p2p_vcon_send(v, -1, "x"));
    // Data of the vcon goes to OnVconRecv.
    stcp->PushVcon(v->id, "abc", 3);
    ASSERT_EQ(1, log_.Count("OnVconRecv", h));
    // 32 vcon handles per session.
    int made = 1;
    // One made above plus 31 more: 32 per session, and every create after that answers nullptr.
    for (int i = 0; i < 40 && qv_p2p_vcon_create(h, "app") != nullptr; ++i) ++made;
    EXPECT_EQ(32, made);
    EXPECT_EQ(0, qv_p2p_vcon_destroy(v));
    // A destroyed vcon is refused by destroy and send without being dereferenced.
    EXPECT_EQ(-1, qv_p2p_vcon_destroy(v));  // gone: refused, never followed
    EXPECT_EQ(-1, qv_p2p_vcon_send(v, 1, "x"));
}

TEST_F(P2P, VconDataGoesToOnVconRecv2WithoutOnVconRecv)
{
    qv_p2p_exit();
    P2PSDKClientCallBack t = HostLog::Table();
    // Without OnVconRecv in the table, vcon data goes to OnVconRecv2 with the vcon handle.
    t.OnVconRecv = nullptr;
    ASSERT_EQ(0, qv_p2p_init(&t));
    P2PHandle h = Connected();
    _tagVconHandle *v = qv_p2p_vcon_create(h, "app");
    ASSERT_NE(nullptr, v);
    Bench::Latest(STCP)->PushVcon(v->id, "abcd", 4);
    // Data for an id with no vcon handle reaches neither callback.
    Bench::Latest(STCP)->PushVcon(v->id + 100, "abcd", 4);  // no vcon handle: dropped
    ASSERT_EQ(1, log_.Count("OnVconRecv2"));
    EXPECT_EQ(v, log_.Calls("OnVconRecv2")[0].handle);
}

TEST_F(P2P, CloseTwiceAndClosedHandlesAreRefused)
{
    P2PHandle h = Connected();
    // Close reports OnDisconnect with 4 and removes the handle from the list.
    qv_p2p_close(h);
    ASSERT_EQ(1, log_.Count("OnDisconnect", h));
    EXPECT_EQ(4, log_.Calls("OnDisconnect", h)[0].value);
    EXPECT_EQ(0, Listed());
    // A second close makes no callback, and every call on the closed handle is refused.
    qv_p2p_close(h);
    EXPECT_EQ(1, log_.Count("OnDisconnect", h));
    EXPECT_EQ(-1, qv_p2p_login(h, "a", "b"));
    EXPECT_EQ(-1, qv_p2p_connect3(h, nullptr, "127.0.0.1", 64444));
    EXPECT_EQ(nullptr, qv_p2p_GetConnectProto(h));
    EXPECT_EQ(-1, qv_p2p_ptz_ctrl(h, 0, 0, 1, 0, 0));
    // A handle never connected closes at once.
    P2PHandle fresh = qv_p2p_create_p2phandle();
    // A handle never connected also reports 4 on close.
    qv_p2p_close(fresh);
    EXPECT_EQ(4, log_.Calls("OnDisconnect", fresh)[0].value);
}

TEST_F(P2P, PeerClosedHandleIsReportedOnceAndReleasedByClose)
{
    P2PHandle h = Connected();
    ASSERT_EQ(0, qv_p2p_open_channel(h, 0, 0, 1));
    // A peer close reports 5 once and removes the handle from the list, but the handle stays valid
    // until qv_p2p_close.
    Bench::Latest(STCP)->PeerClose();
    ASSERT_TRUE(log_.Wait("OnDisconnect", h, 1, kHangMs));
    EXPECT_EQ(5, log_.Calls("OnDisconnect", h)[0].value);
    EXPECT_EQ(0, Listed());
    EXPECT_EQ(-1, qv_p2p_open_channel(h, 0, 0, 1));
    // The close releases it (a leak otherwise) without a second callback.
    qv_p2p_close(h);
    EXPECT_EQ(1, log_.Count("OnDisconnect", h));
    EXPECT_EQ(-1, qv_p2p_login(h, "a", "b"));
}

TEST_F(P2P, PeerClosedHandleConnectsAgain)
{
    P2PHandle h = Connected();
    Bench::Latest(STCP)->PeerClose();
    ASSERT_TRUE(log_.Wait("OnDisconnect", h, 1, kHangMs));
    // A peer-closed handle may connect again; it is listed again, logs in and opens channels, and
    // a close then reports 4.
    ASSERT_EQ(0, qv_p2p_connect3(h, nullptr, "127.0.0.1", 64444));
    EXPECT_EQ(1, Listed());
    EXPECT_EQ(0, qv_p2p_login(h, "a", "b"));
    EXPECT_EQ(0, qv_p2p_open_channel(h, 0, 0, 1));
    qv_p2p_close(h);
    EXPECT_EQ(4, log_.Calls("OnDisconnect", h).back().value);
}

TEST_F(P2P, CloseEndsWhenTheClientCannotStartItsClose)
{
    P2PHandle h = Connected();
    // The client's disconnect thread fails to start once; close must still finish with one
    // OnDisconnect, delist the handle and close stcp once.
    Services::FailThreadStarts("disconnect", 1);
    qv_p2p_close(h);
    EXPECT_EQ(1, log_.Count("OnDisconnect", h));
    EXPECT_EQ(0, Listed());
    EXPECT_EQ(1, Bench::Closes(STCP));  // closed when the client went
}

TEST_F(P2P, ExitClosesEveryHandle)
{
    // One logged in, one only connected, one never connected: exit closes all three with 4.
    P2PHandle a = Connected(), b = Connected(false), c = qv_p2p_create_p2phandle();
    EXPECT_EQ(3, Listed());
    EXPECT_EQ(0, qv_p2p_exit());
    for (P2PHandle h : {a, b, c}) {
        ASSERT_EQ(1, log_.Count("OnDisconnect", h));
        EXPECT_EQ(4, log_.Calls("OnDisconnect", h)[0].value);
    }
    EXPECT_EQ(0, Listed());
    EXPECT_EQ(nullptr, gQvCallBack.OnDisconnect);
    EXPECT_EQ(-1, qv_p2p_login(a, "a", "b"));
    // Init again so TearDown's exit has an initialised SDK to end.
    ASSERT_EQ(0, qv_p2p_init(&HostLog::Table()));
}

TEST_F(P2P, Connect2WithABadShareStringAnswers2)
{
    P2PHandle h = qv_p2p_create_p2phandle();
    // A share string that is not base64 answers 2 without any connect; a null id or a null string
    // answers -1.
    EXPECT_EQ(2, qv_p2p_connect2(h, "dev", nullptr, 0, "not base64 !"));
    EXPECT_EQ(-1, qv_p2p_connect2(h, nullptr, nullptr, 0, "x"));
    EXPECT_EQ(-1, qv_p2p_connect2(h, "dev", nullptr, 0, nullptr));
    for (int t = 0; t < 5; ++t) EXPECT_EQ(0, Bench::Latest(t)->connectCalls());
}

// A share string's account logs in after the connect; a failed login is
// tried once more. The user and password fill their 63 characters.
TEST_F(P2P, Connect2LogsInWithTheSharedAccount)
{
    const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    // The verify string is made with this key through the environment variable named by
    // ZENTOA_VERIFY_KEY_ENV, which is removed at the end.
    setenv(ZENTOA_VERIFY_KEY_ENV, key.c_str(), 1);
    const std::string user(63, 'u'), password = "p w" + std::string(60, 'w');  // ' ' URL-coded below
    // The share string holds "id&user&password&" with the password's space URL-coded as %20; the
    // login sent is "user:password" with the space restored.
    const std::string verify = zt::MakeVerify("dev&" + user + "&p%20w" + std::string(60, 'w') + "&", key);
    const std::string login = user + ":" + password;
    struct {
        int first, second;  // the client's CheckUser answers
        int result;
        size_t logins;
    } table[] = {{0, 0, 0, 1}, {5, 0, 0, 2}, {5, 5, 1, 2}, {1, 0, 2, 1}};
    for (auto &k : table) {
        Script stcp = Connects();
        stcp.checkUserAnswers[0] = k.first;
        stcp.checkUserAnswers[1] = k.second;
        stcp.checkUserAnswerCount = 2;
        Bench::SetScript(STCP, stcp);
        P2PHandle h = qv_p2p_create_p2phandle();
        EXPECT_EQ(k.result, qv_p2p_connect2(h, "dev", "127.0.0.1", 64444, verify.c_str()));
        EXPECT_EQ(std::vector<std::string>(k.logins, login), Bench::Latest(STCP)->logins());
        EXPECT_EQ(k.result == 0 ? 0 : -1, qv_p2p_open_channel(h, 0, 0, 1));
        qv_p2p_close(h);
    }
    // A user of 64 characters does not fit: refused before any connect.
    Bench::SetScript(STCP, Fails());
    P2PHandle h = qv_p2p_create_p2phandle();
    // A 64-character user answers 2 before any connect.
    EXPECT_EQ(2, qv_p2p_connect2(h, "dev", "127.0.0.1", 64444,
                                 zt::MakeVerify("d&" + std::string(64, 'u') + "&p&", key).c_str()));
    EXPECT_EQ(0, Bench::Latest(STCP)->connectCalls());
    // A connect that fails answers -2 and logs in nobody.
    EXPECT_EQ(-2, qv_p2p_connect2(h, "dev", "127.0.0.1", 64444, verify.c_str()));
    EXPECT_TRUE(Bench::Latest(STCP)->logins().empty());
    unsetenv(ZENTOA_VERIFY_KEY_ENV);
}

TEST_F(P2P, OneShotConnect)
{
    Services::SetLocalTcpAddr(0, "127.0.0.1", 7000);
    Bench::SetScript(STCP, Connects());
    // The one-shot connect uses the local TCP address set above and reports OnConnect with this
    // fixed text.
    P2PHandle h = qv_p2p_connect("dev-9", 0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("(what method?NOT IMP)success", log_.Calls("OnConnect", h)[0].text);
    EXPECT_EQ(1, Listed());
    EXPECT_EQ(0, qv_p2p_login(h, "a", "b"));
    // A failed one leaves nothing behind.
    Bench::SetScript(STCP, Fails());
    Services::SetTcptProxy("127.0.0.1", 81);
    // A failed one-shot connect answers nullptr, reports OnDisconnect once and leaves only the
    // first handle listed; a null id answers nullptr.
    EXPECT_EQ(nullptr, qv_p2p_connect("dev-10", 0));
    EXPECT_EQ(1, log_.Count("OnDisconnect"));
    EXPECT_EQ(1, Listed());
    EXPECT_EQ(nullptr, qv_p2p_connect(nullptr, 0));
}

TEST_F(P2P, FullTableRefusesANewHandle)
{
    std::vector<P2PHandle> made;
    // The table holds 256 handles; the 257th create answers nullptr until a close frees a slot.
    for (int i = 0; i < 256; ++i) made.push_back(qv_p2p_create_p2phandle());
    for (P2PHandle h : made) ASSERT_NE(nullptr, h);
    EXPECT_EQ(nullptr, qv_p2p_create_p2phandle());
    qv_p2p_close(made[0]);
    EXPECT_NE(nullptr, qv_p2p_create_p2phandle());
}

TEST_F(P2P, ClientInfoSetters)
{
    EXPECT_EQ(0, qv_p2p_set_clientinfo_type("CMS"));
    EXPECT_EQ(0, qv_p2p_set_clientinfo_bundleid("org.example"));
    EXPECT_EQ(-1, qv_p2p_set_clientinfo_isp(nullptr));
    EXPECT_EQ(0, qv_p2p_set_clienttype(2));
    // GetClientInfo(1) gives the type, 4 the bundle id and 6 the SDK version.
    EXPECT_STREQ("CMS", ClientInfo::GetClientInfo(1));
    EXPECT_STREQ("org.example", ClientInfo::GetClientInfo(4));
    EXPECT_STREQ("0.8.3", ClientInfo::GetClientInfo(6));
}

}  // namespace
