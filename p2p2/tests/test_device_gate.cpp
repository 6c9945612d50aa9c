// A device and strangers: what reaches a logged-in device from an address
// that is none of its servers, fed through the library's receive path in a
// network namespace of the test's own, where a packet socket on loopback
// counts every datagram the library sends anywhere.
//
//   127.0.0.1   the device's login server
//   127.0.0.2   the stranger
//   127.0.0.3   the addresses a stranger's punch names (victims)
//   127.0.0.4   a real client
//   127.0.0.10+ announced clients that never come, one address each
//   127.0.0.30+ clients on the device's network that ask to connect there

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "byte_io.h"
#include "loopback_tap.h"
#include "pelk_drop_log.h"
#include "raw_udp.h"
#include "raw_peer.h"
#include "tconn_manager.h"
#include "wire_bytes.h"
#include "zentoa_p2p.h"
#include "zentoa_p2p_device.h"
#include "zolt_connect_codec.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zolt_sessions.h"
#include "zt2_test_hooks.h"

namespace {

using zt2test::kUid;
using zt2test::RawPeer;
using zt2test::RxMessage;

const char kServer[] = "127.0.0.1";
const char kStranger[] = "127.0.0.2";
const char kVictim[] = "127.0.0.3";
const char kClient[] = "127.0.0.4";

uint32_t ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class DeviceGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        // This thread, and the library's sockets and threads, live there.
        std::string why;
        ASSERT_TRUE(net_.Enter(&why)) << why;
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        started_ = true;
        ASSERT_NE(0, zt2_test_LocalPort());
        zt2_test_SetOwnUid(kUid);
        server_ = std::make_unique<RawPeer>(kServer);
        zt2_test_ListServer(kUid, kServer, server_->port());
        ASSERT_TRUE(net_.Watch());
    }
    void TearDown() override
    {
        net_.Unwatch();
        if (started_) ZOLT_DeInitialize();
    }

    // A message as `host`:`port` sent it, through the UDP receive callback.
    void feed(std::vector<uint8_t> msg, const char *host, uint16_t port)
    {
        msg[3] |= ZOLT_HF_SENT;
        std::vector<uint8_t> wire(msg.size() + 1);
        zolt_ScrambleForSend(msg.data(), wire.data(), msg.size());
        const std::string from = std::string("::ffff:") + host;
        P2PConnectionRecvCallback(zolt2_Lib().gP2PConn, from.c_str(), htons(port), wire.data(), (int)msg.size(),
                                  nullptr);
        fed_bytes_ += msg.size();
    }

    // Records that hold a session or a pre-session.
    int recordsInUse()
    {
        ZoltSessionGuard g;
        int n = 0;
        for (int sid = 0; sid < zolt2_Lib().gSessionCount; ++sid)
            n += zolt2_Lib().gSessionInfo[sid].h.state != ZOLT_STATE_FREE;
        for (int k = 0; k < ZOLT_PRE_SESSIONS; ++k) n += zolt2_Lib().gPreSessionInfo[k].state != ZOLT_STATE_FREE;
        return n;
    }

    cms::test::OwnLoopbackNet net_;
    std::unique_ptr<RawPeer> server_;
    bool started_ = false;
    size_t fed_bytes_ = 0;

    // The announced client `id` at kClient knocks and answers the device's
    // knock: the session ZOLT_Listen gives (its own), or -1.
    int knockIn(RawPeer &client, uint32_t id);
};

// The long punch-to: `n` further WAN addresses (mode 3 when any) and four
// LAN addresses, all at `host`, ports from `port` up.
std::vector<uint8_t> punch(uint32_t w0, int further, const char *host, uint16_t port, uint32_t nat = 2)
{
    zolt2::PunchToLong m;
    memcpy(m.uid, kUid, 20);
    m.wan_ip = ip(host);
    m.wan_port = htons(port++);
    for (int k = 0; k < 4; ++k) {
        m.lan_ip[k] = ip(host);
        m.lan_port[k] = htons(port++);
    }
    for (int k = 0; k < further; ++k) {
        m.more_ip[k] = ip(host);
        m.more_port[k] = htons(port++);
    }
    m.w0 = w0;
    m.w1 = 0x55667788;
    m.nat = nat;
    m.decision_nat = nat;
    std::vector<uint8_t> out(512);
    const int n = zolt2::EncodePunchToLong(out.data(), out.size(), further ? 3 : 2, m);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

std::vector<uint8_t> shortPunch(const char *host, uint16_t port)
{
    zolt2::PunchTo m;
    memcpy(m.uid, kUid, 20);
    m.ip_n = ip(host);
    m.port_n = htons(port);
    std::vector<uint8_t> out(128);
    out.resize((size_t)zolt2::EncodePunchTo(out.data(), out.size(), m));
    return out;
}

std::vector<uint8_t> knock(uint16_t type, bool long_form, uint32_t w0)
{
    zolt2::Knock k;
    memcpy(k.uid, kUid, 20);
    k.w0 = w0;
    k.w1 = 0x55667788;
    k.long_form = long_form;
    std::vector<uint8_t> out(64);
    out.resize((size_t)zolt2::EncodeKnock(out.data(), out.size(), type, k, 0, false, 0));
    return out;
}

int DeviceGate::knockIn(RawPeer &client, uint32_t id)
{
    feed(knock(MSG_P2P_KNOCK, true, id), kClient, client.port());
    RxMessage m;
    if (!client.ReceiveType(&m, {MSG_P2P_KNOCK_R}, 20000)) {
        ADD_FAILURE() << "no answer to the client's knock";
        return -1;
    }
    feed(knock(MSG_P2P_KNOCK_R, true, id), kClient, client.port());
    const int sid = ZOLT_Listen(20000);
    if (sid < 0) return sid;
    ZoltSessionGuard g;
    EXPECT_EQ(id, zolt2_Lib().gSessionInfo[sid].h.random_id.value);
    return sid;
}

// A relay server announces a client (the long form names its ID).
std::vector<uint8_t> relayKnock(bool long_form, uint32_t w0)
{
    std::vector<uint8_t> p(long_form ? 28 : 20);
    memcpy(p.data(), kUid, 20);
    if (long_form) {
        cms::store_le32(p.data() + 20, w0);
        cms::store_le32(p.data() + 24, 0x55667788);
    }
    std::vector<uint8_t> out(16 + p.size());
    memcpy(zolt_BeginMessageV2(out.data(), out.size(), MSG_RLY_KNOCK, 0x41, p.size()), p.data(), p.size());
    return out;
}

// The relay session for client `w0` is made; the relay server saw the
// client at `host`:`port`. The short form names the UID alone.
std::vector<uint8_t> sessionInfo(uint32_t w0, const char *host, uint16_t port, bool long_form = true)
{
    std::vector<uint8_t> p(long_form ? 96 : 44, 0);
    memcpy(p.data(), kUid, 20);
    cms::store_le16(p.data() + 20, 0x0777);
    p[24] = 0;  // an IPv4 record: port and address
    const uint16_t port_n = htons(port);
    const uint32_t ip_n = ip(host);
    memcpy(p.data() + 26, &port_n, 2);
    memcpy(p.data() + 28, &ip_n, 4);
    if (long_form) {
        cms::store_le32(p.data() + 56, w0);
        cms::store_le32(p.data() + 60, 0x55667788);
        p[72] = 12;
    }
    std::vector<uint8_t> out(16 + p.size());
    memcpy(zolt_BeginMessageV2(out.data(), out.size(), MSG_RLY_SESSION_INFO, 0x43, p.size()), p.data(), p.size());
    out[2] = 12;
    return out;
}

// A relay server's knock makes the device make a record ready and answer:
// a stranger's (either form) gets nothing back and takes no record; one of
// the device's server, from another port than its listed one, is answered.
TEST_F(DeviceGate, AStrangersRelayKnockGetsNothingAServersIsAnswered)
{
    const uint64_t refused = zolt2_Lib().gRxCounters.unarranged.load();
    for (int i = 0; i < 10; ++i) {
        feed(relayKnock(false, 0), kStranger, 10240);
        feed(relayKnock(true, 0x1000 + i), kStranger, 10240);
    }
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0u, net_.tap().seen().size()) << net_.tap().CountTo(kStranger) << " to the stranger";
    EXPECT_EQ(0, recordsInUse());
    EXPECT_EQ(refused + 20, zolt2_Lib().gRxCounters.unarranged.load());

    RawPeer relay(kServer);
    feed(relayKnock(true, 0x2000), kServer, relay.port());
    RxMessage m;
    ASSERT_TRUE(relay.ReceiveType(&m, {MSG_RLY_KNOCK}, 20000));
    EXPECT_EQ(0, (int32_t)cms::load_le32(m.payload() + 20));
    EXPECT_EQ(1, recordsInUse());
}

// A relay server's knock makes a record ready for its client and the relay
// session information completes it. A stranger's copy (either form: the
// short one names the UID alone) completes nothing and gets nothing back;
// the server's, from another port than its listed one, connects the
// session through that server and is answered.
TEST_F(DeviceGate, AStrangersRelaySessionInformationCompletesNoRecord)
{
    RawPeer client(kClient);
    auto connected = [] {
        ZoltSessionGuard g;
        int n = 0;
        for (int sid = 0; sid < zolt2_Lib().gSessionCount; ++sid)
            n += zolt2_Lib().gSessionInfo[sid].h.state == ZOLT_STATE_CONNECTED;
        return n;
    };
    for (bool long_form : {true, false}) {
        SCOPED_TRACE(long_form ? "long form" : "short form");
        const uint32_t id = long_form ? 0x00c0ff10 : 0;
        RawPeer relay(kServer);
        feed(relayKnock(long_form, id), kServer, relay.port());
        RxMessage m;
        ASSERT_TRUE(relay.ReceiveType(&m, {MSG_RLY_KNOCK}, 20000));
        const int before = connected();
        const uint64_t refused = zolt2_Lib().gRxCounters.unarranged.load();
        const uint16_t from = long_form ? 20000 : 20001;
        feed(sessionInfo(id, kStranger, from, long_form), kStranger, from);
        ASSERT_TRUE(net_.tap().Sync());
        EXPECT_EQ(0, net_.tap().CountTo(kStranger));
        EXPECT_EQ(before, connected());
        EXPECT_EQ(refused + 1, zolt2_Lib().gRxCounters.unarranged.load());

        feed(sessionInfo(id, kClient, client.port(), long_form), kServer, relay.port());
        EXPECT_TRUE(relay.ReceiveType(&m, {MSG_RLY_SESSION_INFO_R}, 20000));
        const int sid = ZOLT_Listen(20000);
        ASSERT_GE(sid, 0);
        ZoltSessionGuard g;
        EXPECT_EQ(ZOLT_PATH_UDP_RELAY, zolt2_Lib().gSessionInfo[sid].send_path);
        EXPECT_EQ(htons(relay.port()), zolt2_Lib().gSessionInfo[sid].send_addr.port);
    }
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0, net_.tap().CountTo(kStranger));
}

// A knock for a connected session is answered (a punch for it refreshes the
// hole with one): from the session's peer, not from a stranger who knows
// the session's ID, whose knocks get nothing back and are counted.
TEST_F(DeviceGate, OnlyTheSessionsPeerGetsItsKnockAnswered)
{
    RawPeer client(kClient);
    const uint32_t id = 0x00c0ff20;
    feed(punch(id, 0, kClient, client.port()), kServer, server_->port());
    feed(knock(MSG_P2P_KNOCK_R, true, id), kClient, client.port());
    ASSERT_GE(ZOLT_Listen(20000), 0);
    RxMessage m;
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_P2P_KNOCK_RR}, 20000));

    const uint64_t refused = zolt2_Lib().gRxCounters.unarranged.load();
    for (int i = 0; i < 10; ++i) feed(knock(MSG_P2P_KNOCK, true, id), kStranger, (uint16_t)(20000 + i));
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0, net_.tap().CountTo(kStranger));
    EXPECT_EQ(refused + 10, zolt2_Lib().gRxCounters.unarranged.load());

    feed(knock(MSG_P2P_KNOCK, true, id), kClient, client.port());
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_P2P_KNOCK_R}, 20000));
    EXPECT_EQ(id, cms::load_le32(m.payload() + 20));
}

// A session connected through the relay moves to a direct path when its
// client confirms a knock: the client the relay server reported, or one the
// server's punch for the session named. A stranger who knows the session's
// ID confirms first and is refused: the session keeps its path.
TEST_F(DeviceGate, OnlyTheSessionsOwnClientMovesItOffTheRelay)
{
    RawPeer client(kClient);
    const struct {
        const char *name;
        uint32_t id;
        const char *reported;  // the client's address in the session information
        bool punch;
    } cases[] = {
        {"the client the relay reported", 0x00c0ff01, kClient, false},
        {"the client a punch named", 0x00c0ff02, kVictim, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        feed(relayKnock(true, c.id), kServer, server_->port());
        feed(sessionInfo(c.id, c.reported, client.port()), kServer, server_->port());
        const int sid = ZOLT_Listen(20000);
        ASSERT_GE(sid, 0);
        auto path = [&] {
            ZoltSessionGuard g;
            return zolt2_Lib().gSessionInfo[sid].send_path;
        };
        ASSERT_EQ(ZOLT_PATH_UDP_RELAY, path());
        const uint64_t refused = zolt2_Lib().gRxCounters.unarranged.load();
        feed(knock(MSG_P2P_KNOCK_RR, true, c.id), kStranger, 20000);
        EXPECT_EQ(ZOLT_PATH_UDP_RELAY, path());
        EXPECT_EQ(refused + 1, zolt2_Lib().gRxCounters.unarranged.load());

        if (c.punch) feed(punch(c.id, 0, kClient, client.port()), kServer, server_->port());
        feed(knock(MSG_P2P_KNOCK_RR, true, c.id), kClient, client.port());
        ZoltSessionGuard g;
        EXPECT_EQ(ZOLT_PATH_P2P, zolt2_Lib().gSessionInfo[sid].send_path);
        EXPECT_EQ(htons(client.port()), zolt2_Lib().gSessionInfo[sid].send_addr.port);
    }
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0, net_.tap().CountTo(kStranger));
}

// A stranger's punch-to (the long form naming 8 WAN and 4 LAN addresses,
// the shorter long form, the short form) makes the device send nothing at
// all: nothing to the addresses it names, no login record to the stranger,
// and it takes no pre-session. The same message from the device's server
// knocks at every address it names and logs in towards the server.
TEST_F(DeviceGate, AStrangersPunchToMakesTheDeviceSendNothing)
{
    const uint64_t refused = zolt2_Lib().gRxCounters.unarranged.load();
    for (int i = 0; i < 10; ++i) {
        feed(punch(0x1000 + i, 7, kVictim, 40001), kStranger, 10240);
        feed(punch(0x2000 + i, 0, kVictim, 40101), kStranger, 10240);
        feed(shortPunch(kVictim, 40201), kStranger, 10240);
    }
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0u, net_.tap().seen().size())
        << net_.tap().CountTo(kVictim) << " to the victims, " << net_.tap().CountTo(kStranger) << " to the stranger";
    EXPECT_EQ(0, recordsInUse());
    EXPECT_EQ(refused + 30, zolt2_Lib().gRxCounters.unarranged.load());

    feed(punch(0x3000, 7, kVictim, 40001), kServer, server_->port());
    ASSERT_TRUE(net_.tap().Sync());
    // Two fillers and a knock at each of the 12 addresses, and the login.
    EXPECT_EQ(36, net_.tap().CountTo(kVictim));
    EXPECT_EQ(1, net_.tap().CountTo(kServer));
    EXPECT_EQ(0, net_.tap().CountTo(kStranger));
}

// 300 forged knock answers, confirmations and knocks naming the device's
// UID, with new random IDs, from a stranger no server named: no session and
// no pre-session, and nothing back to the stranger. A real client that the
// device's server names then connects at once.
TEST_F(DeviceGate, StrangersKnockAnswersMakeNoSessionAndAClientStillConnects)
{
    std::mt19937 rng(62);
    const uint16_t types[3] = {MSG_P2P_KNOCK_R, MSG_P2P_KNOCK_RR, MSG_P2P_KNOCK};
    fed_bytes_ = 0;
    for (int i = 0; i < 300; ++i) feed(knock(types[i % 3], i % 2 == 0, rng()), kStranger, (uint16_t)(20000 + i));
    ASSERT_TRUE(net_.tap().Sync());
    size_t back = 0;
    EXPECT_EQ(0, net_.tap().CountTo(kStranger, &back)) << back << " bytes back for " << fed_bytes_;
    EXPECT_EQ(0, recordsInUse());

    RawPeer client(kClient);
    const uint32_t id = 0x00abcdef;
    feed(punch(id, 0, kClient, client.port()), kServer, server_->port());
    RxMessage m;
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_P2P_KNOCK}, 20000));
    EXPECT_EQ(0, m.h.flag_byte & ZOLT_SF_BUSY);  // the device has room
    feed(knock(MSG_P2P_KNOCK_R, true, id), kClient, client.port());
    const int sid = ZOLT_Listen(20000);
    ASSERT_GE(sid, 0);
    {
        ZoltSessionGuard g;
        EXPECT_EQ(id, zolt2_Lib().gSessionInfo[sid].h.random_id.value);
        EXPECT_EQ(ZOLT_STATE_CONNECTED, zolt2_Lib().gSessionInfo[sid].h.state);
    }
    EXPECT_TRUE(client.ReceiveType(&m, {MSG_P2P_KNOCK_RR}, 20000));
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0, net_.tap().CountTo(kStranger));
}

// The device's server announces ten clients that never come, and each holds
// a pre-session. A real client announced next is taken at once in place of
// the one that has waited longest: its knock is answered and it connects.
// That first client's late knocks find no record and get nothing back; the
// second, still waiting, connects.
TEST_F(DeviceGate, AClientAnnouncedAfterTenThatNeverCameConnectsAtOnce)
{
    std::vector<std::unique_ptr<RawPeer>> gone;
    std::vector<std::string> at;
    const uint32_t first = 0x00a0b000;
    for (int i = 0; i < ZOLT_PRE_SESSIONS; ++i) {
        at.push_back("127.0.0." + std::to_string(10 + i));
        gone.push_back(std::make_unique<RawPeer>(at[i].c_str()));
        feed(punch(first + i, 0, at[i].c_str(), gone[i]->port()), kServer, server_->port());
    }
    ASSERT_EQ(ZOLT_PRE_SESSIONS, recordsInUse());

    RawPeer client(kClient);
    const uint32_t id = 0x00abcdef;
    feed(punch(id, 0, kClient, client.port()), kServer, server_->port());
    RxMessage m;
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_P2P_KNOCK}, 20000));
    ASSERT_GE(knockIn(client, id), 0);
    EXPECT_TRUE(client.ReceiveType(&m, {MSG_P2P_KNOCK_RR}, 20000));

    ASSERT_TRUE(net_.tap().Sync());
    net_.tap().Clear();
    const int held = recordsInUse();
    for (uint16_t type : {MSG_P2P_KNOCK, MSG_P2P_KNOCK_R, MSG_P2P_KNOCK_RR})
        feed(knock(type, true, first), at[0].c_str(), gone[0]->port());
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0, net_.tap().CountTo(at[0]));
    EXPECT_EQ(held, recordsInUse());

    feed(knock(MSG_P2P_KNOCK_R, true, first + 1), at[1].c_str(), gone[1]->port());
    const int second = ZOLT_Listen(20000);
    ASSERT_GE(second, 0);
    ZoltSessionGuard g;
    EXPECT_EQ(first + 1, zolt2_Lib().gSessionInfo[second].h.random_id.value);
}

// A local-network search of kind `kind`; a search for all in round `round`
// (non-zero) takes the long form. An older searcher's short form: `old`.
std::vector<uint8_t> lanSearch(uint32_t kind, uint32_t w0, uint32_t round = 0, bool old = false)
{
    std::vector<uint8_t> out(16 + zolt2::LAN_SEARCH3_LEN);
    if (old) {
        out.resize(16 + 20);
        memcpy(zolt_BeginMessageV2(out.data(), out.size(), MSG_LAN_SEARCH, ZOLT_ROUTE_C2D, 20), kUid, 20);
        return out;
    }
    zolt2::LanSearch s;
    memcpy(s.uid, kUid, 20);
    s.w0 = w0;
    s.w1 = 0x55667788;
    s.kind = kind;
    s.round = round;
    const int n = zolt2::EncodeLanSearch(out.data(), out.size(), round ? MSG_LAN_SEARCH3 : MSG_LAN_SEARCH, s, 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

// Local-network searches of every form, connect requests and their
// confirmations from a sender on none of the device's networks: nothing
// back, no record, each counted. A client on the device's own network
// (loopback's subnet: not a private address) is then accepted and connects
// at once.
TEST_F(DeviceGate, LanSearchesFromElsewhereGetNothingAndHoldNoRecord)
{
    // Routed over loopback, so that anything the device sent there is seen.
    const char kFar[] = "203.0.113.9";
    ASSERT_EQ(0, net_.Run({"ip", "route", "add", "203.0.113.0/24", "dev", "lo"}));
    const uint32_t round = zolt_LanSearchRound();
    const uint64_t refused = zolt2_Lib().gRxCounters.not_local.load();
    uint64_t fed = 0;
    for (uint32_t i = 0; i < 10; ++i) {
        for (const auto &m : {lanSearch(0, 0, 0, true), lanSearch(0, 0), lanSearch(0, 0, round),
                              lanSearch(1, 0x7000 + i), lanSearch(2, 0x7000 + i)}) {
            feed(m, kFar, (uint16_t)(20000 + i));
            ++fed;
        }
    }
    ASSERT_TRUE(net_.tap().Sync());
    size_t back = 0;
    EXPECT_EQ(0, net_.tap().CountTo(kFar, &back)) << back << " bytes back for " << fed_bytes_;
    EXPECT_EQ(0, recordsInUse());
    EXPECT_EQ(refused + fed, zolt2_Lib().gRxCounters.not_local.load());

    RawPeer client(kClient);
    feed(lanSearch(1, 0x8001), kClient, client.port());
    RxMessage m;
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_LAN_SEARCH_R}, 20000));
    feed(lanSearch(2, 0x8001), kClient, client.port());
    const int sid = ZOLT_Listen(20000);
    ASSERT_GE(sid, 0);
    ZoltSessionGuard g;
    EXPECT_EQ(0x8001u, zolt2_Lib().gSessionInfo[sid].h.random_id.value);
    EXPECT_EQ(ZOLT_MODE_LAN, zolt2_Lib().gSessionInfo[sid].conn_mode);
}

// A public sender that a text test took for private (101.x begins with
// "10"): its short search gets nothing and makes the device expect none of
// its knocks, so 300 forged knock answers from it make no record.
TEST_F(DeviceGate, AShortSearchFromAPublicAddressArrangesNoKnocks)
{
    const char kFar[] = "101.0.0.9";
    ASSERT_EQ(0, net_.Run({"ip", "route", "add", "101.0.0.0/24", "dev", "lo"}));
    feed(lanSearch(0, 0, 0, true), kFar, 20000);
    std::mt19937 rng(69);
    for (int i = 0; i < 300; ++i) feed(knock(MSG_P2P_KNOCK_R, i % 2 == 0, rng()), kFar, (uint16_t)(20000 + i % 4));
    ASSERT_TRUE(net_.tap().Sync());
    size_t back = 0;
    EXPECT_EQ(0, net_.tap().CountTo(kFar, &back)) << back << " bytes back for " << fed_bytes_;
    EXPECT_EQ(0, recordsInUse());
}

// A client on the device's local network that found it by the short search
// answer asks it to knock back and answers the knock: a session. The same
// from a local address the device never answered gets its knock back but
// makes no session.
TEST_F(DeviceGate, ALocalClientTheDeviceAnsweredConnectsByKnocks)
{
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "192.168.77.1/24", "dev", "lo"}));
    RawPeer client("192.168.77.5"), other("192.168.77.6");
    std::vector<uint8_t> search(16 + 20);
    memcpy(zolt_BeginMessageV2(search.data(), search.size(), MSG_LAN_SEARCH, ZOLT_ROUTE_C2D, 20), kUid, 20);
    feed(search, "192.168.77.5", client.port());
    RxMessage m;
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_LAN_SEARCH_R}, 20000));
    for (RawPeer *peer : {&other, &client}) {
        const bool ours = peer == &client;
        const char *host = ours ? "192.168.77.5" : "192.168.77.6";
        feed(shortPunch(host, peer->port()), host, peer->port());
        ASSERT_TRUE(peer->ReceiveType(&m, {MSG_P2P_KNOCK}, 20000));
        feed(knock(MSG_P2P_KNOCK_R, false, ours ? 0x4321 : 0x4322), host, peer->port());
    }
    const int sid = ZOLT_Listen(20000);
    ASSERT_GE(sid, 0);
    EXPECT_EQ(1, recordsInUse());
    ZoltSessionGuard g;
    EXPECT_EQ(0x4321u, zolt2_Lib().gSessionInfo[sid].h.random_id.value);
    EXPECT_EQ(ZOLT_MODE_LAN, zolt2_Lib().gSessionInfo[sid].conn_mode);
}

}  // namespace

namespace {

// The result of the device's first answer to a local connect request for
// client `w0` (p2plan::kResult*); -1 when none came.
int lanAnswer(RawPeer &peer, uint32_t w0)
{
    RxMessage m;
    if (!peer.ReceiveType(&m, {MSG_LAN_SEARCH_R}, 20000)) return -1;
    zolt2::LanSearchR r;
    if (zolt2::DecodeLanSearchR(m.payload(), m.h.length, r) != 0 || r.w0 != w0) return -1;
    return (int)r.kind;
}

// Senders at 127.0.0.30 up, each with its own address.
struct Senders {
    std::vector<std::unique_ptr<RawPeer>> peer;
    std::vector<std::string> at;
    explicit Senders(int n)
    {
        for (int i = 0; i < n; ++i) {
            at.push_back("127.0.0." + std::to_string(30 + i));
            peer.push_back(std::make_unique<RawPeer>(at[i].c_str()));
        }
    }
};

// The device's server announces a client, and while the device knocks it,
// twelve senders on the device's network ask to connect there. The nine
// free pre-sessions take the first nine; the last three take those of the
// oldest local requests, not the announced client's: it answers the knock
// and connects. The three pushed out make no session when they confirm; the
// other nine do.
TEST_F(DeviceGate, LocalConnectRequestsLeaveAnAnnouncedClientItsPreSession)
{
    RawPeer client(kClient);
    const uint32_t id = 0x00abcdef;
    feed(punch(id, 0, kClient, client.port()), kServer, server_->port());
    RxMessage m;
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_P2P_KNOCK}, 20000));

    const int kLocal = ZOLT_PRE_SESSIONS + 2, kPushed = 3;
    const uint32_t first = 0x00d0e000;
    Senders lan(kLocal);
    for (int i = 0; i < kLocal; ++i) {
        feed(lanSearch(1, first + i), lan.at[i].c_str(), lan.peer[i]->port());
        EXPECT_EQ(p2plan::kResultAccept, lanAnswer(*lan.peer[i], first + i)) << "local " << i;
    }
    const ZoltRandomID announced = zolt_TwoWordId(id, 0x55667788);
    ASSERT_GE(__Search_PreSessionByClientRandomID(&announced), 0) << "a local request pushed the client out";

    const int sid = knockIn(client, id);
    ASSERT_GE(sid, 0);

    for (int i = 0; i < kLocal; ++i) feed(lanSearch(2, first + i), lan.at[i].c_str(), lan.peer[i]->port());
    std::vector<uint32_t> connected;
    {
        ZoltSessionGuard g;
        for (int k = 0; k < zolt2_Lib().gSessionCount; ++k) {
            const ZoltSessionRecord &s = zolt2_Lib().gSessionInfo[k];
            if (k != sid && s.h.state == ZOLT_STATE_CONNECTED && s.conn_mode == ZOLT_MODE_LAN)
                connected.push_back(s.h.random_id.value);
        }
    }
    for (int i = 0; i < kLocal; ++i) {
        const bool made = std::find(connected.begin(), connected.end(), first + i) != connected.end();
        EXPECT_EQ(i >= kPushed, made) << "local " << i;
    }
    EXPECT_EQ((size_t)(kLocal - kPushed), connected.size());
}

// With all ten pre-sessions held, who a newcomer pushes out: held lists the
// holders in the order they came ('S' a client the device's server
// announced, 'L' a local connect request), `out` the one the newcomer
// takes the place of (-1: none, the newcomer is refused). A local request
// takes the place of the oldest local one, or gets "no free session"; a
// client the server announces takes that of the oldest of any.
struct Crowd {
    const char *held;
    char newcomer;
    int out;
};

class PreSessionCrowd : public DeviceGate, public ::testing::WithParamInterface<Crowd> {};

TEST_P(PreSessionCrowd, ANewcomerTakesOnlyThePlaceItMay)
{
    const Crowd &c = GetParam();
    const std::string order = std::string(c.held) + c.newcomer;
    ASSERT_EQ((size_t)ZOLT_PRE_SESSIONS + 1, order.size());
    const uint32_t first = 0x00e0f000;
    Senders from((int)order.size());
    int answer = -1;
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(std::string(1, order[i]) + " " + std::to_string(i));
        RawPeer &p = *from.peer[i];
        if (order[i] == 'S') {
            feed(punch(first + i, 0, from.at[i].c_str(), p.port()), kServer, server_->port());
            RxMessage m;
            ASSERT_TRUE(p.ReceiveType(&m, {MSG_P2P_KNOCK}, 20000));
        } else {
            feed(lanSearch(1, first + i), from.at[i].c_str(), p.port());
            answer = lanAnswer(p, first + i);
            if (i < ZOLT_PRE_SESSIONS) {
                EXPECT_EQ(p2plan::kResultAccept, answer);
            }
        }
    }
    if (c.newcomer == 'L') {
        EXPECT_EQ(c.out < 0 ? p2plan::kResultFull : p2plan::kResultAccept, answer);
    }
    for (size_t i = 0; i < order.size(); ++i) {
        const ZoltRandomID id = zolt_TwoWordId(first + i, 0x55667788);
        const bool kept = i < ZOLT_PRE_SESSIONS ? (int)i != c.out : c.out >= 0;
        EXPECT_EQ(kept, __Search_PreSessionByClientRandomID(&id) >= 0) << order[i] << " " << i;
    }
    EXPECT_EQ(ZOLT_PRE_SESSIONS, recordsInUse());
}

INSTANTIATE_TEST_SUITE_P(DeviceGate, PreSessionCrowd,
                         ::testing::Values(Crowd{"SLLLLLLLLL", 'L', 1}, Crowd{"LLLLLLLLLL", 'L', 0},
                                           Crowd{"SSSSSSSSSS", 'L', -1}, Crowd{"SLLLLLLLLL", 'S', 0},
                                           Crowd{"LSSSSSSSSS", 'S', 0}),
                         [](const ::testing::TestParamInfo<Crowd> &i) {
                             return std::string(i.param.held) + "_then_" + i.param.newcomer;
                         });

// A message as it crosses the wire (flags as a sender sets them, scrambled).
std::vector<uint8_t> onWire(std::vector<uint8_t> msg)
{
    msg[3] |= ZOLT_HF_SENT;
    std::vector<uint8_t> wire(msg.size() + 1);
    zolt_ScrambleForSend(msg.data(), wire.data(), msg.size());
    wire.resize(msg.size());
    return wire;
}

// IPv6 packets whose source is written as an IPv4-mapped address reach the
// device's dual-stack socket as a router delivers them, and read as the IPv4
// sender they name: ten LAN connect requests and their confirmations naming
// a host of the device's own subnet, and ten punches naming its server. They
// draw nothing and make no record; each is counted. The same request from
// that host over IPv4, after them on the same socket, is answered and
// connects.
TEST_F(DeviceGate, Ipv6PacketsNamingAnIpv4SourceAreNoIpv4Sender)
{
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "198.18.0.1/24", "dev", "lo"}));
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "198.18.0.2/24", "dev", "lo"}));
    cms::test::RawUdp raw;
    ASSERT_TRUE(raw.ok());
    const uint16_t port = zt2_test_LocalPort();
    const uint64_t posing = zolt2_Lib().gRxCounters.mapped_source.load();
    uint64_t fed = 0;
    for (uint32_t i = 0; i < 10; ++i) {
        for (const auto &m : {lanSearch(1, 0x7000 + i), lanSearch(2, 0x7000 + i)}) {
            const std::vector<uint8_t> w = onWire(m);
            ASSERT_TRUE(raw.Send("::ffff:198.18.0.2", (uint16_t)(30000 + i), "::1", port, w.data(), w.size()));
            ++fed;
        }
        const std::vector<uint8_t> w = onWire(punch(0x00c0ff00 + i, 8, kVictim, 40000));
        ASSERT_TRUE(raw.Send("::ffff:127.0.0.1", server_->port(), "::1", port, w.data(), w.size()));
        ++fed;
    }

    RawPeer client("198.18.0.2");
    client.target(port);
    std::vector<uint8_t> m = lanSearch(1, 0x8001);
    client.Send(m.data(), m.size());
    RxMessage answer;
    ASSERT_TRUE(client.ReceiveType(&answer, {MSG_LAN_SEARCH_R}, 20000));
    ASSERT_TRUE(net_.tap().Sync());
    int back = 0;
    for (const auto &d : net_.tap().seen()) back += ntohs(d.to.sin_port) >= 30000 && ntohs(d.to.sin_port) < 30010;
    EXPECT_EQ(0, back) << "datagrams to the ports the IPv6 packets named";
    EXPECT_EQ(0, net_.tap().CountTo(kVictim)) << "knocks at the addresses the posing punches named";
    EXPECT_EQ(posing + fed, zolt2_Lib().gRxCounters.mapped_source.load());
    EXPECT_EQ(1, recordsInUse());  // the client's

    m = lanSearch(2, 0x8001);
    client.Send(m.data(), m.size());
    const int sid = ZOLT_Listen(20000);
    ASSERT_GE(sid, 0);
    ZoltSessionGuard g;
    EXPECT_EQ(0x8001u, zolt2_Lib().gSessionInfo[sid].h.random_id.value);
}

// Connect requests, searches for all and the short search from the
// broadcast or the network address of the device's own subnet, written as
// a router delivers them: an answer would reach every host of the subnet.
// None goes and no record is made; each is counted. A client of the subnet
// is answered after them on the same socket.
TEST_F(DeviceGate, BroadcastAndNetworkSourcesAreNeverAnswered)
{
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "192.168.77.1/24", "dev", "lo"}));
    cms::test::RawUdp raw;
    ASSERT_TRUE(raw.ok());
    const uint16_t port = zt2_test_LocalPort();
    const uint64_t edges = zolt2_Lib().gRxCounters.not_one_host.load();
    uint64_t fed = 0;
    for (const char *edge : {"192.168.77.255", "192.168.77.0"}) {
        for (uint32_t i = 0; i < 10; ++i) {
            for (const auto &m : {lanSearch(1, 0x7000 + i), lanSearch(0, 0), lanSearch(0, 0, 0, true)}) {
                const std::vector<uint8_t> w = onWire(m);
                ASSERT_TRUE(raw.Send(edge, (uint16_t)(30000 + i), "192.168.77.1", port, w.data(), w.size()));
                ++fed;
            }
        }
    }
    RawPeer client("192.168.77.5");
    const std::vector<uint8_t> w = onWire(lanSearch(1, 0x8001));
    ASSERT_TRUE(raw.Send("192.168.77.5", client.port(), "192.168.77.1", port, w.data(), w.size()));
    RxMessage answer;
    ASSERT_TRUE(client.ReceiveType(&answer, {MSG_LAN_SEARCH_R}, 20000));
    ASSERT_TRUE(net_.tap().Sync());
    size_t back = 0;
    EXPECT_EQ(0, net_.tap().CountTo("192.168.77.255", &back)) << back << " bytes to the broadcast address";
    EXPECT_EQ(0, net_.tap().CountTo("192.168.77.0", &back)) << back << " bytes to the network address";
    EXPECT_EQ(edges + fed, zolt2_Lib().gRxCounters.not_one_host.load());
    EXPECT_EQ(1, recordsInUse());  // the client's
}

// What the library's log sink is handed, in bytes.
std::atomic<size_t> gLogged{0};
void countingSink(int, const char *fmt, va_list ap)
{
    char line[1024];
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n > 0) gLogged += (size_t)n;
}

// A stranger's flood of what a device drops (connect requests from no
// network of the device's, knock answers nobody arranged, punches from no
// server, bytes without the magic word), 20,000 datagrams through the
// device's socket: each is counted, nothing goes back, and the log sink is
// handed no more than the lines of the drop log's windows the flood reached.
TEST_F(DeviceGate, AFloodOfDropsIsCountedButLoggedAtAFixedRate)
{
    const char kFar[] = "203.0.113.9";
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "198.51.100.1/24", "dev", "lo"}));
    ASSERT_EQ(0, net_.Run({"ip", "route", "add", "203.0.113.0/24", "dev", "lo"}));
    pelk_platform_SetLogSink(countingSink);
    struct Unsink {
        ~Unsink() { pelk_platform_SetLogSink(nullptr); }
    } unsink;
    const std::vector<std::vector<uint8_t>> kinds = {
        onWire(lanSearch(1, 0x7001)), onWire(knock(MSG_P2P_KNOCK_R, true, 0x7002)),
        onWire(punch(0x7003, 8, kFar, 40000)), std::vector<uint8_t>(48, 0x5a)};
    const ZoltRxCounters &c = zolt2_Lib().gRxCounters;
    auto dropped = [&c] {
        return (uint64_t)(c.not_local + c.unarranged + c.bad_magic + c.bad_length + c.short_datagrams);
    };
    cms::test::RawUdp raw;
    ASSERT_TRUE(raw.ok());
    const size_t before = gLogged;
    const uint64_t windows = pelk_drop_log_windows(zolt2_Lib().gDropLog);
    ASSERT_TRUE(raw.Flood(kFar, 20000, "198.51.100.1", zt2_test_LocalPort(), kinds, 20000, dropped));
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0, net_.tap().CountTo(kFar));
    EXPECT_EQ(0, recordsInUse());
    // The windows begun during the flood and the one it began in, each line
    // well under 256 bytes.
    const uint64_t reached = pelk_drop_log_windows(zolt2_Lib().gDropLog) - windows + 1;
    EXPECT_LE(gLogged - before, pelk_drop_log_most_lines(reached) * 256) << reached << " windows";
}

// A host with more addresses than any fixed table holds (containers,
// tunnels, several addresses an interface): a client on the network of
// its last address is a local sender, answered and connected.
TEST_F(DeviceGate, AHostWithManyNetworksTakesALanPeerOnItsLast)
{
    const int kNets = 40;
    for (int i = 0; i < kNets; ++i)
        ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "198.18." + std::to_string(i) + ".1/24", "dev", "lo"}));
    const std::string last = "198.18." + std::to_string(kNets - 1) + ".9";
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", last + "/32", "dev", "lo"}));
    RawPeer client(last.c_str());
    client.target(zt2_test_LocalPort());
    std::vector<uint8_t> m = lanSearch(1, 0x8001);
    client.Send(m.data(), m.size());
    RxMessage answer;
    ASSERT_TRUE(client.ReceiveType(&answer, {MSG_LAN_SEARCH_R}, 20000));
    m = lanSearch(2, 0x8001);
    client.Send(m.data(), m.size());
    const int sid = ZOLT_Listen(20000);
    ASSERT_GE(sid, 0);
    ZoltSessionGuard g;
    EXPECT_EQ(ZOLT_MODE_LAN, zolt2_Lib().gSessionInfo[sid].conn_mode);
}

}  // namespace
