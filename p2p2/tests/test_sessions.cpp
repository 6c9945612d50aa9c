// Sessions and channels, with a bare UDP socket as the peer: what the
// library sends, how reads end, time-outs, closing, and the small calls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_io.h"
#include "raw_peer.h"
#include "subprocess.h"
#include "wait.h"
#include "zentoa_p2p.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_sessions.h"
#include "zt2_test_hooks.h"

namespace {

using cms::test::NowMs;
using cms::test::WaitFor;
using zt2test::RawPeer;
using zt2test::RxMessage;

// Each test starts the library, reads the UDP port it bound and aims the raw peer at that port, so
// the peer sees every datagram the library sends and can answer it; TearDown shuts the library
// down so no session outlives its test.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        lib_port_ = zt2_test_LocalPort();
        // A zero port means there is no bound socket to aim the peer at, so the test stops here.
        ASSERT_NE(0, lib_port_);
        peer_.target(lib_port_);
    }
    void TearDown() override { ZOLT_DeInitialize(); }

    // gtest's ASSERT macros only work in functions returning void, so this helper uses EXPECT and
    // hands back even a negative id; later calls on that id then fail visibly.
    int adopt(bool two_words = true, int path = 1, int role = 0)
    {
        int sid = zt2test::AdoptTowards(peer_, two_words, path, role);
        EXPECT_GE(sid, 0);
        return sid;
    }

    // A data message from the peer (16-bit form: header word 12 names the session).
    void sendData(uint16_t seq, uint8_t channel, const std::string &text, uint16_t word12 = 0x3344)
    {
        uint8_t msg[ZOLT_MESSAGE_MAX];
        zolt2::SessionData m;
        m.role = 1;  // from the device
        // The default 0x3344 is the session word the adopted direct-path session expects and also
        // puts on its own packets.
        m.word12 = word12;
        m.seq = seq;
        m.channel = channel;
        int n =
            zolt2::EncodeSessionData(msg, sizeof msg, m, reinterpret_cast<const uint8_t *>(text.data()), text.size());
        peer_.Send(msg, (size_t)n);
    }

    RawPeer peer_;
    uint16_t lib_port_ = 0;
};

TEST_F(Sessions, WriteSizesAndTheirDatagrams)
{
    // A length of 1388 is accepted and 1389 refused. Each datagram is the payload plus 16 header
    // bytes (1388 + 16 = 1404), and the extension adds 12 more. An empty write still sends 16 + 12
    // = 28 bytes.
    struct Case {
        bool two_words;
        unsigned length;
        int answer;
        size_t datagram;
    } cases[] = {
        {false, 1389, ZOLT_ER_INVALID_ARGUMENT, 0},
        {false, 1388, 1388, 1404},
        {true, 1388, 1388, 1416},  // the random-ID extension adds 12
        {true, 0, 0, 28},
    };
    for (const Case &c : cases) {
        int sid = adopt(c.two_words);
        std::vector<char> data(c.length, 'd');
        EXPECT_EQ(c.answer, ZOLT_Session_Write(sid, data.data(), c.length, 0)) << c.length;
        // A datagram size of 0 marks a refused write that sends nothing, so there is nothing to
        // receive.
        if (c.datagram) {
            RxMessage m;
            size_t raw = 0;
            ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_P2P_PACKET_C2D}, 3000, &raw));
            EXPECT_EQ(c.datagram, raw);
            EXPECT_EQ(MSG_P2P_PACKET_C2D, m.h.type);
            EXPECT_EQ(ZOLT_ROUTE_C2D, m.h.direction);
            EXPECT_EQ(0x11, m.h.version);
            // The two flag values differ only in bit 0x08, which the extension sets.
            EXPECT_EQ(c.two_words ? 0x0a : 0x02, m.h.flags);
            EXPECT_EQ(0x3344, m.h.session_word);
        }
        // Draining before and after the close keeps leftovers and the close messages out of the
        // next case's receive.
        peer_.Drain();
        ZOLT_Session_Close(sid);
        peer_.Drain();
    }
}

// The wait for room is made on the session's send path and answers what a
// write would when there is no session to write on.
TEST_F(Sessions, WaitForRoomOnTheSendPathOrTheWriteError)
{
    int sid = adopt();
    // Answers 1 when the session's socket can take a datagram at once.
    EXPECT_EQ(1, zolt_SessionWaitWritable(sid, 20 * 1000 * 1000));  // an idle UDP socket has room
    ZOLT_Session_Close(sid);
    int error = ZOLT_Session_Write(sid, "x", 1, 0);
    EXPECT_LT(error, 0);
    // Once the session is closed, the wait gives back exactly the negative code a write gets.
    EXPECT_EQ(error, zolt_SessionWaitWritable(sid, 1000));
}

TEST_F(Sessions, SequenceNumbersCountPerChannelAndRelayPathsNameTheRelaySession)
{
    // Path 2 with role 1 makes the library send relay packets from the device side, carrying the
    // relay session word 0x0abc instead of 0x3344.
    int sid = adopt(false, 2, 1);  // a device on a UDP relay path
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 5));
    for (int i = 0; i < 3; ++i) ZOLT_Session_Write(sid, "x", 1, 5);
    ZOLT_Session_Write(sid, "y", 1, 0);
    std::vector<uint16_t> seq5;
    for (int i = 0; i < 4; ++i) {
        RxMessage m;
        ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_RLY_PACKET_D2S}));
        EXPECT_EQ(ZOLT_ROUTE_DEVICE, m.h.direction);
        EXPECT_EQ(0x0abc, m.h.session_word);
        if (m.h.channel == 5) seq5.push_back(m.h.number);
        if (m.h.channel == 0) {
            EXPECT_EQ(0, m.h.number);
        }
    }
    // Channel 5 numbers its three packets 0, 1, 2, while channel 0's one packet still carries 0,
    // so each channel keeps its own counter.
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 2}), seq5);
}

TEST_F(Sessions, SkippedSequenceIsReportedLostOnce)
{
    int sid = adopt(false);
    // Sequence 2 is never sent. Each payload is "p" plus one digit, so every read returns 2 bytes.
    for (uint16_t seq : {0, 1, 3, 4}) sendData(seq, 0, "p" + std::to_string(seq));
    std::vector<int> lost;
    for (int i = 0; i < 4; ++i) {
        char buf[16];
        unsigned short seq = 0;
        // Starting at 9 shows whether the read really writes the lost flag.
        unsigned char l = 9;
        int n = ZOLT_Session_Read_Check_Lost(sid, buf, sizeof buf, 3000, &seq, &l, 0);
        ASSERT_EQ(2, n);
        lost.push_back(l);
    }
    // Only the packet right after the gap (sequence 3) is flagged; sequence 4 follows 3 directly
    // and is not.
    EXPECT_EQ((std::vector<int>{0, 0, 1, 0}), lost);
}

TEST_F(Sessions, ReadTimeOutsAndWakingOnArrival)
{
    int sid = adopt(false);
    char buf[8];
    uint64_t t0 = NowMs();
    // A zero timeout returns 0 at once when nothing is queued, instead of waiting.
    EXPECT_EQ(0, ZOLT_Session_Read(sid, buf, sizeof buf, 0, 0));
    EXPECT_EQ(ZOLT_ER_TIMEOUT, ZOLT_Session_Read(sid, buf, sizeof buf, 25, 0));
    EXPECT_GE(NowMs() - t0, 25u);  // it waited its three 10 ms steps
    // Channel 9 was never turned on.
    EXPECT_EQ(ZOLT_ER_CHANNEL_NOT_ON, ZOLT_Session_Read(sid, buf, sizeof buf, 0, 9));
    // No session was adopted under the next id.
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Session_Read(sid + 1, buf, sizeof buf, 0, 0));
    // The packet arrives about 100 ms into a 20 s read, so a result of 4 ("late") shows the read
    // wakes on arrival rather than at its timeout.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sendData(0, 0, "late");
    });
    EXPECT_EQ(4, ZOLT_Session_Read(sid, buf, sizeof buf, 20000, 0));
    late.join();
    // A packet longer than the buffer: the part that fits.
    sendData(1, 0, "0123456789");
    EXPECT_EQ(3, ZOLT_Session_Read(sid, buf, 3, 3000, 0));
}

// The callbacks are plain function pointers with no context argument, so events go into globals.
// The lock is needed because hasEvent polls from the test thread while the library fires the
// callbacks.
std::mutex gEvLock;
std::vector<std::string> gEvents;
// A status code of -23 is recorded as "S-23".
void onStatus(int, int code)
{
    std::lock_guard<std::mutex> l(gEvLock);
    gEvents.push_back("S" + std::to_string(code));
}
// Only calls with no data are recorded, as "R<channel>:<code>", e.g. "R2:-23"; calls carrying data
// packets are ignored.
void onChannel(int, unsigned char ch, char *data, int, int code)
{
    std::lock_guard<std::mutex> l(gEvLock);
    if (!data) gEvents.push_back("R" + std::to_string(ch) + ":" + std::to_string(code));
}
bool hasEvent(const std::string &e)
{
    std::lock_guard<std::mutex> l(gEvLock);
    for (const auto &x : gEvents)
        if (x == e) return true;
    return false;
}

TEST_F(Sessions, SilentPeerTimesTheSessionOutAtStatusAndChannelCallbacks)
{
    gEvents.clear();
    // The peer never answers, so after this alive timeout the session ends. WaitFor polls every 20
    // ms for up to 20 s.
    ZOLT_Setup_Session_Alive_Timeout(5);
    int sid = adopt(false);
    ASSERT_EQ(0, ZOLT_Session_Check_ByCallBackFn(sid, onStatus));
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 2));
    ZOLT_Session_Set_Channel_RcvCb(sid, 0, onChannel, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_Channel_RcvCb(sid, 2, onChannel, ZOLT_CALL_GUARD);
    EXPECT_TRUE(WaitFor([] { return hasEvent("S-23"); }, 20000, 20));
    // After the status callback, each channel with a receive callback (0 and 2) is told of the
    // same end.
    EXPECT_TRUE(hasEvent("R0:-23"));
    EXPECT_TRUE(hasEvent("R2:-23"));
    char buf[4];
    // Once the session has timed out, read, check and write all answer the remote-timeout code,
    // not a plain error.
    EXPECT_EQ(ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT, ZOLT_Session_Read(sid, buf, sizeof buf, 100, 0));
    ZoltSessionInfo info;
    EXPECT_EQ(ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT, ZOLT_Session_Check(sid, &info));
    EXPECT_EQ(ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT, ZOLT_Session_Write(sid, "x", 1, 0));
    // Meanwhile the library kept the path open with alive messages.
    RxMessage m;
    EXPECT_TRUE(peer_.ReceiveType(&m, {MSG_P2P_ALIVE_C2D}, 100));
}

TEST_F(Sessions, BufferedPacketsAreReadBeforeTheEndIsReported)
{
    // A one-second alive timeout makes the end come soon after the packet is queued.
    ZOLT_Setup_Session_Alive_Timeout(1);
    int sid = adopt(false);
    sendData(0, 0, "kept");
    ZoltSessionInfo info;
    // Waiting until the packet counter reads 1 makes sure the packet is buffered before the
    // timeout hits.
    ASSERT_TRUE(WaitFor([&] { return ZOLT_Session_Check(sid, &info) == 0 && info.RX_Packetcount == 1; }, 3000, 5));
    ASSERT_TRUE(
        WaitFor([&] { return ZOLT_Session_Check(sid, &info) == ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT; }, 20000, 20));
    char buf[8];
    // The buffered "kept" is handed out first; only the next read reports the end.
    EXPECT_EQ(4, ZOLT_Session_Read(sid, buf, sizeof buf, 100, 0));
    EXPECT_EQ(ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT, ZOLT_Session_Read(sid, buf, sizeof buf, 100, 0));
}

TEST_F(Sessions, AliveTimeOutsOf255SecondsAndMoreWork)
{
    ZOLT_Setup_Session_Alive_Timeout(256);
    int sid = adopt(false);
    {
        ZoltSessionGuard g;
        // The counter is set just below the 256 limit, so the session can only time out if the
        // count goes past 255 without wrapping.
        zolt_Record(sid)->alive = 255;  // a one-byte counter would wrap to 0 on the next tick
    }
    ZoltSessionInfo info;
    EXPECT_TRUE(
        WaitFor([&] { return ZOLT_Session_Check(sid, &info) == ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT; }, 20000, 20));
    EXPECT_GT(AT(sid, ZOLT_CALL_GUARD), 256);
}

TEST_F(Sessions, CloseTellsThePeerThreeTimesDirectAndFiveTimesThroughARelay)
{
    struct Case {
        int path;
        bool two_words;
        uint16_t type;
        int count;
        uint16_t word12;
        uint16_t length;
    } cases[] = {
        {1, false, MSG_P2P_CLOSE_C2D, 3, 0x3344, 0},
        {1, true, MSG_P2P_CLOSE_C2D, 3, 0, 8},
        {2, true, MSG_RLY_CLOSE_C2S, 5, 0x0abc, 8},
        {3, false, MSG_RLY_CLOSE_C2S, 5, 0x0abc, 0},
    };
    // It is static so the captureless lambda below, which converts to a plain function pointer,
    // can reach it.
    static std::vector<std::string> closes;
    for (const Case &c : cases) {
        closes.clear();
        int sid = adopt(c.two_words, c.path);
        ZOLT_Session_Set_CloseCb(
            sid, 0,
            [](int, unsigned char ch, int reason) {
                closes.push_back(std::to_string(ch) + "/" + std::to_string(reason));
            },
            ZOLT_CALL_GUARD);
        // The drain keeps earlier traffic from being counted as close messages.
        peer_.Drain();
        ZOLT_Session_Close(sid);
        int seen = 0;
        RxMessage m;
        // Counting stops once 300 ms pass with no further close of this type.
        while (peer_.ReceiveType(&m, {c.type}, 300)) {
            ++seen;
            EXPECT_EQ(c.word12, m.h.session_word);
            EXPECT_EQ(c.length, m.h.length);
            if (c.length) {
                EXPECT_EQ(0x11223344u, cms::load_le32(m.payload()));
                EXPECT_EQ(0x55667788u, cms::load_le32(m.payload() + 4));
            }
        }
        EXPECT_EQ(c.count, seen) << "path " << c.path;
        // The close callback fires exactly once, for channel 0, with reason 2.
        EXPECT_EQ(std::vector<std::string>{"0/2"}, closes);
        ZoltSessionInfo info;
        // A closed session's id is no longer valid.
        EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Session_Check(sid, &info));
    }
}

TEST_F(Sessions, PeerCloseEndsTheSession)
{
    gEvents.clear();
    int sid = adopt(false);
    ZOLT_Session_Check_ByCallBackFn(sid, onStatus);
    ZOLT_Session_Set_Channel_RcvCb(sid, 0, onChannel, ZOLT_CALL_GUARD);
    uint8_t msg[64];
    // The peer's close uses the device-to-client route and the session word 0x3344 and carries no
    // payload.
    int n = zolt2::EncodeSessionControl(msg, sizeof msg, MSG_P2P_CLOSE_D2C, ZOLT_ROUTE_D2C, 0x3344, nullptr);
    peer_.Send(msg, (size_t)n);
    // A remote close is reported as -22 at both the status and the channel-0 callback, and reads
    // then answer the close-by-remote code.
    EXPECT_TRUE(WaitFor([] { return hasEvent("S-22") && hasEvent("R0:-22"); }, 10000, 5));
    char buf[4];
    EXPECT_EQ(ZOLT_ER_SESSION_CLOSE_BY_REMOTE, ZOLT_Session_Read(sid, buf, sizeof buf, 100, 0));
}

TEST_F(Sessions, ChannelZeroStaysOnAndAFreeChannelIsNeverZero)
{
    int sid = adopt();
    // Turning channel 0 off answers 0, but the check right after shows it still on.
    EXPECT_EQ(0, ZOLT_Session_Channel_OFF(sid, 0));
    EXPECT_EQ(1, ZOLT_Session_Channel_Check_ON_OFF(sid, 0));
    // Only 32 channels, 0 to 31, exist, so channel 32 is out of range. Channel 7 is in range but
    // was never turned on.
    EXPECT_EQ(ZOLT_ER_CHANNEL_NOT_ON, ZOLT_Session_Channel_ON(sid, 32));
    EXPECT_EQ(ZOLT_ER_CHANNEL_NOT_ON, ZOLT_Session_Channel_Check_ON_OFF(sid, 7));
    std::vector<int> got;
    // Each free channel handed out is taken, so 31 calls get 1 to 31 in order, and channel 0 is
    // never handed out.
    for (int i = 0; i < 31; ++i) got.push_back(ZOLT_Session_Get_Free_Channel(sid));
    for (int i = 0; i < 31; ++i) EXPECT_EQ(i + 1, got[i]);
    EXPECT_EQ(ZOLT_ER_NO_FREE_CHANNEL, ZOLT_Session_Get_Free_Channel(sid));
    EXPECT_EQ(0, ZOLT_Session_Channel_OFF(sid, 9));
    // Turning channel 9 off frees it again, so it is the next one handed out.
    EXPECT_EQ(9, ZOLT_Session_Get_Free_Channel(sid));
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Session_Get_Free_Channel(sid + 1));
}

TEST_F(Sessions, CheckExWritesOnlyTheSizeGiven)
{
    int sid = adopt();
    ZOLT_Session_Write(sid, "abc", 3, 0);
    uint8_t room[200];
    ZoltSessionInfoEx *x = reinterpret_cast<ZoltSessionInfoEx *>(room);
    // Filling with 0xAA shows any byte the call writes beyond the size it was given.
    memset(room, 0xAA, sizeof room);
    x->Size = 64;
    // 64 bytes is too small, so the call is refused and nothing past the 4-byte Size field
    // changes.
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Session_Check_Ex(sid, x));
    for (size_t i = 4; i < sizeof room; ++i) ASSERT_EQ(0xAA, room[i]) << i;
    // With 92 bytes the basic fields are filled. With 156 the network state is added (bit 0 set).
    // Either way, nothing past the stated size is written.
    x->Size = 92;
    EXPECT_EQ(0, ZOLT_Session_Check_Ex(sid, x));
    for (size_t i = 92; i < sizeof room; ++i) ASSERT_EQ(0xAA, room[i]) << i;
    EXPECT_EQ(ZOLT_MODE_P2P, x->Mode);
    EXPECT_STREQ("127.0.0.1", x->RemoteIP);
    EXPECT_EQ(peer_.port(), x->RemotePort);
    EXPECT_EQ(1u, x->TX_Packetcount);
    EXPECT_STREQ("ABCDEFGHIJKLMNOPQRST", x->RemoteUID);
    x->Size = 156;
    EXPECT_EQ(0, ZOLT_Session_Check_Ex(sid, x));
    EXPECT_EQ(1u, x->NetState & 1);
    for (size_t i = 156; i < sizeof room; ++i) ASSERT_EQ(0xAA, room[i]) << i;

    ZoltSessionInfo info;
    // Even for an invalid id, Check writes Mode 255 and RemotePort 0 over the 0x55 filler, so
    // callers don't read stale values.
    memset(&info, 0x55, sizeof info);
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Session_Check(sid + 3, &info));
    EXPECT_EQ(255, info.Mode);
    EXPECT_EQ(0, info.RemotePort);
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Session_Check(-1, &info));
    // Both a negative id and one far past the table are refused.
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Session_Check(1 << 20, &info));
}

TEST_F(Sessions, PartialScramblingCoversTheFirst64Bytes)
{
    int sid = adopt(false);
    EXPECT_EQ(0, ZOLT_Set_Partial_Encryption(sid, 1));
    std::string data(300, 'Q');
    ZOLT_Session_Write(sid, data.data(), (unsigned)data.size(), 0);
    RxMessage m;
    size_t raw = 0;
    ASSERT_TRUE(peer_.ReceiveType(&m, {MSG_P2P_PACKET_C2D}, 3000, &raw));
    // The header carries the partial and sent flags, and the payload as RxMessage hands it back
    // matches all 300 bytes written.
    EXPECT_EQ(ZOLT_HF_PARTIAL | ZOLT_HF_SENT, m.h.flags);
    EXPECT_EQ(data, std::string(reinterpret_cast<const char *>(m.payload()), data.size()));
    {
        ZoltSessionGuard g;
        // The block scope lets the guard go before the next library call.
        zolt_Record(sid)->partial_allowed = 0;
    }
    // With the record's permission cleared, turning partial scrambling on is refused.
    EXPECT_EQ(ZOLT_ER_PARTIAL_NOT_ALLOWED, ZOLT_Set_Partial_Encryption(sid, 1));
}

TEST_F(Sessions, SettersAndQueriesCheckGuardSessionAndChannel)
{
    int sid = adopt();
    EXPECT_EQ(ZOLT_GUARD_REFUSED, RT(sid, 1));
    EXPECT_EQ(255, AT(sid, 1));
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, RT(1 << 30, ZOLT_CALL_GUARD));
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, AT(-5, ZOLT_CALL_GUARD));
    EXPECT_EQ(0, RT(sid, ZOLT_CALL_GUARD));  // nothing measured yet
    EXPECT_EQ(-1, XD());
    // Out-of-range ids and channels are ignored, not written.
    ZOLT_Session_Set_Channel_RcvCb(1 << 30, 0, onChannel, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_Channel_RcvIdleCb(sid, 200, onChannel, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_CloseCb(-1, 0, nullptr, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_Channel_RcvCb(sid, 0, onChannel, 42);  // wrong guard
    {
        ZoltSessionGuard g;
        EXPECT_EQ(nullptr, zolt_Record(sid)->recv_cb[0]);
    }
    EXPECT_EQ(ZOLT_GUARD_REFUSED, ZOLT_Get_Nat_Type(0));
    EXPECT_EQ(ZOLT_GUARD_REFUSED_MAC, ZOLT_SetMACAddr("00:11:22:33:44:55", 0));
    // A seventh group makes the address invalid even with the right guard.
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_SetMACAddr("00:11:22:33:44:55:6", ZOLT_CALL_GUARD));
    EXPECT_EQ(0, ZOLT_SetMACAddr("00:11:22:33:44:55", ZOLT_CALL_GUARD));
    unsigned char option = 2;
    // Option 2 is refused and option 0 accepted.
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Set_Connection_Option(&option));
    option = 0;
    EXPECT_EQ(0, ZOLT_Set_Connection_Option(&option));
    EXPECT_EQ(1u, ZOLT_Setup_Session_Alive_Timeout(0));
    EXPECT_EQ(ZOLT_ER_NOT_SUPPORTED, ZOLT_Listen2());
    EXPECT_EQ(ZOLT_ER_NOT_SUPPORTED, ZOLT_Connect_ByUID2());
    unsigned int v = 0;
    ZOLT_Get_Version(&v);
    EXPECT_EQ(0x03010200u, v);
    // A null output pointer must be tolerated.
    ZOLT_Get_Version(nullptr);
    EXPECT_EQ(0x11, ZOLT_Get_Remote_ProtocolVersion(sid));
    EXPECT_EQ(ZOLT_GUARD_REFUSED_CAPABILITY, ZOLT_Get_Capability("X", nullptr, 0));
}

// These tests run without the fixture, so they start with the library stopped and must leave it
// stopped.
TEST(Lifecycle, InitTwiceDeinitTwiceAndNotRunning)
{
    char buf[4];
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Session_Read(0, buf, 4, 0, 0));
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Session_Write(0, "x", 1, 0));
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_DeInitialize());
    ASSERT_EQ(0, ZOLT_Initialize());
    EXPECT_EQ(ZOLT_ER_REINITIALIZED, ZOLT_Initialize2(0));
    // The library is already running, yet a wrong guard gets the guard refusal, so the guard is
    // checked before the running state.
    EXPECT_EQ(ZOLT_GUARD_REFUSED, ZOLT_Initialize_Internal(0, "a", "b", nullptr, nullptr, 0, 7));
    EXPECT_EQ(ZOLT_ER_REINITIALIZED, ZOLT_Initialize_Internal(0, "a", "b", nullptr, nullptr, 0, ZOLT_CALL_GUARD));
    EXPECT_EQ(0, ZOLT_DeInitialize());
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_DeInitialize());
    // Without a master name, start is refused. A master address alone, as in the next call, is
    // enough.
    EXPECT_EQ(ZOLT_ER_NO_MASTER_NAME, ZOLT_Initialize_Internal(0, nullptr, nullptr, "c", nullptr, 0, ZOLT_CALL_GUARD));
    ASSERT_EQ(0, ZOLT_Initialize_Internal(0, "127.0.0.1", nullptr, nullptr, nullptr, 0, ZOLT_CALL_GUARD));
    EXPECT_EQ(0, ZOLT_DeInitialize());
}

TEST(Lifecycle, SessionTableSizeIsTakenAtTheNextStart)
{
    // Zero leaves the size alone; 3 takes effect at the Initialize2 below, giving ids 0, 1 and 2
    // and then a failure.
    ZOLT_Set_Max_Session_Number(0);  // ignored
    ZOLT_Set_Max_Session_Number(3);
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    RawPeer peer;
    ZoltTestSession t;
    t.peer_port = peer.port();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, zt2_test_AdoptSession(t));
    EXPECT_LT(zt2_test_AdoptSession(t), 0);
    ZOLT_DeInitialize();
    // The table size outlives the deinit, so 128 is put back for later tests.
    ZOLT_Set_Max_Session_Number(128);
}

// Each start and stop runs with a live session, an open channel 3 and a write in flight, and the
// stop must still answer 0 every time.
TEST(Lifecycle, HundredStartsAndStopsWithSessions)
{
    RawPeer peer;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, ZOLT_Initialize2(0)) << i;
        ZoltTestSession t;
        t.peer_port = peer.port();
        int sid = zt2_test_AdoptSession(t);
        ASSERT_GE(sid, 0);
        ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 3));
        ZOLT_Session_Write(sid, "cycle", 5, 3);
        ASSERT_EQ(0, ZOLT_DeInitialize()) << i;
    }
    // The peer never reads during the loop, so its queued datagrams are thrown away.
    peer.Drain();
}

TEST(Lifecycle, NotimeoutMarkerKeepsSilentSessionsOpen)
{
    cms::test::TempDir dir;
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    // The marker is looked up in the working directory during Initialize2, so the directory change
    // covers only that call.
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    // An empty file is enough; only its presence counts.
    close(open("notimeout", O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    ASSERT_EQ(0, chdir(old));
    RawPeer peer;
    ZoltTestSession t;
    t.peer_port = peer.port();
    t.two_words = false;
    int sid = zt2_test_AdoptSession(t);
    // The one-second timeout is set only after the adopt. Over 3.5 s, receives of up to 500 ms
    // each count the alive messages.
    ZOLT_Setup_Session_Alive_Timeout(1);
    // Without the marker a second of silence ends it; with it, alive
    // messages go on and the session stays.
    int alive = 0;
    RxMessage m;
    uint64_t end = NowMs() + 3500;
    while (NowMs() < end)
        if (peer.ReceiveType(&m, {MSG_P2P_ALIVE_C2D}, 500)) ++alive;
    EXPECT_GE(alive, 1);
    ZoltSessionInfo info;
    EXPECT_EQ(0, ZOLT_Session_Check(sid, &info));
    ZOLT_DeInitialize();
    // The alive timeout outlives the deinit, so 60 is put back for later tests.
    ZOLT_Setup_Session_Alive_Timeout(60);
}

}  // namespace

namespace {

// Reserved records for connects and the stop of one of them.
TEST(ConnectRecords, ReservedUntilNoneIsFreeAndStoppedById)
{
    // Before start, reserving or stopping a connect answers not-initialized.
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Get_SessionID());
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Connect_Stop_BySID(0));
    ZOLT_Set_Max_Session_Number(2);
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    // With a table of two, ids 0 and 1 are reserved in connecting state, and a third request finds
    // no free record.
    const int a = ZOLT_Get_SessionID(), b = ZOLT_Get_SessionID();
    EXPECT_EQ(0, a);
    EXPECT_EQ(1, b);
    EXPECT_EQ(ZOLT_ER_NO_FREE_SESSION, ZOLT_Get_SessionID());
    {
        ZoltSessionGuard g;
        EXPECT_EQ(ZOLT_STATE_CONNECTING, zolt_Record(a)->h.state);
    }
    // Id 2 lies past the two-record table and -1 before it.
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Connect_Stop_BySID(2));
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Connect_Stop_BySID(-1));
    EXPECT_EQ(0, ZOLT_Connect_Stop_BySID(b));
    {
        ZoltSessionGuard g;
        // Stopping b sets only b's stop flag; a is untouched.
        EXPECT_EQ(1, zolt_Record(b)->own_stop);
        EXPECT_EQ(0, zolt_Record(a)->own_stop);
    }
    ZOLT_DeInitialize();
    ZOLT_Set_Max_Session_Number(128);
}

}  // namespace
