// The packet handler, fed golden messages case by case through the UDP
// receive callback (as the connection manager would), then malformed and
// mutated ones.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "byte_io.h"
#include "raw_peer.h"
#include "tconn_manager.h"
#include "wait.h"
#include "wire_bytes.h"
#include "zentoa_p2p.h"
#include "zolt_handler.h"
#include "zolt_connect_driver.h"
#include "zolt_connect_servers.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_nat_type.h"
#include "pelk_platform.h"
#include "zolt_receive.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"
#include "zolt_try_port.h"
#include "zt2_test_hooks.h"

namespace {

using zt2test::kUid;
using zt2test::RawPeer;
using zt2test::RxMessage;
using namespace zolt2;

// Fixture for feeding handcrafted datagrams into the library's UDP receive path. Each test gets a
// freshly initialized library, and a RawPeer stands in for the remote end. The peer is aimed at
// the library's local port and registered as a master, so server-style answers from it are
// accepted. TearDown always deinitializes, so no session, NAT knowledge or try-port node carries
// over to the next test.
class Handler : public ::testing::Test {
protected:
    // The order matters: the library must be initialized before its local port can be read, and
    // the peer can only be targeted and registered as a master once that port is known.
    void SetUp() override
    {
        // Argument 0 is passed as every test in this file uses it. Tests that need other settings,
        // such as the session limit, deinitialize and initialize again themselves.
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        // The alive task counts no silence here (as under the library's
        // no-time-out mode): a count the handler restarts stays 0.
        zolt2_Lib().gbFlagOnDebug = 1;
        // Without a bound local UDP port there is nothing for the peer to target, and every reply
        // this file waits for would time out instead of failing here.
        ASSERT_NE(0, zt2_test_LocalPort());
        peer_.target(zt2_test_LocalPort());
        // The peer speaks as a master too: server answers are taken only
        // from masters and listed servers.
        zt2_test_AddMaster("127.0.0.1", peer_.port());
    }
    // Runs even after a test has re-initialized the library with a changed session limit, so each
    // test leaves the library down.
    void TearDown() override { ZOLT_DeInitialize(); }

    // Hands a message to the UDP receive callback as if the peer sent it.
    void feed(uint8_t *msg, size_t len, uint16_t from_port = 0, const char *host = "::ffff:127.0.0.1")
    {
        // Sets the "sent" bit in byte 3 of the caller's buffer before scrambling, as a real
        // sender's message would carry it. The scrambled copy gets one byte more than the message,
        // while the callback is told the true length `len`. A from_port of 0 means the peer's own
        // port, given to the callback in network order next to an IPv4-mapped host string.
        msg[3] |= ZOLT_HF_SENT;
        std::vector<uint8_t> wire(len + 1);
        zolt_ScrambleForSend(msg, wire.data(), len);
        P2PConnectionRecvCallback(zolt2_Lib().gP2PConn, host, htons(from_port ? from_port : peer_.port()), wire.data(),
                                  (int)len, nullptr);
    }
    // Takes the vector by value, so the sent bit that the pointer overload sets lands on this copy
    // and a caller can feed the same message again unchanged.
    void feed(std::vector<uint8_t> m, uint16_t from_port = 0) { feed(m.data(), m.size(), from_port); }

    // A record in the connecting state with a two-word ID.
    int connecting(int role, uint32_t w0 = 0x11223344, uint32_t w1 = 0x55667788)
    {
        // The guard is held while a free record is taken and filled, so no other thread sees a
        // half-set record. The ID kind is 0 when the second word is set or the first does not fit
        // 16 bits, otherwise 1: the defaults give kind 0, while (0x4321, 0) would give kind 1, the
        // 16-bit form later tests check for.
        ZoltSessionGuard g;
        int sid = __Get_Free_Session();
        ZoltSessionRecord *s = zolt_Record(sid);
        memcpy(s->h.uid, kUid, 20);
        s->h.role = role;
        RandomIDValueUpdate(&s->h.random_id, w1 || w0 > 0xFFFF ? 0 : 1, w0, w1);
        return sid;
    }
    // Delegates to the shared helper that adopts a connected session towards the peer. The relay
    // tests pass path 2 and the others path 1; role 1 makes the library the device end.
    int connected(bool two_words = false, int path = 1, int role = 0)
    {
        return zt2test::AdoptTowards(peer_, two_words, path, role);
    }
    // Returns the record by reference without locking. Each test here wraps its reads and writes
    // of record fields in a ZoltSessionGuard.
    ZoltSessionRecord &rec(int sid) { return *zolt_Record(sid); }

    // The peer is a server of the device kUid: for the library's own UID one
    // of its login servers, whose punch messages it takes.
    void listPeer() { zt2_test_ListServer(kUid, "127.0.0.1", peer_.port()); }
    // The device's server names the loopback address in a punch for ID
    // (w0, w1): knocks from there with that ID are expected (its own knocks
    // go to a port nobody holds).
    void serverNames(uint32_t w0 = 0x11223344, uint32_t w1 = 0x55667788);

    // After a flood of bad input the library still serves a fresh session.
    void expectStillServing();

    // The remote end of every test. Its port is feed's default source port and the address whose
    // sessions are looked up.
    RawPeer peer_;
};

// Builds a 16-byte header followed by the payload. After zolt_BeginMessageV2 fills the header,
// byte 2 (version) and byte 3 (flags) are overwritten, and the 16-bit word at offset 12 is stored
// little-endian. Tests use this to vary the sender version and the extended flag freely.
std::vector<uint8_t> message(uint16_t type, uint8_t route, std::vector<uint8_t> payload, uint8_t flags = 0,
                             uint16_t word12 = 0, uint8_t version = 0x11)
{
    std::vector<uint8_t> m(16 + payload.size());
    zolt_BeginMessageV2(m.data(), m.size(), type, route, payload.size());
    m[2] = version;
    m[3] = flags;
    cms::store_le16(m.data() + 12, word12);
    if (!payload.empty()) memcpy(m.data() + 16, payload.data(), payload.size());
    return m;
}

// A zeroed payload whose first 20 bytes are kUid, the form most server and device messages begin
// with. Every caller passes at least 20, since the UID is copied in full.
std::vector<uint8_t> uidPayload(size_t len)
{
    std::vector<uint8_t> p(len, 0);
    memcpy(p.data(), kUid, 20);
    return p;
}

// Encodes a knock into a 64-byte scratch buffer and trims it to the encoded length. The version
// byte is overwritten afterwards, so a test can make the knock look as if it came from an older
// peer, as PeerFullEndsTheConnectFromVersion7 does with 6 and 7.
std::vector<uint8_t> knockMsg(uint16_t type, bool long_form, uint32_t w0, uint32_t w1, bool busy = false,
                              uint8_t version = 0x11, uint16_t word = 0)
{
    std::vector<uint8_t> m(64);
    Knock k;
    memcpy(k.uid, kUid, 20);
    k.w0 = w0;
    k.w1 = w1;
    k.long_form = long_form;
    int n = EncodeKnock(m.data(), m.size(), type, k, word, busy, 0);
    m.resize((size_t)n);
    m[2] = version;
    return m;
}

// The same session-data encoder serves all four data types: relay types get path kind 2 and the
// others 1, and only D2C sets role 1. The type at offset 8 is then written over whatever the
// encoder put there, so the header carries exactly the requested type.
std::vector<uint8_t> dataMsg(uint16_t type, uint8_t channel, const std::string &text, uint16_t word12,
                             bool extended = false, uint32_t w0 = 0, uint32_t w1 = 0, uint16_t seq = 0)
{
    std::vector<uint8_t> m(ZOLT_MESSAGE_MAX);
    SessionData d;
    d.path_kind = (type == MSG_RLY_PACKET_S2C || type == MSG_RLY_PACKET_S2D) ? 2 : 1;
    d.role = type == MSG_P2P_PACKET_D2C;
    d.word12 = word12;
    d.seq = seq;
    d.channel = channel;
    d.extended = extended;
    d.w0 = w0;
    d.w1 = w1;
    int n = EncodeSessionData(m.data(), m.size(), d, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    m.resize((size_t)n);
    cms::store_le16(m.data() + 8, type);
    return m;
}

// Reads one message from a channel. A result that is not positive is returned as "<n>", so "<0>"
// in an expectation means the read returned 0 and nothing was waiting on that channel.
std::string readText(int sid, uint8_t ch, int timeout = 0)
{
    char buf[2048];
    int n = ZOLT_Session_Read(sid, buf, sizeof buf, (unsigned)timeout, ch);
    return n > 0 ? std::string(buf, (size_t)n) : std::string("<") + std::to_string(n) + ">";
}

// Adopts a new short-ID session with w0 0x7e57 and sends data whose word12 carries the same value.
// That is the short-ID lookup shown in DirectDataFindsItsSessionByEachForm. A read of the text
// proves the receive path and session table still work after the abuse a test put them through.
void Handler::expectStillServing()
{
    ZoltTestSession t;
    t.peer_port = peer_.port();
    t.two_words = false;
    t.w0 = 0x7e57;
    int sid = zt2_test_AdoptSession(t);
    ASSERT_GE(sid, 0);
    feed(dataMsg(MSG_P2P_PACKET_D2C, 0, "alive and well", 0x7e57));
    EXPECT_EQ("alive and well", readText(sid, 0));
}

// ---- session data, close, alive

TEST_F(Handler, DirectDataFindsItsSessionByEachForm)
{
    // Three lookups are tried in turn. First a short session found by word12 0x3344, then a device
    // session found by both words in the extended head. A second word of 0x99 matches no session,
    // so its data reaches nobody.
    int short_sid = connected(false);
    int long_sid = connected(true, 1, 1);  // a device: its peer sends C2D with the extended head
    feed(dataMsg(MSG_P2P_PACKET_D2C, 0, "by id", 0x3344));
    EXPECT_EQ("by id", readText(short_sid, 0));
    feed(dataMsg(MSG_P2P_PACKET_C2D, 0, "by words", 0, true, 0x11223344, 0x55667788));
    EXPECT_EQ("by words", readText(long_sid, 0));
    feed(dataMsg(MSG_P2P_PACKET_C2D, 0, "other words", 0, true, 0x11223344, 0x99));
    EXPECT_EQ("<0>", readText(long_sid, 0));
    // Word 0: the connected session with the sender's address.
    {
        ZoltSessionGuard g;
        // Putting the long session back into connecting leaves the short one as the only connected
        // session with the peer's address, so the address fallback has exactly one answer.
        rec(long_sid).h.state = ZOLT_STATE_CONNECTING;  // leave one candidate
    }
    feed(dataMsg(MSG_P2P_PACKET_D2C, 0, "by address", 0));
    EXPECT_EQ("by address", readText(short_sid, 0));
}

// Data for a session that arrives from another port makes that port the new send target: the next
// write, a client's C2D, reaches `moved` rather than the original peer.
TEST_F(Handler, DataMovesTheSendPathToTheSender)
{
    int sid = connected(false);
    RawPeer moved;
    feed(dataMsg(MSG_P2P_PACKET_D2C, 0, "x", 0x3344), moved.port());
    ZOLT_Session_Write(sid, "to new", 6, 0);
    RxMessage m;
    EXPECT_TRUE(moved.ReceiveType(&m, {MSG_P2P_PACKET_C2D}, 3000));
}

// The alive count is preset to 3 so its drop to 0 proves that dropped data still counts as hearing
// from the peer. Reading channel 7 right after switching it on returns 0, which shows the earlier
// message was not kept for later.
TEST_F(Handler, DataForAChannelThatIsOffIsDroppedButThePeerCountsAsHeard)
{
    int sid = connected(false);
    {
        ZoltSessionGuard g;
        rec(sid).alive = 3;
    }
    feed(dataMsg(MSG_P2P_PACKET_D2C, 7, "off", 0x3344));
    EXPECT_EQ(0, AT(sid, ZOLT_CALL_GUARD));  // heard: the count starts again
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 7));
    EXPECT_EQ("<0>", readText(sid, 7));
    feed(dataMsg(MSG_P2P_PACKET_D2C, 40, "bad channel", 0x3344));  // no channel 40: dropped
    feed(dataMsg(MSG_P2P_PACKET_D2C, 7, "on", 0x3344));
    EXPECT_EQ("on", readText(sid, 7));
}

// Each callback call is recorded as "sid/channel/data/status". The recorder must be a plain
// function because the library takes a C function pointer, hence a global.
std::vector<std::string> gCb;
void cbData(int sid, unsigned char ch, char *data, int len, int status)
{
    gCb.push_back(std::to_string(sid) + "/" + std::to_string(ch) + "/" + (data ? std::string(data, (size_t)len) : "") +
                  "/" + std::to_string(status));
}

TEST_F(Handler, DataGoesToTheReceiveCallbackWhenOneIsSet)
{
    gCb.clear();
    int sid = connected(false);
    ZOLT_Session_Set_Channel_RcvCb(sid, 0, cbData, ZOLT_CALL_GUARD);
    feed(dataMsg(MSG_P2P_PACKET_D2C, 0, "cb", 0x3344));
    EXPECT_EQ(std::vector<std::string>{std::to_string(sid) + "/0/cb/0"}, gCb);
    EXPECT_EQ("<0>", readText(sid, 0));  // not buffered as well
    {
        ZoltSessionGuard g;
        // The receive count still goes up when data is handed to a callback instead of being
        // buffered.
        EXPECT_EQ(1u, rec(sid).recv_count[0]);
    }
    // Once the receive side falls idle, the channel's idle callback is told.
    static std::atomic<int> idle{0};
    idle = 0;
    ZOLT_Session_Set_Channel_RcvIdleCb(
        sid, 0,
        [](int, unsigned char, char *data, int len, int status) {
            if (!data && !len && !status) ++idle;
        },
        ZOLT_CALL_GUARD);
    feed(dataMsg(MSG_P2P_PACKET_D2C, 0, "again", 0x3344));
    EXPECT_TRUE(cms::test::WaitFor([] { return idle.load() == 1; }, 10000, 5));
}

TEST_F(Handler, ExtendedHeadBeyondThePayloadIsDropped)
{
    // Overwrites the first word of the extended head with 100, a length larger than the message
    // carries. The handler must count a bad field once and deliver nothing.
    int sid = connected(true, 1, 1);
    std::vector<uint8_t> m = dataMsg(MSG_P2P_PACKET_C2D, 0, "abc", 0, true, 0x11223344, 0x55667788);
    cms::store_le32(m.data() + 16, 100);
    uint64_t before = zolt2_Lib().gRxCounters.bad_fields.load();
    feed(m);
    EXPECT_EQ(before + 1, zolt2_Lib().gRxCounters.bad_fields.load());
    EXPECT_EQ("<0>", readText(sid, 0));
}

TEST_F(Handler, CloseAndAliveFindTheirSession)
{
    // Session a is found by the short ID in word12, and b by the 8-byte ID in the payload under
    // the extended flag. b's round-trip probe is armed (state 2, stamped now), so the alive for b
    // is expected to finish the measurement.
    int a = connected(false);
    int b = connected(true, 1, 1);
    {
        ZoltSessionGuard g;
        rec(a).alive = 5;
        rec(b).alive = 5;
        rec(b).rtt_state = 2;
        rec(b).rtt_value = (uint32_t)ozk_monotonic_ms();
    }
    feed(message(MSG_P2P_ALIVE_D2C, ZOLT_ROUTE_D2C, {}, 0, 0x3344));
    std::vector<uint8_t> id(8);
    cms::store_le32(id.data(), 0x11223344);
    cms::store_le32(id.data() + 4, 0x55667788);
    feed(message(MSG_P2P_ALIVE_C2D, ZOLT_ROUTE_C2D, id, ZOLT_HF_EXTENDED));
    {
        ZoltSessionGuard g;
        EXPECT_EQ(0u, rec(a).alive);
        EXPECT_EQ(0u, rec(b).alive);
        EXPECT_EQ(1, rec(b).rtt_state);  // a device's peer alive measures the round trip
    }
    // The close for b goes by its payload ID. The close for word 0x9999 finds no session, so a
    // must still check as fine afterwards.
    feed(message(MSG_P2P_CLOSE_C2D, ZOLT_ROUTE_C2D, id, ZOLT_HF_EXTENDED));
    feed(message(MSG_P2P_CLOSE_D2C, ZOLT_ROUTE_D2C, {}, 0, 0x9999));  // no such session
    ZoltSessionInfo info;
    EXPECT_EQ(ZOLT_ER_SESSION_CLOSE_BY_REMOTE, ZOLT_Session_Check(b, &info));
    EXPECT_EQ(0, ZOLT_Session_Check(a, &info));
    // Bit 3 over a payload too short for the ID: nothing.
    feed(message(MSG_P2P_CLOSE_D2C, ZOLT_ROUTE_D2C, {1, 2, 3}, ZOLT_HF_EXTENDED, 0x3344));
    EXPECT_EQ(0, ZOLT_Session_Check(a, &info));
}

TEST_F(Handler, RelayedMessagesNeedTheRelaySessionAndTheRelay)
{
    // A relay-path client session. The first relayed message is dropped because channel 1 is still
    // off, and only the repeat after switching it on is read. The same message from a stranger's
    // port, or with relay ID 0x0abd instead of 0x0abc, never reaches the channel.
    int sid = connected(false, 2, 0);
    feed(dataMsg(MSG_RLY_PACKET_S2C, 1, "relayed", 0x0abc));
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 1));
    feed(dataMsg(MSG_RLY_PACKET_S2C, 1, "relayed", 0x0abc));
    EXPECT_EQ("relayed", readText(sid, 1));
    RawPeer stranger;
    feed(dataMsg(MSG_RLY_PACKET_S2C, 1, "spoofed", 0x0abc), stranger.port());
    feed(dataMsg(MSG_RLY_PACKET_S2C, 1, "other id", 0x0abd));
    EXPECT_EQ("<0>", readText(sid, 1));
    // The relay close is matched by the relay ID in word12 and ends the session as closed by the
    // remote side.
    feed(message(MSG_RLY_CLOSE_S2C, 0x42, {}, 0, 0x0abc));
    ZoltSessionInfo info;
    EXPECT_EQ(ZOLT_ER_SESSION_CLOSE_BY_REMOTE, ZOLT_Session_Check(sid, &info));
}

// ---- knocks and punch-to

// Long punch-to: UID, WAN block at 20, LAN blocks at 36, random ID at 100,
// NAT types at 108 and 112, further WAN blocks at 116 (mode 3).
std::vector<uint8_t> longPunch(size_t len, uint16_t wan_port, uint16_t more_port)
{
    // Only the first WAN block, the random ID and a NAT type of 2 at offset 108 are filled; the
    // LAN blocks and offset 112 stay zero. Payloads of at least 132 bytes also get the first
    // address repeated at 116 and `more_port` at 132, which lets tests check that a repeated
    // address is knocked only once.
    std::vector<uint8_t> p = uidPayload(len);
    zolt_PutAddrBlock(p.data() + 20, htonl(INADDR_LOOPBACK), htons(wan_port));
    cms::store_le32(p.data() + 100, 0x11223344);
    cms::store_le32(p.data() + 104, 0x55667788);
    cms::store_le32(p.data() + 108, 2);
    if (len >= 132) {
        zolt_PutAddrBlock(p.data() + 116, htonl(INADDR_LOOPBACK), htons(wan_port));  // the same again
        zolt_PutAddrBlock(p.data() + 132, htonl(INADDR_LOOPBACK), htons(more_port));
    }
    return p;
}

void Handler::serverNames(uint32_t w0, uint32_t w1)
{
    // The scoped RawPeer is closed at the end of its block, leaving a port that nobody holds, so
    // the device's own knocks toward the punch's WAN address go nowhere. Meanwhile the punch from
    // a listed server makes the handler expect knocks from the loopback address with this ID.
    listPeer();
    uint16_t aside;
    {
        RawPeer gone;
        aside = gone.port();
    }
    std::vector<uint8_t> p = longPunch(116, aside, 0);
    cms::store_le32(p.data() + 100, w0);
    cms::store_le32(p.data() + 104, w1);
    feed(message(MSG_P2P_PUNCH_TO, 0x41, p));
}

TEST_F(Handler, KnockAnswerFromAnAddressAPunchNamedMakesADeviceSession)
{
    // With its own UID set to kUid the library plays the device. The 36-byte punch, the short
    // form, names the peer's port. The short knock answer that follows, with ID 0x4321, then comes
    // from an address the punch named.
    zt2_test_SetOwnUid(kUid);
    listPeer();
    // The server's short punch names the peer.
    std::vector<uint8_t> p = uidPayload(36);
    zolt_PutAddrBlock(p.data() + 20, htonl(INADDR_LOOPBACK), htons(peer_.port()));
    feed(message(MSG_P2P_PUNCH_TO, 0x41, p));
    feed(knockMsg(MSG_P2P_KNOCK_R, false, 0x4321, 0, false, 0x11, 0x0707));
    ZoltSessionGuard g;
    int sid = __Search_SessionByUID(kUid);
    ASSERT_GE(sid, 0);
    const ZoltSessionRecord &s = rec(sid);
    EXPECT_EQ(1, s.h.role);
    EXPECT_EQ(ZOLT_MODE_P2P, s.conn_mode);  // loopback is not a private address
    EXPECT_EQ(ZOLT_PATH_P2P, s.send_path);
    EXPECT_EQ(0x11, s.peer_header_version);
    EXPECT_EQ(0x4321u, s.h.random_id.value);
    EXPECT_EQ(1u, s.h.random_id.kind);
}

TEST_F(Handler, KnockAnswerForAnotherUidWithoutSessionChangesNothing)
{
    // With a foreign own UID and no session for kUid, the knock answer has nothing to attach to,
    // and no session appears.
    zt2_test_SetOwnUid("ZZZZZZZZZZZZZZZZZZZZ");
    feed(knockMsg(MSG_P2P_KNOCK_R, false, 0x4321, 0));
    EXPECT_EQ(-1, __Search_SessionByUID(kUid));
}

TEST_F(Handler, PeerFullEndsTheConnectFromVersion7)
{
    // Each round gets a punching connect that already has its first answer, then a long knock
    // answer with the busy bit set. A sender version of 7 marks the connect failed and keeps it
    // connecting, while version 6 ignores the busy bit and the answer connects. Releasing the
    // record lets the next round start from a free one.
    for (uint8_t version : {7, 6}) {
        int sid = connecting(0);
        {
            ZoltSessionGuard g;
            rec(sid).p2p_state = ZOLT_P2P_PUNCHING;
            rec(sid).first_answer = 1;
        }
        feed(knockMsg(MSG_P2P_KNOCK_R, true, 0x11223344, 0x55667788, true, version));
        ZoltSessionGuard g;
        if (version == 7) {
            EXPECT_EQ(1, rec(sid).connect_failed);
            EXPECT_EQ(ZOLT_STATE_CONNECTING, rec(sid).h.state);
        } else {
            EXPECT_EQ(0, rec(sid).connect_failed);
            EXPECT_EQ(ZOLT_STATE_CONNECTED, rec(sid).h.state);
        }
        _ReleaseSession(&rec(sid));
    }
}

TEST_F(Handler, KnockIsAnsweredWithTheSessionsIdAndBusyBitWhenFull)
{
    // The limit is set between deinitializing and initializing again, so the new library has a
    // single record. The peer must be retargeted because the new socket may have a different port.
    ZOLT_DeInitialize();
    ZOLT_Set_Max_Session_Number(1);
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    peer_.target(zt2_test_LocalPort());
    int sid = connected(true, 1, 1);  // a device, its one record in use
    feed(knockMsg(MSG_P2P_KNOCK, true, 0x11223344, 0x55667788));
    RxMessage m;
    // The answer is 28 bytes long, carries the busy flag, and echoes the session's two ID words at
    // payload offsets 20 and 24.
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_P2P_KNOCK_R}));
    EXPECT_EQ(28, m.h.length);
    EXPECT_EQ(ZOLT_SF_BUSY, m.h.flag_byte);
    EXPECT_EQ(0x11223344u, cms::load_le32(m.payload() + 20));
    EXPECT_EQ(0x55667788u, cms::load_le32(m.payload() + 24));
    (void)sid;
    // Set back to 128 so later initializations in this process are not held to one record.
    ZOLT_Set_Max_Session_Number(128);
}

TEST_F(Handler, KnockConfirmationConnectsAConnectingClient)
{
    // A knock confirmation for a punching client connects it: first_answer becomes 2 and the P2P
    // state becomes connected.
    int sid = connecting(0);
    {
        ZoltSessionGuard g;
        rec(sid).p2p_state = ZOLT_P2P_PUNCHING;
    }
    feed(knockMsg(MSG_P2P_KNOCK_RR, true, 0x11223344, 0x55667788));
    ZoltSessionInfo info;
    EXPECT_EQ(0, ZOLT_Session_Check(sid, &info));
    ZoltSessionGuard g;
    EXPECT_EQ(2, rec(sid).first_answer);
    EXPECT_EQ(ZOLT_P2P_CONNECTED, rec(sid).p2p_state);
}

// A device knocking a client from its extra sockets: the node of one
// client (`client`, random ID 0x11223344 0x55667788), the ports of the
// first sockets that knocked it, and what the client sends to one of them.
struct ExtraSockets {
    // The client's socket. Knocks from the device's extra sockets arrive here, and the test's
    // replies go back out through it.
    RawPeer client;
    const ZoltRandomID id = zolt_TwoWordId(0x11223344, 0x55667788);

    // Registers a try-port node for `rid` on the device side, in extra-sockets mode, with the
    // peer's loopback port as its target. Once a node exists the library opens its extra sockets
    // and starts knocking from them.
    void add(RawPeer &peer, const ZoltRandomID &rid, const char *uid)
    {
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(peer.port());
        AddTryPortNode(&rid, 1, ZOLT_TRY_PORT_SIDE_DEVICE, &t, 1, ZOLT_TRY_PORT_MODE_SOCKETS, uid, 1);
    }
    // Ports of `n` distinct sockets, in the order they knocked.
    std::vector<uint16_t> knockers(size_t n)
    {
        std::vector<uint16_t> ports;
        RxMessage m;
        while (ports.size() < n && client.ReceiveType(&m, {MSG_P2P_KNOCK}, 20000))
            if (std::find(ports.begin(), ports.end(), m.from_port) == ports.end()) ports.push_back(m.from_port);
        return ports;
    }
    // Sends to the socket at `port`; answers the port the reply of type
    // `reply` came from (0: none wanted or none came).
    uint16_t send(uint16_t port, std::vector<uint8_t> msg, uint16_t reply = 0)
    {
        // Retargets the client at one extra socket before sending. A reply is awaited only when a
        // type is asked for, and the port it came from shows which socket answered.
        client.target(port);
        client.Send(msg.data(), msg.size());
        RxMessage m;
        if (!reply || !client.ReceiveType(&m, {reply}, 20000)) return 0;
        return m.from_port;
    }
};

// Crossed knocks: one socket answered the client's guess, the client
// answered another socket's knock, and the device settled on that other
// socket first. The client may have taken the answering socket for the
// session; that socket stays with the session, the sockets nobody answered
// through go at once, and the session's end takes the rest.
TEST_F(Handler, CrossedKnocksKeepTheSocketThatAnsweredTheClient)
{
    // The device has a connecting session (role 1) for kUid, and serverNames makes knocks with its
    // ID expected. A client knock to port[1] is answered from port[1], and a knock answer to
    // port[0] is confirmed from port[0]. That is the crossing: two different sockets each
    // completed a half of the handshake.
    zt2_test_SetOwnUid(kUid);
    const int sid = connecting(1);
    serverNames();
    ExtraSockets x;
    x.add(x.client, x.id, kUid);
    ASSERT_EQ(ZOLT_TRY_PORT_SOCKETS, zolt_TryPortSocketCount());
    const std::vector<uint16_t> port = x.knockers(2);
    ASSERT_EQ(2u, port.size());
    EXPECT_EQ(port[1], x.send(port[1], knockMsg(MSG_P2P_KNOCK, true, 0x11223344, 0x55667788), MSG_P2P_KNOCK_R));
    EXPECT_EQ(port[0], x.send(port[0], knockMsg(MSG_P2P_KNOCK_R, true, 0x11223344, 0x55667788), MSG_P2P_KNOCK_RR));
    // Of the full set, only the two sockets that took part in the handshake stay open.
    EXPECT_EQ(2, zolt_TryPortSocketCount());
    // What the client sends to the socket it took reaches the session.
    x.send(port[1], dataMsg(MSG_P2P_PACKET_C2D, 0, "to the answering socket", 0, true, 0x11223344, 0x55667788));
    EXPECT_EQ("to the answering socket", readText(sid, 0, 20000));
    {
        ZoltSessionGuard g;
        _ReleaseSession(&rec(sid));
    }
    // Releasing the session closes its remaining extra sockets as well, since no other node holds
    // any.
    EXPECT_EQ(0, zolt_TryPortSocketCount());
}

// While a second client's node keeps every extra socket open, a connected
// session keeps what its client may use: a socket a confirmation moved its
// path to (it still sends through it once the other node ends) and one that
// answered its client's knock.
TEST_F(Handler, ConnectedSessionKeepsTheExtraSocketsItsClientMayUse)
{
    // A second node, with a foreign UID and its own ID, keeps all extra sockets open until it is
    // released. First the session settles on port[0] through a knock answer. Then a confirmation
    // through port[1] moves its send connection, which the loop waits for by watching send_conn
    // change. Finally port[2] answers a client knock.
    zt2_test_SetOwnUid(kUid);
    const int sid = connecting(1);
    serverNames();
    ExtraSockets x;
    RawPeer other;
    const ZoltRandomID other_id = zolt_TwoWordId(0x0badf00d, 0x0badf00d);
    x.add(x.client, x.id, kUid);
    x.add(other, other_id, "ZZZZZZZZZZZZZZZZZZZZ");
    const std::vector<uint16_t> port = x.knockers(3);
    ASSERT_EQ(3u, port.size());
    EXPECT_EQ(port[0], x.send(port[0], knockMsg(MSG_P2P_KNOCK_R, true, 0x11223344, 0x55667788), MSG_P2P_KNOCK_RR));
    TConnection *settled;
    {
        ZoltSessionGuard g;
        settled = rec(sid).send_conn;
    }
    x.send(port[1], knockMsg(MSG_P2P_KNOCK_RR, true, 0x11223344, 0x55667788));
    ASSERT_TRUE(cms::test::WaitFor(
        [&] {
            ZoltSessionGuard g;
            return rec(sid).send_conn != settled;
        },
        20000, 1));
    EXPECT_EQ(port[2], x.send(port[2], knockMsg(MSG_P2P_KNOCK, true, 0x11223344, 0x55667788), MSG_P2P_KNOCK_R));
    ReleaseTryPortNode(&other_id);
    // After the other node goes, all three sockets remain: the one first settled on, the one the
    // path moved to, and the one that answered a knock.
    EXPECT_EQ(3, zolt_TryPortSocketCount());
    // Drained so the next D2C is the write's own message and not one of the earlier handshake
    // packets.
    x.client.Drain();
    ASSERT_EQ(5, ZOLT_Session_Write(sid, "moved", 5, 0));
    RxMessage m;
    ASSERT_TRUE(x.client.ReceiveType(&m, {MSG_P2P_PACKET_D2C}, 20000));
    EXPECT_EQ(port[1], m.from_port);
}

TEST_F(Handler, ShortPunchToSendsFillersAndAKnockToItsTarget)
{
    // The peer is listed as a server so its punch is accepted. The 36-byte payload is the short
    // form: the target receives two fillers and then a 24-byte knock.
    listPeer();
    int sid = connecting(0);
    RawPeer target;
    std::vector<uint8_t> p = uidPayload(36);
    zolt_PutAddrBlock(p.data() + 20, htonl(INADDR_LOOPBACK), htons(target.port()));
    feed(message(MSG_P2P_PUNCH_TO, 0x41, p));
    std::vector<uint16_t> got;
    RxMessage m;
    for (int i = 0; i < 3 && target.Receive(&m, 3000); ++i) got.push_back(m.h.type);
    EXPECT_EQ((std::vector<uint16_t>{MSG_P2P_PUNCH_FILLER, MSG_P2P_PUNCH_FILLER, MSG_P2P_KNOCK}), got);
    EXPECT_EQ(24, m.h.length);  // the short form
    ZoltSessionGuard g;
    EXPECT_EQ(1, rec(sid).punch_to_received);
    // The 16-bit form keeps the low half of the first word: 0x11223344 becomes 0x3344. The short
    // knock carries only that, so the session's ID must match what the device will echo back.
    EXPECT_EQ(1u, rec(sid).h.random_id.kind);  // switched to the 16-bit form
    EXPECT_EQ(0x3344u, rec(sid).h.random_id.value);
    EXPECT_EQ(2, rec(sid).rtt_state);
}

// The round-trip stamp is started by the attempt's first step; a later step
// (another punch message, a retry) must not move it.
TEST_F(Handler, RoundTripStampIsStartedOnce)
{
    // A probe already armed (state 2, stamp 12345) is left exactly as it was by another call to
    // the round-trip starter.
    int sid = connecting(0);
    {
        ZoltSessionGuard g;
        rec(sid).rtt_state = 2;
        rec(sid).rtt_value = 12345;
    }
    _ResponseTimeTest(sid);
    ZoltSessionGuard g;
    EXPECT_EQ(2, rec(sid).rtt_state);
    EXPECT_EQ(12345u, rec(sid).rtt_value);
}

TEST_F(Handler, PunchToOver115BytesIsTheLongForm)
{
    // 116 bytes is read as the long form. For this plain connecting record, which is neither
    // punching nor given a peer level, that knocks nothing. The same bytes cut to 115 are handled
    // as the short form and knock the target.
    listPeer();
    connecting(0);
    RawPeer target;
    std::vector<uint8_t> p = uidPayload(116);
    zolt_PutAddrBlock(p.data() + 20, htonl(INADDR_LOOPBACK), htons(target.port()));
    feed(message(MSG_P2P_PUNCH_TO, 0x41, p));
    RxMessage m;
    EXPECT_FALSE(target.Receive(&m, 300));  // not the short form's knock
    p.resize(115);
    feed(message(MSG_P2P_PUNCH_TO, 0x41, p));
    EXPECT_TRUE(target.ReceiveType(&m, {MSG_P2P_KNOCK}));
}

std::vector<uint16_t> knockTypes(RawPeer &peer)
{
    // Up to three messages, waiting at most 3 s for each, and only their types are kept.
    std::vector<uint16_t> got;
    RxMessage m;
    for (int i = 0; i < 3 && peer.Receive(&m, 3000); ++i) got.push_back(m.h.type);
    return got;
}

// A device knocks every address the long form names (each once) from a
// pre-session it takes for the unknown client; mode 3's further addresses
// are read only from a payload that holds them.
TEST_F(Handler, LongPunchToKnocksItsTargetsFromAPreSession)
{
    zt2_test_SetOwnUid(kUid);
    listPeer();
    const std::vector<uint16_t> knock = {MSG_P2P_PUNCH_FILLER, MSG_P2P_PUNCH_FILLER, MSG_P2P_KNOCK};
    // Both lengths are long enough to hold the blocks at 116 and 132. Only 276 is big enough for
    // the handler to read the further WAN section, so `more` is knocked only in that round.
    for (size_t len : {276, 275}) {
        SCOPED_TRACE(len);
        RawPeer wan, more;
        feed(message(MSG_P2P_PUNCH_TO, 0x41, longPunch(len, wan.port(), more.port())));
        EXPECT_EQ(knock, knockTypes(wan));
        RxMessage m;
        if (len == 276)
            EXPECT_EQ(knock, knockTypes(more));
        else
            EXPECT_FALSE(more.Receive(&m, 300));
        EXPECT_FALSE(wan.Receive(&m, 300));  // the repeated address once only
        ZoltSessionGuard g;
        const ZoltRandomID id = zolt_TwoWordId(0x11223344, 0x55667788);
        // The pre-session is keyed by the client's two-word ID. It takes role 1 and the peer NAT
        // type 2 written at payload offset 108.
        const int pre = __Search_PreSessionByClientRandomID(&id);
        ASSERT_GE(pre, 0);
        EXPECT_EQ(1, zolt2_Lib().gPreSessionInfo[pre].role);
        EXPECT_EQ(2, zolt2_Lib().gPreSessionInfo[pre].peer_nat_type);
    }
}

TEST_F(Handler, LongPunchToForAnotherUidOrAConnectingClient)
{
    zt2_test_SetOwnUid("ZZZZZZZZZZZZZZZZZZZZ");
    listPeer();
    RawPeer wan, more;
    RxMessage m;
    // Neither a session nor this device's UID: dropped.
    feed(message(MSG_P2P_PUNCH_TO, 0x41, longPunch(276, wan.port(), more.port())));
    EXPECT_FALSE(wan.Receive(&m, 300));
    // A client's connect with this random ID knocks and keeps the targets.
    int sid = connecting(0);
    {
        ZoltSessionGuard g;
        rec(sid).p2p_state = ZOLT_P2P_PUNCHING;
        rec(sid).h.peer_level = 10;  // the long knock
    }
    feed(message(MSG_P2P_PUNCH_TO, 0x41, longPunch(276, wan.port(), more.port())));
    EXPECT_TRUE(wan.ReceiveType(&m, {MSG_P2P_KNOCK}));
    EXPECT_EQ(28, m.h.length);
    EXPECT_TRUE(more.ReceiveType(&m, {MSG_P2P_KNOCK}));
    ZoltSessionGuard g;
    EXPECT_EQ(1, rec(sid).punch_to_received);
    EXPECT_EQ(2, rec(sid).rtt_state);
    uint32_t ip;
    uint16_t port;
    zolt_GetAddrBlock(rec(sid).punch_wan[1], &ip, &port);
    EXPECT_EQ(htons(more.port()), port);
}

// A punch's NAT type is 32 bits on the wire and the device adds it to its
// own to choose try-port knocking: every value is bounded where it is read,
// so the sum never overflows and no large value reads as a small one.
TEST_F(Handler, PunchNatTypesOfAnyValueAreBoundedWhereRead)
{
    zt2_test_SetOwnUid(kUid);
    listPeer();
    struct Case {
        uint32_t wire;
        uint8_t own;
        bool try_port;
    };
    // Own type and wire type vary per case; only 3+2 and 2+3 start try-port knocking. Two cases
    // only look like them: 0xFFFFFFFB plus 10 wraps to 5 in 32 bits, and 0x105 cut to a byte is 5.
    // Neither may knock. Each case also uses a fresh first ID word so it gets its own pre-session.
    const Case cases[] = {
        {3, 2, true},           {2, 3, true},           {2, 2, false},
        {0x7FFFFFFF, 2, false}, {0x80000000, 3, false}, {0xFFFFFFFB, 10, false},
        {0xFFFFFFFF, 2, false}, {0x105, 0, false},      {255, 3, false},
    };
    RawPeer target;
    uint32_t w0 = 0x00c0ffee;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        zolt2_Lib().nat.type = c.own;
        std::vector<uint8_t> p = longPunch(116, target.port(), 0);
        cms::store_le32(p.data() + 100, ++w0);
        cms::store_le32(p.data() + 108, c.wire);
        feed(message(MSG_P2P_PUNCH_TO, 0x41, p));
        const ZoltRandomID id = zolt_TwoWordId(w0, 0x55667788);
        EXPECT_EQ(c.try_port ? 1 : 0, zolt2_TryPortNodeCount());
        // Releasing the node keeps the count at 0 for the next case, so each count reflects only
        // that case's punch.
        ReleaseTryPortNode(&id);
        ZoltSessionGuard g;
        const int pre = __Search_PreSessionByClientRandomID(&id);
        ASSERT_GE(pre, 0);
        // The stored peer type is the wire value capped at 255: 3 stays 3, while 0x105 and
        // 0xFFFFFFFF become 255.
        EXPECT_EQ(std::min<uint32_t>(c.wire, 255), zolt2_Lib().gPreSessionInfo[pre].peer_nat_type);
    }
}

// ---- a connect's server entries

// Relay answers change only the entry of the answering server: "received"
// (-7) marks it, a grant makes it the server whose relay session is asked for.
TEST_F(Handler, RelayAnswersMoveTheAnsweringServersEntry)
{
    // Two server entries: servers[0] points at `other` and servers[1] at the peer, both at relay
    // state 1. Since every answer is fed from the peer's port, only servers[1] should move.
    int sid = connecting(0);
    RawPeer other;
    {
        ZoltSessionGuard g;
        ZoltSessionRecord &s = rec(sid);
        s.relay_state = 1;
        ASSERT_EQ(0, zolt_netaddr_put_content("::ffff:127.0.0.1", htons(other.port()), &s.servers[0].udp_addr));
        ASSERT_EQ(0, zolt_netaddr_put_content("::ffff:127.0.0.1", htons(peer_.port()), &s.servers[1].udp_addr));
        s.servers[0].relay_state = s.servers[1].relay_state = 1;
    }
    // Builds the payload from the UID, the result at offset 20, and the connect's two ID words at
    // 24 and 28, so the answer can be matched to this session.
    auto answer = [&](int32_t result) {
        std::vector<uint8_t> p = uidPayload(32);
        cms::store_le32(p.data() + 20, (uint32_t)result);
        cms::store_le32(p.data() + 24, 0x11223344);
        cms::store_le32(p.data() + 28, 0x55667788);
        feed(message(MSG_RLY_REQUEST_R, 0x41, p));
    };
    answer(-7);
    {
        ZoltSessionGuard g;
        EXPECT_EQ(2, rec(sid).servers[1].relay_state);
        EXPECT_EQ(1, rec(sid).servers[0].relay_state);
    }
    // Result 0 is a grant. It moves servers[1] to state 3 and marks it as wanting relay session
    // information. The session's relay state becomes 4 and the granting server becomes its relay
    // server.
    answer(0);
    ZoltSessionGuard g;
    const ZoltSessionRecord &s = rec(sid);
    EXPECT_EQ(3, s.servers[1].relay_state);
    EXPECT_EQ(1, s.servers[1].info_wanted);
    EXPECT_EQ(0, s.servers[0].info_wanted);
    EXPECT_EQ(4, s.relay_state);
    EXPECT_EQ(0, Check_Addr_TheSame(&s.relay_server, &s.servers[1].udp_addr));
}

// The connect report goes to servers of version 12 and later only, with the
// own WAN addresses the servers saw and the time since this connect began.
TEST_F(Handler, ConnectReportGoesToNewerServersOnly)
{
    int sid = connecting(0);
    RawPeer v12, v11;
    zolt_ResetNatKnowledge();
    for (uint16_t port : {1000, 1001}) {
        std::vector<uint8_t> block(16);
        zolt_PutAddrBlock(block.data(), htonl(0x0A000001), htons(port));
        feed(message(MSG_HELLO1_R, 0x43, block));
    }
    {
        ZoltSessionGuard g;
        ZoltSessionRecord &s = rec(sid);
        ASSERT_EQ(0, zolt_netaddr_put_content("::ffff:127.0.0.1", htons(v12.port()), &s.servers[0].udp_addr));
        ASSERT_EQ(0, zolt_netaddr_put_content("::ffff:127.0.0.1", htons(v11.port()), &s.servers[1].udp_addr));
        s.servers[0].proto_version = 12;
        s.servers[1].proto_version = 11;
        // The connect start is backdated by 5 s so the reported elapsed time can be checked
        // against a known minimum.
        s.connect.start_ms = pelk_platform_NowMs() - 5000;
        SendConnectResult(sid, -42, 0xFF, "::ffff:127.0.0.1", htons(4000), 1);
    }
    RxMessage m;
    ASSERT_TRUE(v12.ReceiveType(&m, {MSG_CONNECT_REPORT}));
    // A 528-byte report. It holds the UID, the result byte at 38, the result code at 40, the first
    // ID word at 52, the peer address at 508, own WAN blocks from 124 in 16-byte steps,
    // per-address flags from 444, and elapsed milliseconds at 524.
    EXPECT_EQ(528, m.h.length);
    EXPECT_EQ(0, memcmp(m.payload(), kUid, 20));
    EXPECT_EQ(0xFF, m.payload()[38]);
    EXPECT_EQ((uint32_t)-42, cms::load_le32(m.payload() + 40));
    EXPECT_EQ(0x11223344u, cms::load_le32(m.payload() + 52));
    uint32_t ip;
    uint16_t port;
    zolt_GetAddrBlock(m.payload() + 508, &ip, &port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), ip);
    EXPECT_EQ(htons(4000), port);
    zolt_GetAddrBlock(m.payload() + 124, &ip, &port);
    EXPECT_EQ(htonl(0x0A000001), ip);
    EXPECT_EQ(htons(1001), port);
    EXPECT_EQ(1u, cms::load_le32(m.payload() + 444));  // its port moved
    zolt_GetAddrBlock(m.payload() + 140, &ip, &port);
    EXPECT_EQ(0u, ip);
    const uint32_t elapsed = cms::load_le32(m.payload() + 524);
    EXPECT_GE(elapsed, 5000u);
    EXPECT_LT(elapsed, 5000u + 600000u);
    // The version-11 server must get nothing; 300 ms is the wait allowed for a stray report.
    EXPECT_FALSE(v11.Receive(&m, 300));
    // The same list goes into the hole-punching requests.
    ZoltSessionGuard g;
    // Building the hole-punching wire request under the guard exposes the engine's WAN callback,
    // which must list the same newest-first addresses and flags as the report.
    zolt_ConnectWire(sid, true, 60000);
    const p2pconn::Engine &e = rec(sid).connect;
    sockaddr_in wan[8];
    uint32_t flags[8];
    e.env->wan(e.ctx, wan, flags);
    EXPECT_EQ(htonl(0x0A000001), wan[0].sin_addr.s_addr);
    EXPECT_EQ(htons(1001), wan[0].sin_port);
    EXPECT_EQ(1u, flags[0]);
    EXPECT_EQ(0u, wan[1].sin_addr.s_addr);
}

// ---- LAN search, device and client side

std::vector<uint8_t> lanSearch(uint16_t type, uint32_t kind, uint32_t round = 0, const char *uid = kUid)
{
    // Encodes a LAN search with fixed version and ID words into a 128-byte buffer, trimmed to its
    // encoded length. A null `uid` leaves the UID field as LanSearch constructs it, a search the
    // device still answers.
    std::vector<uint8_t> m(128);
    LanSearch s;
    if (uid) memcpy(s.uid, uid, 20);
    s.version = 0x03010200;
    s.w0 = 0x11223344;
    s.w1 = 0x55667788;
    s.kind = kind;
    s.round = round;
    m.resize((size_t)EncodeLanSearch(m.data(), m.size(), type, s, 0));
    return m;
}

TEST_F(Handler, DeviceAnswersSearchesAndTakesAClientOnItsLanPath)
{
    zt2_test_SetOwnUid(kUid);
    RxMessage m;
    // An anonymous search gets the 184-byte answer with kind 0 at payload offset 180. The
    // delayed-send table then sends it a second time.
    feed(lanSearch(MSG_LAN_SEARCH, 0, 0, nullptr));
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_LAN_SEARCH_R}));
    EXPECT_EQ(184, m.h.length);
    EXPECT_EQ(0u, cms::load_le32(m.payload() + 180));
    // Its repeat from the delayed-send table.
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_LAN_SEARCH_R}));
    EXPECT_EQ(0u, cms::load_le32(m.payload() + 180));
    feed(lanSearch(MSG_LAN_SEARCH, 0, 0, "SOMEONEELSEXXXXXXXXX"));
    EXPECT_FALSE(peer_.ReceiveType(&m, {MSG_LAN_SEARCH_R}, 200));
    // Older searcher: the 168-byte answer with its address.
    std::vector<uint8_t> old = lanSearch(MSG_LAN_SEARCH, 0);
    old.resize(16 + 30);
    cms::store_le16(old.data() + 4, 30);
    feed(old);
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_LAN_SEARCH_R}));
    EXPECT_EQ(168, m.h.length);
    uint16_t seen_port;
    memcpy(&seen_port, m.payload() + 22, 2);
    EXPECT_EQ(peer_.port(), ntohs(seen_port));
    // A client asks to connect: a pre-session answers; its confirmation connects.
    feed(lanSearch(MSG_LAN_SEARCH, 1));
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_LAN_SEARCH_R}));
    EXPECT_EQ(1u, cms::load_le32(m.payload() + 180));
    EXPECT_EQ(0x11223344u, cms::load_le32(m.payload() + 172));
    feed(lanSearch(MSG_LAN_SEARCH, 2));
    ZoltRandomID id = zolt_TwoWordId(0x11223344, 0x55667788);
    int sid = __Search_SessionByClientRandomID(&id, 1);
    ASSERT_GE(sid, 0);
    ZoltSessionGuard g;
    EXPECT_EQ(ZOLT_PATH_LAN, rec(sid).send_path);
    EXPECT_EQ(ZOLT_MODE_LAN, rec(sid).conn_mode);
    EXPECT_EQ(ZOLT_LAN_CONNECTED, rec(sid).h.lan_search_state);
    EXPECT_EQ(1, rec(sid).h.role);
}

TEST_F(Handler, SearchWithRoundIsAnsweredOnlyForThisProcesssRound)
{
    zt2_test_SetOwnUid(kUid);
    RxMessage m;
    // Searches carrying a round are answered only when it equals this process's round. `mine % 15
    // + 1` always differs from `mine`: 15 gives 1 and 3 gives 4, for example.
    uint32_t mine = zolt_LanSearchRound();
    feed(lanSearch(MSG_LAN_SEARCH3, 0, mine % 15 + 1));
    EXPECT_FALSE(peer_.ReceiveType(&m, {MSG_LAN_SEARCH_R}, 200));
    feed(lanSearch(MSG_LAN_SEARCH3, 0, mine));
    EXPECT_TRUE(peer_.ReceiveType(&m, {MSG_LAN_SEARCH_R}));
}

TEST_F(Handler, SearchAnswerConnectsAConnectingClientAndConfirms)
{
    // A searching client gets a kind-1 answer from the device. It confirms with a LAN search
    // carrying kind 2 at payload offset 48, and its session connects on the LAN path.
    int sid = connecting(0);
    {
        ZoltSessionGuard g;
        rec(sid).h.lan_search_state = ZOLT_LAN_SEARCHING;
    }
    LanSearchR a;
    memcpy(a.uid, kUid, 20);
    a.version = 0x03010200;
    a.w0 = 0x11223344;
    a.w1 = 0x55667788;
    a.kind = 1;
    std::vector<uint8_t> m(256);
    m.resize((size_t)EncodeLanSearchR(m.data(), m.size(), a));
    feed(m);
    RxMessage r;
    ASSERT_TRUE(peer_.ReceiveType(&r, {MSG_LAN_SEARCH}));
    EXPECT_EQ(2u, cms::load_le32(r.payload() + 48));
    ZoltSessionInfo info;
    EXPECT_EQ(0, ZOLT_Session_Check(sid, &info));
    ZoltSessionGuard g;
    EXPECT_EQ(ZOLT_LAN_CONNECTED, rec(sid).h.lan_search_state);
    EXPECT_EQ(ZOLT_PATH_LAN, rec(sid).send_path);
}

// ---- relay

TEST_F(Handler, RelayKnockIsAnsweredForTheOwnUidOnly)
{
    RxMessage m;
    // The peer is a server of both devices the library acts as below.
    zt2_test_ListServer("ZZZZZZZZZZZZZZZZZZZZ", "127.0.0.1", peer_.port());
    listPeer();
    zt2_test_SetOwnUid("ZZZZZZZZZZZZZZZZZZZZ");
    feed(message(MSG_RLY_KNOCK, 0x41, uidPayload(28)));
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_RLY_KNOCK}));
    EXPECT_EQ(-1, (int32_t)cms::load_le32(m.payload() + 20));
    EXPECT_EQ(32, m.h.length);
    zt2_test_SetOwnUid(kUid);
    feed(message(MSG_RLY_KNOCK, 0x41, uidPayload(20)));
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_RLY_KNOCK}));
    EXPECT_EQ(0, (int32_t)cms::load_le32(m.payload() + 20));
    EXPECT_EQ(24, m.h.length);
    int sid = __Search_OnConnectSessionByUID(kUid);
    ASSERT_GE(sid, 0);
    ZoltSessionGuard g;
    EXPECT_EQ(1, rec(sid).h.role);
}

TEST_F(Handler, RelayRequestAnswersSetTheConnectFlags)
{
    // A member-pointer table: each relay refusal code sets one flag on the connect's record. Each
    // record is released afterwards so the next case starts clean.
    struct Case {
        int32_t result;
        uint8_t ZoltSessionRecord::*flag;
    } cases[] = {{-6, &ZoltSessionRecord::multi_login},
                 {-5, &ZoltSessionRecord::device_no_relay},
                 {-1, &ZoltSessionRecord::connect_failed}};
    for (const Case &c : cases) {
        int sid = connecting(0);
        std::vector<uint8_t> p = uidPayload(24);
        cms::store_le32(p.data() + 20, (uint32_t)c.result);
        feed(message(MSG_RLY_REQUEST_R, 0x42, p));
        ZoltSessionGuard g;
        EXPECT_EQ(1, rec(sid).*c.flag) << c.result;
        _ReleaseSession(&rec(sid));
    }
    // A zero result, on a connect that has its first answer and an armed round-trip probe,
    // completes the probe (state 1) and allows a partial connect.
    int sid = connecting(0);
    {
        ZoltSessionGuard g;
        rec(sid).first_answer = 1;
        rec(sid).rtt_state = 2;
        rec(sid).rtt_value = (uint32_t)ozk_monotonic_ms();
    }
    feed(message(MSG_RLY_REQUEST_R, 0x42, uidPayload(24)));
    ZoltSessionGuard g;
    EXPECT_EQ(1, rec(sid).rtt_state);
    EXPECT_EQ(1, rec(sid).partial_allowed);
}

TEST_F(Handler, RelaySessionInformationConnectsAClientThroughTheRelay)
{
    // Relay state 4 is where a grant leaves a connect, as in
    // RelayAnswersMoveTheAnsweringServersEntry. Information carrying relay session 0x0777 at
    // payload offset 20, from a version-10 sender, connects the client in relay mode with state 5
    // and reliable transfer on.
    int sid = connecting(0);
    {
        ZoltSessionGuard g;
        rec(sid).relay_state = 4;
    }
    std::vector<uint8_t> p = uidPayload(44);
    cms::store_le16(p.data() + 20, 0x0777);
    feed(message(MSG_RLY_SESSION_INFO, 0x43, p, 0, 0, 10));
    ZoltSessionInfo info;
    ASSERT_EQ(0, ZOLT_Session_Check(sid, &info));
    EXPECT_EQ(ZOLT_MODE_RELAY, info.Mode);
    ZoltSessionGuard g;
    EXPECT_EQ(0x0777, rec(sid).relay_sid);
    EXPECT_EQ(ZOLT_PATH_UDP_RELAY, rec(sid).send_path);
    EXPECT_EQ(5, rec(sid).relay_state);
    EXPECT_EQ(1, rec(sid).reliable_support);
    // The same relay session again is ignored.
    rec(sid).relay_state = 77;
    feed(message(MSG_RLY_SESSION_INFO, 0x43, p, 0, 0, 10));
    EXPECT_EQ(77, rec(sid).relay_state);
}

// ---- servers

std::vector<std::string> gLogin;
// Records each login state the library reports through its callback, in order.
void onLogin(unsigned int state) { gLogin.push_back(std::to_string(state)); }

TEST_F(Handler, ServerAnswersToTheDevice)
{
    zt2_test_SetOwnUid(kUid);
    gLogin.clear();
    ZOLT_Get_Login_Info_ByCallBackFn(onLogin);
    // Earlier failures are preset. The login answer must report state 4 both through the callback
    // and through the query call.
    zolt2_Lib().login.failed = 3;
    feed(message(MSG_DEVICE_LOGIN_R, 0x41, uidPayload(36)));
    EXPECT_EQ(std::vector<std::string>{"4"}, gLogin);
    unsigned int state = 0;
    EXPECT_EQ(0, ZOLT_Get_Login_Info(&state));
    EXPECT_EQ(4u, state);
    feed(message(MSG_DEVICE_LOGIN_FLAG_SET, 0x41, uidPayload(20)));
    feed(message(MSG_DEVICE_LOGIN_FLAG_SET, 0x41, uidPayload(20)));  // no change: no call
    feed(message(MSG_DEVICE_LOGIN_FLAG_CLEAR, 0x41, uidPayload(20)));
    // The flag-set answer adds 8 to the state (4 becomes 12), the repeated set changes nothing and
    // so calls nothing, and the clear goes back to 4.
    EXPECT_EQ((std::vector<std::string>{"4", "12", "4"}), gLogin);
    EXPECT_EQ(8, zolt2_Lib().gNBLoginState.load());
    feed(message(MSG_NO_TCP_SUPPORT, 0x81, uidPayload(20)));
    EXPECT_EQ(1, zolt2_Lib().gDeviceSessionInfo.no_tcp_support);
    // Another device's answers change nothing.
    gLogin.clear();
    std::vector<uint8_t> other = uidPayload(36);
    other[0] = 'Z';
    feed(message(MSG_DEVICE_LOGIN_FLAG_SET, 0x41, other));
    EXPECT_TRUE(gLogin.empty());
}

TEST_F(Handler, HelloAnswersMoveGreetingSessionsOn)
{
    // A connecting record waits at UDP query state 3. The first hello answer comes from one port
    // above the peer's, an address that is neither master nor listed server, so it must leave the
    // hello flag at 0.
    int sid = connecting(0);
    {
        ZoltSessionGuard g;
        rec(sid).udp_query_state = 3;
    }
    std::vector<uint8_t> block(16);
    zolt_PutAddrBlock(block.data(), htonl(0x0A000001), htons(1000));
    // Not from a master or a listed server: dropped.
    feed(message(MSG_HELLO1_R, 0x43, block), (uint16_t)(peer_.port() + 1));
    EXPECT_EQ(0, zolt2_Lib().gbFlagServerHello.load());
    feed(message(MSG_HELLO1_R, 0x43, block));
    EXPECT_EQ(1, zolt2_Lib().gbFlagServerHello.load());
    {
        ZoltSessionGuard g;
        EXPECT_EQ(4, rec(sid).udp_query_state);
    }
    // The "other" diagnostic hello answer sets the NAT type to 1 and marks UDP as blocked.
    zolt2_Lib().nat.type = 0;
    feed(message(MSG_DIAG_HELLO_R_OTHER, 0x43, {}));
    EXPECT_EQ(1, zolt2_Lib().nat.type.load());
    EXPECT_EQ(1, zolt2_Lib().nat.udp_blocked.load());
}

// The NAT type from the addresses the servers' hello answers saw, and the
// own WAN addresses they leave (newest first; flag bit 0: that address's
// port moved). Each case starts with no knowledge.
TEST_F(Handler, HelloAnswersClassifyTheNat)
{
    struct Seen {
        uint32_t ip;
        uint16_t port;
    };
    struct Want {
        uint32_t ip;
        uint16_t port;
        uint32_t flags;
    };
    const struct Case {
        const char *what;
        std::vector<Seen> seen;
        uint8_t type;
        std::vector<Want> wan;
    } cases[] = {
        {"one answer: not known yet", {{0x0A000001, 1000}}, 0, {{0x0A000001, 1000, 0}}},
        {"the same mapping twice", {{0x0A000001, 1000}, {0x0A000001, 1000}}, 2, {{0x0A000001, 1000, 0}}},
        {"the port moves", {{0x0A000001, 1000}, {0x0A000001, 1001}}, 3, {{0x0A000001, 1001, 1}}},
        {"once moving, always",
         {{0x0A000001, 1000}, {0x0A000001, 1001}, {0x0A000001, 1001}},
         3,
         {{0x0A000001, 1001, 1}}},
        {"another address",
         {{0x0A000001, 1000}, {0x0A000002, 1000}},
         3,
         {{0x0A000002, 1000, 0}, {0x0A000001, 1000, 0}}},
    };
    // Each case clears the NAT type and knowledge, then feeds its hello answers in order. Only
    // non-zero addresses are gathered, so `got` lists just the addresses the library kept, newest
    // first.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zolt2_Lib().nat.type = 0;
        zolt_ResetNatKnowledge();
        for (const Seen &v : c.seen) {
            std::vector<uint8_t> block(16);
            zolt_PutAddrBlock(block.data(), htonl(v.ip), htons(v.port));
            feed(message(MSG_HELLO1_R, 0x43, block));
        }
        EXPECT_EQ(c.type, zolt2_Lib().nat.type.load());
        ZoltWanAddr wan[ZOLT_OWN_WAN_ADDRS];
        zolt_OwnWanAddrs(wan);
        std::vector<Want> got;
        for (const ZoltWanAddr &w : wan)
            if (w.ip_n != 0) got.push_back({ntohl(w.ip_n), ntohs(w.port_n), w.flags});
        ASSERT_EQ(c.wan.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.wan[i].ip, got[i].ip) << i;
            EXPECT_EQ(c.wan[i].port, got[i].port) << i;
            EXPECT_EQ(c.wan[i].flags, got[i].flags) << i;
        }
    }
    // Nine addresses: the oldest drops out.
    zolt_ResetNatKnowledge();
    for (uint32_t i = 1; i <= 9; ++i) {
        std::vector<uint8_t> block(16);
        zolt_PutAddrBlock(block.data(), htonl(0x0A000000 + i), htons(1000));
        feed(message(MSG_HELLO1_R, 0x43, block));
    }
    ZoltWanAddr wan[ZOLT_OWN_WAN_ADDRS];
    zolt_OwnWanAddrs(wan);
    EXPECT_EQ(0x0A000009u, ntohl(wan[0].ip_n));
    EXPECT_EQ(0x0A000002u, ntohl(wan[ZOLT_OWN_WAN_ADDRS - 1].ip_n));
}

TEST_F(Handler, PrecheckAnswerChoosesTheStrategy)
{
    struct Case {
        uint8_t sender_version;
        uint32_t device_version;
        int strategy;
        uint8_t form;
    } cases[] = {{10, 0x010E0000, 1, 10}, {9, 0x010E0000, 2, 0}, {10, 0x010D0000, 2, 0}};
    for (const Case &c : cases) {
        int sid = connecting(0);
        {
            ZoltSessionGuard g;
            rec(sid).udp_query_state = 5;
        }
        std::vector<uint8_t> p = uidPayload(44);
        p[36] = 3;
        cms::store_le32(p.data() + 40, c.device_version);
        feed(message(MSG_P2P_PRECHECK1_R, 0x42, p, 0, 0, c.sender_version));
        ZoltSessionGuard g;
        EXPECT_EQ(c.strategy, rec(sid).strategy);
        EXPECT_EQ(c.form, rec(sid).msg_form_version);
        EXPECT_EQ(6, rec(sid).udp_query_state);
        EXPECT_EQ(3, rec(sid).h.peer_nat_type);
        EXPECT_EQ(c.device_version, rec(sid).peer_lib_version);
        _ReleaseSession(&rec(sid));
    }
}

TEST_F(Handler, CapabilityQueryAndPingAreAnswered)
{
    // The library plays the device, with the server-hello flag set. A query for another UID is
    // answered with -1, and one from a version-5 sender is not answered at all.
    zt2_test_SetOwnUid(kUid);
    zolt2_Lib().gbFlagServerHello = 1;
    RxMessage m;
    feed(message(MSG_QUREY_CAPABILITY, ZOLT_ROUTE_C2D, uidPayload(28)));
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_QUREY_CAPABILITY_R}));
    EXPECT_EQ(2, (int32_t)cms::load_le32(m.payload() + 28));  // hello flag plus 1
    std::vector<uint8_t> other = uidPayload(28);
    other[3] = '?';
    feed(message(MSG_QUREY_CAPABILITY, ZOLT_ROUTE_C2D, other));
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_QUREY_CAPABILITY_R}));
    EXPECT_EQ(-1, (int32_t)cms::load_le32(m.payload() + 28));
    feed(message(MSG_QUREY_CAPABILITY, ZOLT_ROUTE_C2D, uidPayload(28), 0, 0, 5));  // too old: no answer
    EXPECT_FALSE(peer_.ReceiveType(&m, {MSG_QUREY_CAPABILITY_R}, 200));

    // The ping's 4-byte token, written at offset 20, comes back at offset 24 of the
    // acknowledgement.
    std::vector<uint8_t> ping = uidPayload(28);
    cms::store_le32(ping.data() + 20, 0xA1A2A3A4);
    feed(message(DIAG_PING_MODULE, 0x43, ping));
    ASSERT_TRUE(peer_.ReceiveType(&m, {DIAG_PING_MODULE_ACK}));
    EXPECT_EQ(0xA1A2A3A4u, cms::load_le32(m.payload() + 24));
}

TEST_F(Handler, CapabilityQueryEndsWhenTheAnswerComes)
{
    // This end asks "the device on the local host", played by the raw peer.
    zolt2_Lib().gSearchPort = peer_.port();
    ZoltCapabilityRecord rec{};
    std::thread device([&] {
        RxMessage m;
        if (!peer_.ReceiveType(&m, {MSG_QUREY_CAPABILITY}, 5000)) return;
        CapabilityR a;
        memcpy(a.uid, kUid, 20);
        a.count = 2;
        for (int i = 0; i < 7; ++i) a.caps[i] = (uint8_t)(i + 1);
        std::vector<uint8_t> msg(128);
        msg.resize((size_t)EncodeCapabilityR(msg.data(), msg.size(), a));
        feed(msg);
    });
    EXPECT_EQ(0, ZOLT_Get_Capability(kUid, &rec, ZOLT_CALL_GUARD));
    device.join();
    EXPECT_EQ(2, rec.Count);
    EXPECT_EQ(0, memcmp(kUid, rec.UID, 20));
    EXPECT_EQ(1, rec.Cap4[0]);
    EXPECT_EQ(7, rec.Cap1);
    // Set back to this value so later tests query the usual search port.
    zolt2_Lib().gSearchPort = 32761;
}

TEST_F(Handler, QueryAnswerKeepsTheCapabilityRecord)
{
    // The seven capability bytes at payload offset 44 are copied into the connect's record along
    // with the UID head.
    int sid = connecting(0);
    std::vector<uint8_t> p = uidPayload(60);
    for (int i = 0; i < 7; ++i) p[44 + i] = 9;
    feed(message(MSG_QUREY_DEVICE4_R, 0x83, p));
    ZoltSessionGuard g;
    EXPECT_EQ(9, rec(sid).capability.caps[6]);
    EXPECT_EQ(0, memcmp(kUid, rec(sid).capability.head, 20));
}

TEST_F(Handler, QueryAnswer2ClearsTheSecondCapabilityWithoutServerBits)
{
    // An all-zero 108-byte answer after the UID clears the second capability and sets caps[1] to
    // 1.
    int sid = connecting(0);
    std::vector<uint8_t> p(108, 0);
    memcpy(p.data(), kUid, 20);
    feed(message(MSG_QUREY_DEVICE2_R, 0x83, p));
    ZoltSessionGuard g;
    EXPECT_EQ(0, rec(sid).capability.caps[2]);
    EXPECT_EQ(1, rec(sid).capability.caps[1]);
}

TEST_F(Handler, MoreServerAnswers)
{
    zt2_test_SetOwnUid(kUid);
    // The login answer: bit 2, failures forgotten, non-blocking login state 8.
    zolt2_Lib().login.failed = 2;
    zolt2_Lib().login.info = 0;
    std::vector<uint8_t> login = uidPayload(36);
    zolt_PutAddrBlock(login.data() + 20, htonl(0x0A000009), htons(7000));
    feed(message(MSG_DEVICE_LOGIN1_R, 0x41, login));
    EXPECT_EQ(4u, zolt2_Lib().login.info.load());
    EXPECT_EQ(0, zolt2_Lib().login.failed.load());
    EXPECT_EQ(8, zolt2_Lib().gNBLoginState.load());
    // A server that cannot take UDP from this host.
    zolt2_Lib().nat.type = 0;
    feed(message(MSG_QUERY_DEVICE2_R_OTHER, 0x83, {}));
    EXPECT_EQ(1, zolt2_Lib().nat.type.load());
    // A multi-login result while the connect waits for its first answer.
    zt2_test_SetOwnUid(nullptr);
    int sid = connecting(0);
    {
        ZoltSessionGuard g;
        rec(sid).first_answer = 1;
        rec(sid).udp_query_state = 1;
    }
    std::vector<uint8_t> result = uidPayload(24);
    cms::store_le32(result.data() + 20, (uint32_t)-6);
    feed(message(MSG_P2P_PRECHECK_RESULT, 0x42, result));
    // Query answer 5 with a server list: the UDP query moves on.
    std::vector<uint8_t> q5 = uidPayload(56 + 4 + 16);
    cms::store_le16(q5.data() + 54, 1);
    q5[56] = 2;
    cms::store_le16(q5.data() + 58, 16);
    feed(message(MSG_QUERY_DEVICE5_R, 0x83, q5));
    ZoltSessionGuard g;
    EXPECT_EQ(1, rec(sid).multi_login);
    EXPECT_EQ(2, rec(sid).udp_query_state);
}

TEST_F(Handler, ShortSearchAnswerPunchesAndKnocksTheDevice)
{
    // A short search answer names the address where the device saw this client. The client reacts
    // by sending the peer a punch-to with that port at payload offset 22, and a 24-byte short
    // knock. It then searches again with its ID switched to the 16-bit form.
    int sid = connecting(0);
    {
        ZoltSessionGuard g;
        rec(sid).h.lan_search_state = ZOLT_LAN_SEARCHING;
    }
    RawPeer target;  // where the answer says the device saw us
    LanSearchR a;
    memcpy(a.uid, kUid, 20);
    a.long_form = false;
    a.seen_ip = htonl(INADDR_LOOPBACK);
    a.seen_port = htons(target.port());
    std::vector<uint8_t> m(256);
    m.resize((size_t)EncodeLanSearchR(m.data(), m.size(), a));
    feed(m);
    RxMessage r;
    ASSERT_TRUE(peer_.ReceiveType(&r, {MSG_P2P_PUNCH_TO}));
    uint16_t port;
    memcpy(&port, r.payload() + 22, 2);
    EXPECT_EQ(target.port(), ntohs(port));
    ASSERT_TRUE(peer_.ReceiveType(&r, {MSG_P2P_KNOCK}));
    EXPECT_EQ(24, r.h.length);
    ZoltSessionGuard g;
    EXPECT_EQ(ZOLT_LAN_SEARCHING_AGAIN, rec(sid).h.lan_search_state);
    EXPECT_EQ(1u, rec(sid).h.random_id.kind);
}

TEST_F(Handler, LongRelaySessionInformationMovesADevicesPreSession)
{
    zt2_test_SetOwnUid(kUid);
    listPeer();
    // The relay server announced the client: a pre-session holds its ID.
    std::vector<uint8_t> knock = uidPayload(28);
    cms::store_le32(knock.data() + 20, 0x11223344);
    cms::store_le32(knock.data() + 24, 0x55667788);
    feed(message(MSG_RLY_KNOCK, 0x41, knock));
    ZoltRandomID id = zolt_TwoWordId(0x11223344, 0x55667788);
    ASSERT_GE(__Search_PreSessionByClientRandomID(&id), 0);
    // Long relay information: relay session 0x0888 at offset 20, the client ID at 56 and 60, its
    // library version at 64, header version 12 at 72 and NAT type 3 at 80. It must be answered
    // with the relay session in the header word and the ID echoed, and the pre-session becomes a
    // full device session.
    std::vector<uint8_t> p = uidPayload(96);
    cms::store_le16(p.data() + 20, 0x0888);
    cms::store_le32(p.data() + 56, 0x11223344);
    cms::store_le32(p.data() + 60, 0x55667788);
    cms::store_le32(p.data() + 64, 0x03010200);
    p[72] = 12;
    p[80] = 3;
    feed(message(MSG_RLY_SESSION_INFO, 0x43, p, 0, 0, 10));
    RxMessage r;
    ASSERT_TRUE(peer_.ReceiveType(&r, {MSG_RLY_SESSION_INFO_R}));
    EXPECT_EQ(0x0888, r.h.session_word);
    EXPECT_EQ(0x11223344u, cms::load_le32(r.payload() + 20));
    int sid = __Search_SessionByClientRandomID(&id, 1);
    ASSERT_GE(sid, 0);
    EXPECT_EQ(-1, __Search_PreSessionByClientRandomID(&id));
    ZoltSessionGuard g;
    EXPECT_EQ(1, rec(sid).h.role);
    EXPECT_EQ(ZOLT_MODE_RELAY, rec(sid).conn_mode);
    EXPECT_EQ(0x0888, rec(sid).relay_sid);
    EXPECT_EQ(12, rec(sid).peer_header_version);
    EXPECT_EQ(3, rec(sid).h.peer_nat_type);
    EXPECT_EQ(0x03010200u, rec(sid).peer_lib_version);
}

TEST_F(Handler, IgnoredTypesChangeNothing)
{
    // Unhandled types carry the session's short ID in word12 and a UID-led payload. Still the
    // session must stay fine and count no received packet.
    int sid = connected(false);
    for (uint16_t type : {0x100A, 0xFFFF, 0x7777, 0x0801}) feed(message(type, 0x33, uidPayload(60), 0, 0x3344));
    ZoltSessionInfo info;
    EXPECT_EQ(0, ZOLT_Session_Check(sid, &info));
    EXPECT_EQ(0u, info.RX_Packetcount);
}

// ---- malformed and mutated

// Every case's message cut to every shorter payload, with the header's
// length saying so: the handler reads nothing beyond it (ASan) and makes
// no session of it.
TEST_F(Handler, TruncatedMessagesOfEveryTypeAreHarmless)
{
    // Sessions of every kind are set up so a message of any type has something to match. The UID
    // is placed first whenever the payload is long enough, so parsing gets past the UID checks.
    // Seed 3 makes every run feed the same bytes.
    zt2_test_SetOwnUid(kUid);
    connected(false);
    connected(true, 2, 1);
    connecting(0);
    const uint16_t types[] = {
        MSG_NO_TCP_SUPPORT,   MSG_QUREY_DEVICE2_R,     MSG_QUERY_DEVICE2_R_OTHER, MSG_DEVICE_LOGIN_R,
        MSG_RLY_KNOCK,        MSG_DEVICE_LOGIN1_R,     MSG_DEVICE_LOGIN_FLAG_SET, MSG_RLY_REQUEST_R,
        MSG_P2P_PRECHECK1_R,  MSG_P2P_PRECHECK_RESULT, MSG_DEVICE_NOT_LOGIN,      MSG_P2P_PUNCH_TO,
        MSG_RLY_SESSION_INFO, MSG_P2P_KNOCK,           MSG_P2P_KNOCK_R,           MSG_P2P_KNOCK_RR,
        MSG_P2P_PACKET_C2D,   MSG_P2P_PACKET_D2C,      MSG_P2P_CLOSE_C2D,         MSG_P2P_ALIVE_C2D,
        MSG_RLY_PACKET_S2C,   MSG_RLY_CLOSE_S2D,       MSG_RLY_ALIVE_S2C,         MSG_LAN_SEARCH,
        MSG_LAN_SEARCH_R,     MSG_LAN_SEARCH3,         MSG_QUREY_CAPABILITY,      MSG_QUREY_CAPABILITY_R,
        MSG_HELLO1_R,         MSG_DIAG_HELLO_R,        DIAG_PING_MODULE,          MSG_QUREY_DEVICE4_R,
        MSG_QUERY_DEVICE5_R};
    std::mt19937 rng(3);
    for (uint16_t type : types) {
        // Every length from 0 to 99, then steps of 7 up to 295. Each one is sent with flags 0,
        // 0x04, 0x08 and both bits set, so the extended-head parsing sees every short length.
        for (size_t len = 0; len < 300; len += (len < 100 ? 1 : 7)) {
            std::vector<uint8_t> p(len);
            for (auto &b : p) b = (uint8_t)rng();
            if (len >= 20) memcpy(p.data(), kUid, 20);
            for (uint8_t flags : {0, 0x04, 0x08, 0x0c}) feed(message(type, 0x33, p, flags, 0x3344));
        }
    }
    expectStillServing();
}

TEST_F(Handler, ShortDatagramsAreCountedAndDroppedBeforeUnscrambling)
{
    int sid = connected(false);
    std::vector<uint8_t> m = dataMsg(MSG_P2P_PACKET_D2C, 0, "twelve bytes", 0x3344);
    // The buffer gets exactly the message length here, and `copy` is refilled before each call
    // because the receive path may rewrite the buffer it is given.
    std::vector<uint8_t> wire(m.size());
    m[3] |= ZOLT_HF_SENT;
    zolt_ScrambleForSend(m.data(), wire.data(), m.size());
    uint64_t shorts = zolt2_Lib().gRxCounters.short_datagrams.load(),
             lengths = zolt2_Lib().gRxCounters.bad_length.load();
    const uint8_t keep_nat[4] = {0xCC, 0xAA, 0xAB, 0xAB};
    std::vector<uint8_t> copy(keep_nat, keep_nat + 4);
    // Four bytes and then fifteen bytes, both shorter than the 16-byte header, are counted as
    // short datagrams without being unscrambled.
    P2PConnectionRecvCallback(zolt2_Lib().gP2PConn, "::ffff:127.0.0.1", htons(peer_.port()), copy.data(), 4, nullptr);
    copy.assign(wire.begin(), wire.end());
    // Fifteen bytes, one short of a header, also counts as a short datagram.
    P2PConnectionRecvCallback(zolt2_Lib().gP2PConn, "::ffff:127.0.0.1", htons(peer_.port()), copy.data(), 15, nullptr);
    copy.assign(wire.begin(), wire.end());
    // One byte short of the full message: the header is there but its length exceeds what arrived,
    // so it counts as a bad length. The payload bytes stay as they came.
    P2PConnectionRecvCallback(zolt2_Lib().gP2PConn, "::ffff:127.0.0.1", htons(peer_.port()), copy.data(),
                              (int)m.size() - 1, nullptr);
    EXPECT_EQ(0, memcmp(copy.data() + 16, wire.data() + 16, m.size() - 17)) << "the payload stays as it came";
    EXPECT_EQ(shorts + 2, zolt2_Lib().gRxCounters.short_datagrams.load());
    EXPECT_EQ(lengths + 1, zolt2_Lib().gRxCounters.bad_length.load());
    EXPECT_EQ("<0>", readText(sid, 0));
    copy.assign(wire.begin(), wire.end());
    // The same bytes at full length are delivered, which shows the earlier rejections left the
    // session able to receive.
    P2PConnectionRecvCallback(zolt2_Lib().gP2PConn, "::ffff:127.0.0.1", htons(peer_.port()), copy.data(), (int)m.size(),
                              nullptr);
    EXPECT_EQ("twelve bytes", readText(sid, 0));
}

TEST_F(Handler, MutatedDatagramsThroughTheReceivePath)
{
    // Seven seeds cover knocks, data in both head forms, a LAN search, relay information and query
    // answer 5. Seed 11 fixes the 20000 rounds. Each round XORs 1 to 4 bytes with a non-zero
    // value, so each chosen byte really changes. One round in three also cuts the message to a
    // random length, possibly zero.
    zt2_test_SetOwnUid(kUid);
    int sid = connected(false);
    ZOLT_Session_Channel_ON(sid, 1);
    std::vector<std::vector<uint8_t>> seeds = {
        knockMsg(MSG_P2P_KNOCK, true, 0x11223344, 0x55667788),
        knockMsg(MSG_P2P_KNOCK_R, false, 0x3344, 0),
        dataMsg(MSG_P2P_PACKET_D2C, 1, "payload of a packet", 0x3344),
        dataMsg(MSG_P2P_PACKET_C2D, 1, "extended", 0, true, 0x11223344, 0x55667788),
        lanSearch(MSG_LAN_SEARCH, 1),
        message(MSG_RLY_SESSION_INFO, 0x43, uidPayload(90)),
        message(MSG_QUERY_DEVICE5_R, 0x83, uidPayload(120)),
    };
    std::mt19937 rng(11);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> m = seeds[(size_t)round % seeds.size()];
        for (int k = 0, n = 1 + (int)(rng() % 4); k < n; ++k) m[rng() % m.size()] ^= (uint8_t)(1 + rng() % 255);
        if (rng() % 3 == 0) m.resize(rng() % (m.size() + 1));
        // Onto the wire scrambled or as it stands: the receive path takes it as any datagram.
        std::vector<uint8_t> wire(m.size() + 1);
        if ((round & 1) && m.size() >= 16)
            zolt_ScrambleForSend(m.data(), wire.data(), m.size());
        else if (!m.empty())
            memcpy(wire.data(), m.data(), m.size());
        P2PConnectionRecvCallback(zolt2_Lib().gP2PConn, "::ffff:127.0.0.1", htons(peer_.port()), wire.data(),
                                  (int)m.size(), nullptr);
    }
    // After 20000 mutated datagrams the library must still adopt and serve a fresh session.
    expectStillServing();
}

}  // namespace
