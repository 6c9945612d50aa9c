// A device gives back the records it made ready for announced clients (a
// relay knock, a long punch-to) that never came: they are still held 50 s
// later, free after 60 s, and a new client then connects; a client announced
// while none is free takes the one held longest; a client that does connect
// within the minute keeps its session. The library's task manager
// runs on a clock the test moves (the link wraps the platform clock), so a
// minute passes in a moment; the messages come through the UDP receive
// callback as the connection manager would hand them over.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "byte_io.h"
#include "pelk_taskmng_internal.h"
#include "raw_peer.h"
#include "wait.h"
#include "wire_bytes.h"
#include "zentoa_p2p.h"
#include "zolt_connect_codec.h"
#include "zolt_handler.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zolt_session_recycle.h"
#include "zolt_sessions.h"
#include "zolt_try_port.h"
#include "zt2_test_hooks.h"

// The platform clock as the library sees it: real until a test freezes it,
// then moved by the test alone.
namespace {
std::atomic<bool> gFrozen{false};
std::atomic<uint32_t> gNowMs{0};
}  // namespace
extern "C" uint32_t __real__Z19pelk_platform_NowMsv(void);
extern "C" uint32_t __wrap__Z19pelk_platform_NowMsv(void)
{
    return gFrozen.load() ? gNowMs.load() : __real__Z19pelk_platform_NowMsv();
}

namespace {

using zt2test::kUid;
using zt2test::RawPeer;
using zt2test::RxMessage;

std::vector<uint8_t> message(uint16_t type, uint8_t route, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> m(16 + payload.size());
    zolt_BeginMessageV2(m.data(), m.size(), type, route, payload.size());
    memcpy(m.data() + 16, payload.data(), payload.size());
    return m;
}

std::vector<uint8_t> uidPayload(size_t len)
{
    std::vector<uint8_t> p(len, 0);
    memcpy(p.data(), kUid, 20);
    return p;
}

// The relay server announces client `w0` (long form) or any client (short).
std::vector<uint8_t> relayKnock(bool long_form, uint32_t w0)
{
    std::vector<uint8_t> p = uidPayload(long_form ? 28 : 20);
    if (long_form) {
        cms::store_le32(p.data() + 20, w0);
        cms::store_le32(p.data() + 24, 0x55667788);
    }
    return message(MSG_RLY_KNOCK, 0x41, p);
}

// The relay session is made: the long form names the client's ID.
std::vector<uint8_t> sessionInfo(bool long_form, uint32_t w0)
{
    std::vector<uint8_t> p = uidPayload(long_form ? 96 : 44);
    cms::store_le16(p.data() + 20, (uint16_t)w0);
    if (long_form) {
        cms::store_le32(p.data() + 56, w0);
        cms::store_le32(p.data() + 60, 0x55667788);
        cms::store_le32(p.data() + 64, 0x03010200);
        p[72] = 12;
    }
    return message(MSG_RLY_SESSION_INFO, 0x43, p);
}

class Recycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        zolt2_Lib().gbFlagOnDebug = 1;  // no alive time-out while the clock jumps
        ASSERT_NE(0, zt2_test_LocalPort());
        peer_.target(zt2_test_LocalPort());
        zt2_test_AddMaster("127.0.0.1", peer_.port());
        zt2_test_SetOwnUid(kUid);
        // The peer is the device's login server too: its punch messages count.
        zt2_test_ListServer(kUid, "127.0.0.1", peer_.port());
        gNowMs = __real__Z19pelk_platform_NowMsv();
        gFrozen = true;
        start_ = gNowMs.load();
    }
    void TearDown() override
    {
        ZOLT_DeInitialize();
        gFrozen = false;
    }

    void feed(std::vector<uint8_t> m)
    {
        m[3] |= ZOLT_HF_SENT;
        std::vector<uint8_t> wire(m.size());
        zolt_ScrambleForSend(m.data(), wire.data(), m.size());
        P2PConnectionRecvCallback(zolt2_Lib().gP2PConn, "::ffff:127.0.0.1", htons(peer_.port()), wire.data(),
                                  (int)m.size(), nullptr);
    }
    // Moves the clock to `ms` after the start and lets the task manager
    // make a whole pass at that time (a task made since runs first then).
    void at(uint32_t ms)
    {
        gNowMs = start_ + ms;
        const uint32_t passes = pelk_TaskMng_Passes();
        pelk_SockTaskMng_Wake();
        ASSERT_TRUE(cms::test::WaitFor(
            [&] {
                pelk_SockTaskMng_Wake();
                return pelk_TaskMng_Passes() - passes >= 2;
            },
            20000, 2));
    }
    // The relay knock answers that came, each with result 0.
    int answers()
    {
        int n = 0;
        RxMessage m;
        while (peer_.Receive(&m, 0)) {
            if (m.h.type != MSG_RLY_KNOCK) continue;
            EXPECT_EQ(0, (int32_t)cms::load_le32(m.payload() + 20));
            ++n;
        }
        return n;
    }
    static int preSessionsHeld()
    {
        ZoltSessionGuard g;
        int n = 0;
        for (int i = 0; i < ZOLT_PRE_SESSIONS; ++i) n += zolt2_Lib().gPreSessionInfo[i].state != ZOLT_STATE_FREE;
        return n;
    }
    static int state(int sid)
    {
        ZoltSessionGuard g;
        return zolt_Record(sid) ? zolt_Record(sid)->h.state : -1;
    }

    RawPeer peer_;
    uint32_t start_ = 0;
};

// A long punch-to from a server for client `w0` behind NAT type `nat`.
std::vector<uint8_t> punchTo(uint32_t w0, uint16_t port, uint32_t nat = 0)
{
    zolt2::PunchToLong p;
    memcpy(p.uid, kUid, 20);
    p.wan_ip = htonl(INADDR_LOOPBACK);
    p.wan_port = htons(port);
    p.w0 = w0;
    p.w1 = 0x55667788;
    p.nat = nat;
    p.decision_nat = nat;
    std::vector<uint8_t> m(ZOLT_MESSAGE_MAX);
    m.resize((size_t)zolt2::EncodePunchToLong(m.data(), m.size(), 2, p));
    return m;
}

TEST_F(Recycle, AbandonedKnocksGiveTheirRecordsBackAfterAMinute)
{
    enum Path { kLongRelayKnock, kLongPunchTo };
    for (Path path : {kLongRelayKnock, kLongPunchTo}) {
        SCOPED_TRACE(path == kLongRelayKnock ? "long relay knock" : "long punch-to");
        const uint32_t base = path == kLongRelayKnock ? 0x1000 : 0x2000;
        const uint32_t t0 = gNowMs.load() - start_;
        // Twelve clients announced, none of them comes: ten pre-sessions,
        // the last two take those of the first two. The first one's punch
        // has the device guess its ports; that goes with its record.
        zolt2_Lib().nat.type = 2;
        for (uint32_t i = 1; i <= 12; ++i) {
            if (path == kLongRelayKnock) {
                feed(relayKnock(true, base + i));
                continue;
            }
            feed(punchTo(base + i, peer_.port(), i == 1 ? 3 : 0));
            EXPECT_EQ(i <= 10 ? 1 : 0, zolt2_TryPortNodeCount()) << "client " << i;
        }
        if (path == kLongRelayKnock) {
            EXPECT_EQ(12, answers());
        }
        peer_.Drain();
        at(t0);  // the records' tasks start
        EXPECT_EQ(10, preSessionsHeld());
        for (uint32_t i : {1u, 2u, 3u, 12u}) {
            ZoltRandomID id = zolt_TwoWordId(base + i, 0x55667788);
            EXPECT_EQ(i > 2, __Search_PreSessionByClientRandomID(&id) >= 0) << "client " << i;
        }
        at(t0 + 50000);
        EXPECT_EQ(10, preSessionsHeld());
        at(t0 + 60000);
        EXPECT_EQ(0, preSessionsHeld());
        // The next client is taken and connects through the relay.
        const uint32_t next = base + 13;
        feed(relayKnock(true, next));
        EXPECT_EQ(1, answers());
        feed(sessionInfo(true, next));
        ZoltRandomID id = zolt_TwoWordId(next, 0x55667788);
        const int sid = __Search_SessionByClientRandomID(&id, 1);
        ASSERT_GE(sid, 0);
        EXPECT_EQ(0, ZOLT_Check_Session_Status(sid));
        ZOLT_Session_Close(sid);
        peer_.Drain();
    }
}

// The short relay knock takes a session record itself.
TEST_F(Recycle, AbandonedShortRelayKnockGivesItsSessionBack)
{
    feed(relayKnock(false, 0));
    EXPECT_EQ(1, answers());
    const int sid = __Search_OnConnectSessionByUID(kUid);
    ASSERT_GE(sid, 0);
    at(0);
    at(50000);
    EXPECT_EQ(ZOLT_STATE_CONNECTING, state(sid));
    at(60000);
    EXPECT_EQ(ZOLT_STATE_FREE, state(sid));
    EXPECT_EQ(-1, __Search_OnConnectSessionByUID(kUid));
    feed(relayKnock(false, 0));
    EXPECT_EQ(1, answers());
    feed(sessionInfo(false, 0x0777));
    EXPECT_GE(__Search_SessionByUID(kUid), 0);
}

TEST_F(Recycle, ClientsThatConnectWithinTheMinuteKeepTheirSessions)
{
    // One client of each record kind, and one that never comes beside them.
    feed(relayKnock(false, 0));
    feed(relayKnock(true, 0x3001));
    feed(relayKnock(true, 0x3002));
    EXPECT_EQ(3, answers());
    const int short_sid = __Search_OnConnectSessionByUID(kUid);
    ASSERT_GE(short_sid, 0);
    at(0);
    at(50000);
    feed(sessionInfo(false, 0x0777));
    feed(sessionInfo(true, 0x3001));
    EXPECT_EQ(ZOLT_STATE_CONNECTED, state(short_sid));
    ZoltRandomID id = zolt_TwoWordId(0x3001, 0x55667788);
    const int long_sid = __Search_SessionByClientRandomID(&id, 1);
    ASSERT_GE(long_sid, 0);
    EXPECT_EQ(1, preSessionsHeld());
    at(60000);
    EXPECT_EQ(0, preSessionsHeld());
    at(130000);
    EXPECT_EQ(0, ZOLT_Check_Session_Status(short_sid));
    EXPECT_EQ(0, ZOLT_Check_Session_Status(long_sid));
    ZoltSessionGuard g;
    EXPECT_EQ(1, zolt_Record(short_sid)->h.role);
    EXPECT_EQ(1, zolt_Record(long_sid)->h.role);
}

}  // namespace
