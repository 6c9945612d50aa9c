// Receive path: checks, drops, dispatch, the receive thread, TCP framing
// recovery, and a random-mutation run over unscramble+check+dispatch.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "byte_io.h"
#include "exit_child.h"
#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_dispatch.h"
#include "lan_engine.h"
#include "pelk_deadline_task.h"
#include "pelk_taskmng_internal.h"
#include "zolt_keyed.h"
#include "zolt_lan_codec.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"
#include "wait.h"
#include "zolt_sock.h"
#include "zolt_sock_internal.h"
#include "zolt_state.h"

namespace {

constexpr uint16_t kProbeType = 0x7F01;  // not in the dispatch table

std::atomic<int> gSeen{0};
std::atomic<int> gSeenStream{0};
std::atomic<int> gLastType{0};
std::atomic<int> gLastChannel{-1};
void observer(const ZoltMessage &m)
{
    gSeen++;
    if (m.stream) gSeenStream++;
    gLastType = m.h.type;
    gLastChannel = m.h.channel;
}

std::vector<uint8_t> makeMessage(uint16_t type, size_t payload, uint8_t channel = 0, uint8_t flags = 0)
{
    std::vector<uint8_t> m(ZOLT_HEADER_SIZE + payload);
    ZoltPacketHeader h;
    h.type = type;
    h.length = (uint16_t)payload;
    h.direction = 0x21;
    h.channel = channel;
    h.flags = flags;
    zolt_EncodeHeader(m.data(), m.size(), h);
    for (size_t i = 0; i < payload; ++i) m[ZOLT_HEADER_SIZE + i] = (uint8_t)(i * 31);
    return m;
}

std::vector<uint8_t> scrambled(std::vector<uint8_t> m)
{
    size_t count = (m[3] & ZOLT_FLAG_PARTIAL) ? 64 : m.size();
    TransCodePartial(m.data(), m.data(), m.size(), count);
    return m;
}

template <class F>
bool waitFor(F cond, int ms = 20000)
{
    return cms::test::WaitFor(cond, ms, 5);
}

class RecvPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSeen = 0;
        zolt_SetDispatchObserver(observer);
    }
    void TearDown() override { zolt_SetDispatchObserver(nullptr); }
    // A sender that can be one host (0.0.0.0 cannot, and is dropped first).
    sockaddr_in src_ = [] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0xC6336407);  // 198.51.100.7
        a.sin_port = htons(40000);
        return a;
    }();
};

TEST_F(RecvPath, MalformedDatagramsAreDroppedAndCounted)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> raw;  // already scrambled
        bool dispatched;
        bool counted;  // dropped and counted, by the reader or by the handler (data for no session)
    };
    auto mutateThenScramble = [](std::vector<uint8_t> m, void (*f)(std::vector<uint8_t> &)) {
        f(m);
        size_t count = (m[3] & ZOLT_FLAG_PARTIAL) ? 64 : m.size();
        TransCodePartial(m.data(), m.data(), m.size(), count);
        return m;
    };
    std::vector<Case> cases = {
        {"valid probe", scrambled(makeMessage(kProbeType, 20)), true, false},
        {"valid data on channel 31", scrambled(makeMessage(MSG_P2P_PACKET_C2D, 8, 31)), true, true},
        {"valid partial 1400", scrambled(makeMessage(kProbeType, 1400, 0, ZOLT_FLAG_PARTIAL)), true, false},
        {"wrong magic", mutateThenScramble(makeMessage(kProbeType, 20), [](auto &m) { m[1] = 0x03; }), false, true},
        {"length field 10 for 30 bytes", mutateThenScramble(makeMessage(kProbeType, 14), [](auto &m) { m[4] = 10; }),
         false, true},
        {"direction 0x40", mutateThenScramble(makeMessage(kProbeType, 20), [](auto &m) { m[10] = 0x40; }), false, true},
        {"short", std::vector<uint8_t>(10, 0x04), false, true},
        {"payload above 1400", scrambled(makeMessage(kProbeType, 1401)), false, true},
        {"channel 32 in data", scrambled(makeMessage(MSG_P2P_PACKET_D2C, 8, 32)), false, true},
        {"channel 255 in relayed data", scrambled(makeMessage(MSG_RLY_PACKET_S2C, 8, 255)), false, true},
    };
    for (auto &c : cases) {
        uint64_t drops = zolt_GetDropCount();
        int seen = gSeen;
        std::vector<uint8_t> buf = c.raw;
        buf.resize(std::max<size_t>(buf.size(), 1));
        int r = zolt_ProcessDatagram(buf.data(), (int)c.raw.size(), &src_, -1);
        EXPECT_EQ(c.dispatched ? 1 : 0, r) << c.name;
        EXPECT_EQ(c.counted ? drops + 1 : drops, zolt_GetDropCount()) << c.name;
        EXPECT_EQ(c.dispatched ? seen + 1 : seen, gSeen.load()) << c.name;
    }
}

TEST_F(RecvPath, UdpBlockedSetsNatTypeOverUdpOnly)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    auto m = makeMessage(MSG_UDP_BLOCKED, 4);
    src_.sin_family = AF_INET;
    src_.sin_addr.s_addr = htonl(0x7F000009);
    src_.sin_port = htons(10240);
    // From a sender that is none of our servers it changes nothing.
    auto stranger = scrambled(m);
    ASSERT_EQ(1, zolt_ProcessDatagram(stranger.data(), (int)stranger.size(), &src_, -1));
    EXPECT_EQ(0, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    EXPECT_EQ(0, lib.gNat.udp_blocked.load());
    {
        ZoltLockGuard g(lib.gMasterStatusLock);
        lib.gMasterAddr[0] = src_;
    }
    {
        ZoltLockGuard g(lib.gSessionLock);
        _ZOLT_Packet_Handler(m.data(), &src_, -1, 1);  // over TCP: ignored
    }
    EXPECT_EQ(0, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    auto raw = scrambled(m);
    ASSERT_EQ(1, zolt_ProcessDatagram(raw.data(), (int)raw.size(), &src_, -1));
    EXPECT_EQ(1, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    EXPECT_EQ(1, lib.gNat.udp_blocked.load());
    lib.gbFlagUseTcpSocket = 1;
    auto other = scrambled(makeMessage(MSG_QUERY_DEVICE2_R_OTHER, 0));
    ASSERT_EQ(1, zolt_ProcessDatagram(other.data(), (int)other.size(), &src_, -1));
    EXPECT_EQ(10, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    lib.gbFlagUseTcpSocket = 0;
    ZoltLockGuard g(lib.gMasterStatusLock);
    memset(lib.gMasterAddr, 0, sizeof lib.gMasterAddr);
}

// Every answer of a server, relay session information included, from a
// sender that is none of our servers is dropped and counted.
TEST_F(RecvPath, ServerAnswersFromStrangersAreDropped)
{
    src_.sin_family = AF_INET;
    src_.sin_addr.s_addr = htonl(0x7F00000A);
    src_.sin_port = htons(10240);
    const uint16_t types[] = {MSG_NO_TCP_SUPPORT,     MSG_QUREY_DEVICE2_R,  MSG_QUERY_DEVICE2_R_OTHER,
                              MSG_P2P_PRECHECK1_R,    MSG_MULTI_LOGIN_R,    MSG_DEVICE_NOT_LOGIN,
                              MSG_HELLO1_R,           MSG_HELLO1_R_NEW,     MSG_HELLO1_R_OTHER,
                              MSG_HELLO1_R_OTHER_NEW, MSG_QUREY_DEVICE4_R,  MSG_QUERY_DEVICE4_R_OTHER,
                              MSG_DEVICE_LOGIN_R,     MSG_DEVICE_LOGIN1_R,  MSG_UDP_BLOCKED,
                              MSG_LOGIN_FLAG_SET,     MSG_LOGIN_FLAG_CLEAR, MSG_RLY_REQUEST_R,
                              MSG_RLY_SESSION_INFO};
    for (uint16_t t : types) {
        const uint64_t drops = zolt_GetDropCount();
        auto raw = scrambled(makeMessage(t, 120));
        EXPECT_EQ(1, zolt_ProcessDatagram(raw.data(), (int)raw.size(), &src_, -1)) << std::hex << t;
        EXPECT_EQ(drops + 1, zolt_GetDropCount()) << std::hex << t;
    }
}

// A connection closed and its number handed to a new one, even in the same
// entry of the table: what the receive thread saw of the old one neither
// reads nor closes the new one.
TEST_F(RecvPath, StaleTcpEntryNeverTouchesTheSocketThatReusesItsNumber)
{
    zolt_TcpHandlersReset(false);
    int old_pair[2], new_pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, old_pair));
    const int fd = old_pair[0];
    const int idx = RegisterToTcpHandlerArr(fd);
    ASSERT_GE(idx, 0);
    const uint32_t old_serial = zolt_TcpHandlerSerial(idx);
    UnregisterFromTcpHandlerArr(fd);  // closes it
    close(old_pair[1]);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, new_pair));
    if (new_pair[0] != fd) {  // the number comes back
        ASSERT_EQ(fd, dup2(new_pair[0], fd));
        close(new_pair[0]);
    }
    ASSERT_EQ(idx, RegisterToTcpHandlerArr(fd));
    const uint32_t new_serial = zolt_TcpHandlerSerial(idx);
    EXPECT_NE(old_serial, new_serial);

    auto m = scrambled(makeMessage(kProbeType, 4, 0, ZOLT_FLAG_SENT));
    ASSERT_EQ((ssize_t)m.size(), send(new_pair[1], m.data(), m.size(), MSG_NOSIGNAL));
    uint8_t buf[2048];
    sockaddr_in from{};
    EXPECT_EQ(0, zolt_TcpRecvMessage(fd, idx, old_serial, buf, &from));
    zolt_TcpHandlerDrop(idx, fd, old_serial);
    EXPECT_EQ(idx, zolt_TcpHandlerIndex(fd));
    EXPECT_EQ((ssize_t)m.size(), recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT));  // nothing read
    zolt_TcpHandlerDrop(idx, fd, new_serial);
    EXPECT_LT(zolt_TcpHandlerIndex(fd), 0);
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // closed by the drop
    close(new_pair[1]);
}

ZoltAesCtx gTestKey;
void testDecipher(uint8_t *msg, size_t n, const sockaddr_in *, int stream)
{
    if (!zolt_HeaderPlausible(msg)) zolt_DecipherWith(gTestKey, msg, n, stream != 0);
}

// A secure session's messages over a TCP relay: every header is
// enciphered, and now and then one carries the plain magic by chance. That
// one, and one found again after stray bytes, must still be deciphered;
// taking the first as plain lost the stream for good.
TEST_F(RecvPath, EncipheredHeadersOnAStreamAreFoundEvenWhenTheyShowTheMagic)
{
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(i * 5 + 3);
    ASSERT_EQ(0, AesCtxIni(&gTestKey, nullptr, key, 32, 0));
    auto enciphered = [](uint16_t number, uint16_t type) {
        auto m = makeMessage(type, 40);
        cms::store_le16(m.data() + 6, number);
        zolt_EncryptPacket(gTestKey, m.data(), 40);
        m[3] |= ZOLT_FLAG_SENT;  // set by the send routine after enciphering
        return m;
    };
    // The packet number that makes the enciphered header start with the magic.
    std::vector<uint8_t> lucky;
    for (uint32_t n = 0; n < 0x10000 && lucky.empty(); ++n) {
        auto m = enciphered((uint16_t)n, kProbeType);
        if (cms::load_le16(m.data()) == ZOLT_MAGIC && !zolt_HeaderPlausible(m.data())) lucky = m;
    }
    ASSERT_FALSE(lucky.empty());
    const auto plain = enciphered(7, kProbeType + 1);
    std::vector<uint8_t> wire = scrambled(lucky);
    const uint8_t stray[] = {0x5A, 0x13, 0xC4};
    wire.insert(wire.end(), stray, stray + sizeof stray);
    const auto second = scrambled(plain);
    wire.insert(wire.end(), second.begin(), second.end());

    const ZoltSockHooks saved = zolt_SockHooks();
    ZoltSockHooks hooks = saved;
    hooks.decipher = testDecipher;
    zolt_SockLayerInit(hooks);
    zolt_TcpHandlersReset(false);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    const int idx = RegisterToTcpHandlerArr(pair[0]);
    ASSERT_GE(idx, 0);
    const uint32_t serial = zolt_TcpHandlerSerial(idx);
    ASSERT_EQ((ssize_t)wire.size(), send(pair[1], wire.data(), wire.size(), MSG_NOSIGNAL));
    uint8_t buf[2048];
    sockaddr_in from{};
    for (uint16_t type : {kProbeType, (uint16_t)(kProbeType + 1)}) {
        ASSERT_EQ(ZOLT_HEADER_SIZE + 40, zolt_TcpRecvMessage(pair[0], idx, serial, buf, &from)) << type;
        EXPECT_EQ(type, cms::load_le16(buf + 8));
        auto expect = makeMessage(type, 40);
        EXPECT_TRUE(std::equal(expect.begin() + ZOLT_HEADER_SIZE, expect.end(), buf + ZOLT_HEADER_SIZE)) << type;
    }
    zolt_TcpHandlerDrop(idx, pair[0], serial);
    close(pair[1]);
    zolt_SockLayerInit(saved);
}

// The receive thread held inside a read (the decipher hook runs between a
// header and the rest of its message) while another thread unregisters the
// connection.
struct HeldReader {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool go = false;
};
HeldReader *gHeld = nullptr;
std::atomic<int> gTcpClosedCalls{0};
void holdingDecipher(uint8_t *, size_t, const sockaddr_in *, int stream)
{
    if (!stream) return;
    std::unique_lock<std::mutex> l(gHeld->m);
    gHeld->inside = true;
    gHeld->cv.notify_all();
    gHeld->cv.wait_for(l, std::chrono::seconds(60), [] { return gHeld->go; });
}
void countTcpClosed(int, bool registered)
{
    if (registered) gTcpClosedCalls++;
}

// Closing the number under the read would let the system hand it to a new
// socket that the read then takes bytes from: it stays open, shut down, until
// the reader lets go and closes it. With no reader the close is immediate.
TEST_F(RecvPath, ConnectionUnregisteredUnderAReadIsClosedByTheReader)
{
    HeldReader held;
    gHeld = &held;
    const ZoltSockHooks saved = zolt_SockHooks();
    ZoltSockHooks hooks;
    hooks.decipher = holdingDecipher;
    hooks.tcp_closed = countTcpClosed;
    zolt_SockLayerInit(hooks);
    zolt_PoolReset();
    zolt_TcpHandlersReset(false);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    const int fd = pair[0];
    ASSERT_GE(RegisterToTcpHandlerArr(fd), 0);
    ASSERT_EQ(0, zolt_RecvThreadStart());
    auto m = makeMessage(kProbeType, 0);
    m[0] ^= 0xFF;  // not a plain header: it goes to the decipher hook
    m = scrambled(m);
    ASSERT_EQ((ssize_t)m.size(), send(pair[1], m.data(), m.size(), MSG_NOSIGNAL));
    {
        std::unique_lock<std::mutex> l(held.m);
        ASSERT_TRUE(held.cv.wait_for(l, std::chrono::seconds(20), [&] { return held.inside; }));
    }

    UnregisterFromTcpHandlerArr(fd);
    EXPECT_EQ(1, gTcpClosedCalls.load());
    EXPECT_LT(zolt_TcpHandlerIndex(fd), 0);
    EXPECT_NE(-1, fcntl(fd, F_GETFD));  // still the reader's
    char c;
    EXPECT_EQ(0, recv(pair[1], &c, 1, MSG_DONTWAIT));  // shut down: the peer sees the end

    {
        std::lock_guard<std::mutex> l(held.m);
        held.go = true;
    }
    held.cv.notify_all();
    zolt_RecvThreadRequestStop();
    zolt_RecvThreadJoin();
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // closed by the reader as it let go
    EXPECT_EQ(1, gTcpClosedCalls.load());
    close(pair[1]);

    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    ASSERT_GE(RegisterToTcpHandlerArr(pair[0]), 0);
    UnregisterFromTcpHandlerArr(pair[0]);
    EXPECT_EQ(-1, fcntl(pair[0], F_GETFD));
    close(pair[1]);
    zolt_SockLayerInit(saved);
}

TEST_F(RecvPath, RandomMutationsRunClean)
{
    ZOLT_Set_Log_Path(nullptr, 0);  // a line per dropped message would fill the disk
    std::mt19937 rng(12345);
    std::vector<uint8_t> buf(ZOLT_MAX_DATAGRAM + 64);
    const uint16_t types[] = {kProbeType,        MSG_P2P_PACKET_C2D, MSG_RLY_PACKET_S2D,   MSG_UDP_BLOCKED,
                              MSG_P2P_CLOSE_D2C, MSG_LAN_SEARCH3,    MSG_QUREY_CAPABILITY, 0x9999};
    int dispatched = 0;
    for (int it = 0; it < 200000; ++it) {
        size_t payload = rng() % 1420;
        std::vector<uint8_t> m = makeMessage(types[rng() % 8], payload, (uint8_t)(rng() % 40), (uint8_t)(rng() & 0x0F));
        int flips = rng() % 4;
        for (int f = 0; f < flips; ++f) m[rng() % m.size()] ^= (uint8_t)(1u << (rng() % 8));
        if (rng() % 2) m = scrambled(m);
        size_t n = m.size();
        if (rng() % 8 == 0) n = rng() % (m.size() + 1);  // truncated
        memcpy(buf.data(), m.data(), std::min(n, buf.size()));
        dispatched += zolt_ProcessDatagram(buf.data(), (int)std::min(n, buf.size()), &src_, -1);
    }
    EXPECT_GT(dispatched, 0);
    EXPECT_GT(zolt_GetDropCount(), 0u);
}

TEST_F(RecvPath, SendRoutineAnswers)
{
    auto m = makeMessage(kProbeType, 4);
    EXPECT_EQ(-1, zolt_SendMessage(3, m.data(), (int)m.size(), nullptr, 0, 0));
    sockaddr_in dst{};
    EXPECT_EQ(1, zolt_SendMessage(-1, m.data(), (int)m.size(), &dst, 0, 0));
    EXPECT_EQ(ZOLT_FLAG_SENT, m[3] & ZOLT_FLAG_SENT);
    EXPECT_EQ(AF_INET, dst.sin_family);
    std::vector<uint8_t> huge(ZOLT_MAX_DATAGRAM + 1);
    EXPECT_EQ(0, zolt_SendMessage(-1, huge.data(), (int)huge.size(), &dst, 0, 0));
}

std::atomic<int> gIdleCalls{0};
void idleCb(int, unsigned char, char *, int, int) { gIdleCalls++; }

// Through a real socket: zolt_SendMessage -> kernel -> receive thread ->
// checks -> dispatcher.
class RecvThread : public RecvPath {
protected:
    void SetUp() override
    {
        RecvPath::SetUp();
        gIdleCalls = 0;
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        ASSERT_EQ(0, ZOLT_OpenUDP_P2PSocket());
        self_.sin_family = AF_INET;
        self_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        self_.sin_port = htons(zolt_ClassicLib().gLocalUdpPort.load());
    }
    void TearDown() override
    {
        EXPECT_EQ(0, ZOLT_DeInitialize());
        RecvPath::TearDown();
    }
    sockaddr_in self_{};
};

TEST_F(RecvThread, LoopbackMessagesReachTheDispatcherAndGarbageIsCounted)
{
    for (int i = 0; i < 5; ++i) {
        auto m = makeMessage(kProbeType, 100 + i, 0, i % 2 ? ZOLT_FLAG_PARTIAL : 0);
        ASSERT_EQ((int)m.size(), zolt_SendMessage(zolt_ClassicLib().gP2PSocket, m.data(), (int)m.size(), &self_, 0, 0));
    }
    EXPECT_TRUE(waitFor([] { return gSeen >= 5; }));
    EXPECT_EQ(kProbeType, gLastType.load());

    uint64_t drops = zolt_GetDropCount();
    int raw = socket(AF_INET, SOCK_DGRAM, 0);
    const char junk[40] = "not a datagram of ours";
    sendto(raw, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&self_), sizeof self_);
    sendto(raw, junk, 5, 0, reinterpret_cast<sockaddr *>(&self_), sizeof self_);
    std::vector<uint8_t> big(2000, 0x04);  // larger than any datagram of ours
    sendto(raw, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&self_), sizeof self_);
    close(raw);
    EXPECT_TRUE(waitFor([&] { return zolt_GetDropCount() >= drops + 3; }));
    EXPECT_EQ(5, gSeen.load());
}

TEST_F(RecvThread, ReInitSocketMovesThePortAndForgetsPaths)
{
    int sid = __Get_Free_Session();
    ASSERT_GE(sid, 0);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        s->path_socket[ZOLT_PATH_P2P] = zolt_ClassicLib().gP2PSocket;
        s->current_socket = zolt_ClassicLib().gP2PSocket;
        s->path_kind = ZOLT_PATH_P2P;
    }
    zolt_ClassicLib().gNat.type = 3;
    int old = zolt_ClassicLib().gP2PSocket;
    ZOLT_ReInitSocket(0);
    EXPECT_GE(zolt_ClassicLib().gP2PSocket.load(), 0);
    EXPECT_EQ(0, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        EXPECT_EQ(-1, s->path_socket[ZOLT_PATH_P2P]);
        EXPECT_EQ(-1, s->current_socket);
        EXPECT_EQ(ZOLT_PATH_NONE, s->path_kind);
    }
    EXPECT_TRUE(zolt_PoolHas(zolt_ClassicLib().gP2PSocket.load()));
    if (old != zolt_ClassicLib().gP2PSocket.load()) {
        EXPECT_FALSE(zolt_PoolHas(old));
    }
    // The new socket is watched.
    self_.sin_port = htons(zolt_ClassicLib().gLocalUdpPort.load());
    auto m = makeMessage(kProbeType, 8);
    ASSERT_GT(zolt_SendMessage(zolt_ClassicLib().gP2PSocket, m.data(), (int)m.size(), &self_, 0, 0), 0);
    EXPECT_TRUE(waitFor([] { return gSeen >= 1; }));

    // The LAN search socket binds the device search port.
    ASSERT_EQ(0, ZOLT_OpenUDP_LANSocket());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(zolt_ClassicLib().gLanSocket, reinterpret_cast<sockaddr *>(&a), &len));
    EXPECT_EQ(zolt_ClassicLib().gDeviceSearchPort.load(), ntohs(a.sin_port));
    int lan = zolt_ClassicLib().gLanSocket;
    EXPECT_EQ(0, ZOLT_OpenUDP_LANSocket());  // already open
    EXPECT_EQ(lan, zolt_ClassicLib().gLanSocket.load());
}

TEST_F(RecvThread, HundredAndFirstMessageRunsIdleCallbacks)
{
    int sid = __Get_Free_Session();
    ASSERT_GE(sid, 0);
    ZOLT_Session_Set_Channel_RcvIdleCb(sid, 3, idleCb, ZOLT_CALL_GUARD);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        zolt_SessionAt(sid)->recv_idle_armed[3] = 1;
    }
    auto m = makeMessage(kProbeType, 8);
    for (int i = 0; i < 100; ++i) {
        ASSERT_GT(zolt_SendMessage(zolt_ClassicLib().gP2PSocket, m.data(), (int)m.size(), &self_, 0, 0), 0);
        if (i % 20 == 19) {
            ASSERT_TRUE(waitFor([&] { return gSeen >= i + 1; }));
        }
    }
    ASSERT_TRUE(waitFor([] { return gSeen >= 100; }));
    usleep(100000);
    EXPECT_EQ(0, gIdleCalls.load());
    ASSERT_GT(zolt_SendMessage(zolt_ClassicLib().gP2PSocket, m.data(), (int)m.size(), &self_, 0, 0), 0);
    EXPECT_TRUE(waitFor([] { return gIdleCalls >= 1; }));
    EXPECT_EQ(1, gIdleCalls.load());
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    EXPECT_EQ(0u, zolt_SessionAt(sid)->recv_idle_armed[3]);
}

TEST_F(RecvThread, IdleFlagRunsIdleCallbacksWhenTrafficStops)
{
    int sid = __Get_Free_Session();
    ASSERT_GE(sid, 0);
    ZOLT_Session_Set_Channel_RcvIdleCb(sid, 0, idleCb, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_Channel_RcvIdleCb(sid, 1, idleCb, ZOLT_CALL_GUARD);  // not armed
    // Armed from this thread while the receive thread waits with nothing due
    // (the pause only lets it get there): the arming must wake it.
    usleep(100000);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        zolt_SessionAt(sid)->recv_idle_armed[0] = 1;
        zolt_ArmRecvIdle();  // what a delivery to a channel does
    }
    EXPECT_TRUE(waitFor([] { return gIdleCalls >= 1; }));
    EXPECT_TRUE(waitFor([] { return !zolt_RecvIdlePending(); }));
    usleep(100000);
    EXPECT_EQ(1, gIdleCalls.load());
}

TEST_F(RecvThread, DeinitUnderTrafficEndsClean)
{
    std::atomic<bool> stop{false};
    sockaddr_in to = self_;
    std::thread flood([&] {
        int raw = socket(AF_INET, SOCK_DGRAM, 0);
        auto m = scrambled(makeMessage(kProbeType, 200));
        while (!stop) sendto(raw, m.data(), m.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        close(raw);
    });
    EXPECT_TRUE(waitFor([] { return gSeen >= 50; }));
    EXPECT_EQ(0, ZOLT_DeInitialize());
    int seen = gSeen;
    usleep(50000);
    EXPECT_EQ(seen, gSeen.load());      // nothing is dispatched after deinitialisation
    ASSERT_EQ(0, ZOLT_Initialize2(0));  // the fixture's tear-down deinitialises
    stop = true;
    flood.join();
}

std::atomic<int> gOtherAt{0};  // the dispatch count when the other socket's message came
void orderObserver(const ZoltMessage &m)
{
    const int n = ++gSeen;
    if (m.h.type == kProbeType + 1) gOtherAt = n;
}

// A socket that is readable at every poll (a device's P2P socket under more
// session traffic than it keeps up with) must not keep the sockets after it
// in the set (its LAN search socket) from being read. The receive thread is
// held at the lock while a backlog builds up on the first socket and one
// message waits on the second: that message must come within the next few
// batches, not after the whole backlog.
TEST_F(RecvThread, ABusySocketDoesNotStarveTheOnesAfterIt)
{
    zolt_SetDispatchObserver(orderObserver);
    gOtherAt = 0;
    const int other = SetupSocket(0, 1);
    ASSERT_GE(other, 0);
    sockaddr_in to_other = self_;
    socklen_t len = sizeof to_other;
    ASSERT_EQ(0, getsockname(other, reinterpret_cast<sockaddr *>(&to_other), &len));
    to_other.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    constexpr int kBacklog = 160;  // five batches; fits the socket's receive buffer
    const int raw = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(raw, 0);
    const auto busy = scrambled(makeMessage(kProbeType, 8));
    const auto late = scrambled(makeMessage(kProbeType + 1, 8));
    {
        ZoltLockGuard held(zolt_ClassicLib().gSessionLock);  // the dispatch lock: the thread stops at its first batch
        for (int i = 0; i < kBacklog; ++i)
            ASSERT_EQ((ssize_t)busy.size(), sendto(raw, busy.data(), busy.size(), 0,
                                                   reinterpret_cast<const sockaddr *>(&self_), sizeof self_));
        ASSERT_EQ((ssize_t)late.size(), sendto(raw, late.data(), late.size(), 0,
                                               reinterpret_cast<const sockaddr *>(&to_other), sizeof to_other));
    }
    close(raw);
    EXPECT_TRUE(waitFor([] { return gSeen >= kBacklog + 1; })) << gSeen.load();
    // At most the batch taken before the hold and one more from the busy
    // socket come first; serving the first ready socket only put it last.
    EXPECT_GT(gOtherAt.load(), 0);
    EXPECT_LE(gOtherAt.load(), 2 * 32 + 1);
    zolt_PoolRemove(other);
    close(other);
}

// What the library's threads keep process-wide and use through the exit
// has nothing to destroy: the local-search record with its tables, and the
// task-manager entries that run engines.
static_assert(std::is_trivially_destructible<p2plan::Lan>::value, "used by the threads through the exit");
static_assert(std::is_trivially_destructible<PelkDeadlineTask>::value, "used by the threads through the exit");

// The receive thread took 50 more datagrams since the hold began.
std::atomic<uint64_t> gDropsAtHold{0};
bool fiftyMoreDrops() { return zolt_GetDropCount() >= gDropsAtHold + 50; }
// The task manager made 30 more passes since the hold began.
std::atomic<uint32_t> gPassesAtHold{0};
bool thirtyMorePasses() { return pelk_TaskMng_Passes() >= gPassesAtHold + 30; }

// Sends `m` to the library's P2P socket from a thread of its own until the
// process ends (bounded in count).
void flood(std::vector<uint8_t> m)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(zolt_ClassicLib().gLocalUdpPort.load());
    std::thread([to, m] {
        int raw = socket(AF_INET, SOCK_DGRAM, 0);
        const char junk[40] = "not a datagram of ours";
        for (int i = 0; i < 10000000; ++i) {
            sendto(raw, m.data(), m.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            sendto(raw, junk, sizeof junk, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            if (i % 64 == 63) usleep(1000);  // the answers' repeats keep the table from filling up
        }
    }).detach();
}

// A host that exits without ZOLT_DeInitialize while datagrams keep coming:
// the receive thread polls on through the process's exit, so nothing it
// uses may be destroyed under it (the sanitizer build sees any use).
TEST(RecvThreadExit, HostExitWithoutDeinitUnderTraffic)
{
    cms::test::ExitChild child;
    EXPECT_EXIT(
        {
            if (ZOLT_Initialize2(0) != 0 || ZOLT_OpenUDP_P2PSocket() != 0) _exit(3);
            flood(scrambled(makeMessage(kProbeType, 200)));
            if (!waitFor([] { return zolt_GetDropCount() >= 100; })) _exit(4);
            gDropsAtHold = zolt_GetDropCount();
            cms::test::ExitChild::HoldUntil(fiftyMoreDrops);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same while local searches keep coming: the repeats of their answers
// wait in a table that the task-manager thread serves every 10 ms, and the
// receive thread fills. Both threads run on through the process's exit, so
// neither the table nor anything else they use may be destroyed under them.
TEST(TaskThreadExit, HostExitWithoutDeinitWhileSearchAnswersRepeat)
{
    cms::test::ExitChild child;
    EXPECT_EXIT(
        {
            if (ZOLT_Initialize2(0) != 0 || ZOLT_OpenUDP_P2PSocket() != 0) _exit(3);
            ZoltLanSearchMsg s;
            memcpy(s.uid, "KXEXITSEARCH00000001", 20);
            s.random_id = 0x1234;
            s.partial_mac = 0x5678;
            std::vector<uint8_t> m(256);
            m.resize((size_t)zolt_EncodeLanSearch(m.data(), m.size(), s));
            flood(scrambled(m));
            const uint32_t passes = pelk_TaskMng_Passes();
            if (!waitFor([&] { return pelk_TaskMng_Passes() >= passes + 30; })) _exit(4);
            gPassesAtHold = pelk_TaskMng_Passes();
            cms::test::ExitChild::HoldUntil(thirtyMorePasses);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RecvThread, TcpGarbageBeforeAMessageIsSkipped)
{
    char dir[] = "/tmp/kx_tcp_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string log = std::string(dir) + "/kx";
    ZOLT_Set_Log_Path(log.c_str(), 0);

    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(lst, 1));
    socklen_t len = sizeof a;
    getsockname(lst, reinterpret_cast<sockaddr *>(&a), &len);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(cli, reinterpret_cast<sockaddr *>(&a), sizeof a));
    int srv = accept(lst, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    ASSERT_GE(RegisterToTcpHandlerArr(srv), 0);

    auto m = scrambled(makeMessage(kProbeType, 30, 0, ZOLT_FLAG_SENT));
    std::vector<uint8_t> wire = {0xAA, 0x55, 0x13};
    wire.insert(wire.end(), m.begin(), m.end());
    ASSERT_EQ((ssize_t)wire.size(), send(cli, wire.data(), wire.size(), MSG_NOSIGNAL));
    // The send routine's stream path frames the next one.
    auto m2 = makeMessage(kProbeType, 0);
    sockaddr_in unused{};
    ASSERT_EQ(16, zolt_SendMessage(cli, m2.data(), (int)m2.size(), &unused, 0, 1));
    EXPECT_TRUE(waitFor([] { return gSeenStream >= 2; }));
    EXPECT_EQ(kProbeType, gLastType.load());

    std::ifstream in(log + ".0");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(std::string::npos, ss.str().find("TCP MagicWord Error"));
    EXPECT_NE(std::string::npos, ss.str().find("Recovered TCP MagicWord Error, Drop 3 Bytes"));

    // The peer going away forgets the connection.
    close(cli);
    EXPECT_TRUE(waitFor([&] { return zolt_TcpHandlerIndex(srv) < 0; }));
    close(lst);
    ZOLT_Set_Log_Path(nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
