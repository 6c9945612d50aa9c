// A device and strangers: what reaches a logged-in device from an address
// that is none of its servers, fed through the library's receive path in a
// network namespace of the test's own, where a packet socket on loopback
// counts every datagram the library sends anywhere.
//
//   127.0.0.1   the device's login server
//   127.0.0.2   the stranger
//   127.0.0.4   a real client

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "loopback_tap.h"
#include "pelk_drop_log.h"
#include "raw_udp.h"
#include "subprocess.h"
#include "zolt_dispatch.h"
#include "zolt_lan.h"
#include "zolt_lan_codec.h"
#include "zolt_locks.h"
#include "zolt_punch.h"
#include "zolt_punch_msg.h"
#include "zolt_recv.h"
#include "zolt_relay_msg.h"
#include "zolt_scramble.h"
#include "zolt_server_msg.h"
#include "zolt_servers.h"
#include "zolt_state.h"
#include "zolt_test_hooks.h"
#include "zolt_try_port.h"

namespace {

const char kUid[] = "KXGATEDEV00000000001";
const char kServer[] = "127.0.0.1";
const char kStranger[] = "127.0.0.2";
const char kClient[] = "127.0.0.4";

sockaddr_in addr(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A UDP socket at `ip`, reading what the library sends it.
class Peer {
public:
    explicit Peer(const char *ip)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = addr(ip, 0);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Peer()
    {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }
    // Waits (bounded) for a message of `type`; its header, unscrambled.
    bool ReceiveType(uint16_t type, ZoltPacketHeader *h, int timeout_ms = 20000)
    {
        for (int i = 0; i < 100; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) != 1) return false;
            uint8_t b[2048];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n < ZOLT_HEADER_SIZE) continue;
            zolt_UnscrambleDatagram(b, (size_t)n);
            if (zolt_DecodeHeader(b, (size_t)n, *h) == 0 && h->type == type) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class StrangerAtDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        // This thread, and the library's sockets and threads, live there.
        std::string why;
        ASSERT_TRUE(net_.Enter(&why)) << why;
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        started_ = true;
        ASSERT_EQ(0, ZOLT_OpenUDP_P2PSocket());
        zolt_ClassicLib().gbDeviceRole = 1;  // as a device's login leaves it
        strcpy(zolt_ClassicLib().gMyUID, kUid);
        // Its login server, as the masters' answer lists it.
        server_ = std::make_unique<Peer>(kServer);
        const sockaddr_in s = addr(kServer, server_->port());
        zolt_test_ListLoginServer(kUid, &s);
        ASSERT_TRUE(net_.Watch());
    }
    void TearDown() override
    {
        net_.Unwatch();
        if (started_) ZOLT_DeInitialize();
    }

    // A message as `ip`:`port` sent it, through the receive path.
    void feed(std::vector<uint8_t> m, const char *ip, uint16_t port)
    {
        m[3] |= ZOLT_FLAG_SENT;
        TransCodePartial(m.data(), m.data(), m.size(), (m[3] & ZOLT_FLAG_PARTIAL) ? 64 : m.size());
        sockaddr_in src = addr(ip, port);
        zolt_ProcessDatagram(m.data(), (int)m.size(), &src, zolt_ClassicLib().gP2PSocket.load());
    }

    int sessionsInUse()
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        int n = 0;
        for (int sid = 0; sid < zolt_ClassicLib().gSessionNum; ++sid)
            n += zolt_ClassicLib().gSessionInfo[sid].state != ZOLT_SESSION_FREE;
        return n;
    }

    cms::test::OwnLoopbackNet net_;
    std::unique_ptr<Peer> server_;
    bool started_ = false;
};

std::vector<uint8_t> punch(int form, uint32_t rid, const char *ip, uint16_t port, uint32_t client_nat = 2)
{
    ZoltPunchMsg p;
    p.form = form;
    memcpy(p.uid, kUid, 20);
    p.target = addr(ip, port);
    p.random_id = rid;
    p.partial_mac = 0x55667788;
    p.client_nat = client_nat;
    p.device_nat = 2;
    std::vector<uint8_t> m(512);
    m.resize((size_t)zolt_EncodePunch(m.data(), m.size(), p));
    return m;
}

std::vector<uint8_t> knock(uint16_t type, bool long_form, uint32_t rid)
{
    ZoltKnockMsg k;
    memcpy(k.uid, kUid, 20);
    k.random_id = rid;
    k.partial_mac = long_form ? 0x55667788 : 0;
    k.long_form = long_form;
    std::vector<uint8_t> m(64);
    m.resize((size_t)zolt_EncodeKnock(m.data(), m.size(), type, k, 0, 0, 0));
    return m;
}

// 300 forged knock answers, confirmations and knocks naming the device's
// UID, with new random IDs, from a stranger no server named: no session,
// and nothing back to the stranger. A real client that the device's server
// names then connects at once.
TEST_F(StrangerAtDevice, StrangersKnockAnswersMakeNoSessionAndAClientStillConnects)
{
    std::mt19937 rng(62);
    const uint16_t types[3] = {MSG_P2P_KNOCK_R, MSG_P2P_KNOCK_RR, MSG_P2P_KNOCK};
    for (int i = 0; i < 300; ++i) feed(knock(types[i % 3], i % 2 == 0, rng()), kStranger, (uint16_t)(20000 + i));
    ASSERT_TRUE(net_.tap().Sync());
    size_t back = 0;
    EXPECT_EQ(0, net_.tap().CountTo(kStranger, &back)) << back << " bytes back";
    EXPECT_EQ(0, sessionsInUse());

    Peer client(kClient);
    const uint32_t rid = 0x00abcdef;
    feed(punch(2, rid, kClient, client.port()), kServer, server_->port());
    ZoltPacketHeader h;
    ASSERT_TRUE(client.ReceiveType(MSG_P2P_KNOCK, &h));
    EXPECT_EQ(0, h.flag_byte & ZOLT_NO_FREE_SESSION_FLAG);  // the device has room
    feed(knock(MSG_P2P_KNOCK_R, true, rid), kClient, client.port());
    const int sid = ZOLT_Listen(20000);
    ASSERT_GE(sid, 0);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        EXPECT_EQ(rid, zolt_ClassicLib().gSessionInfo[sid].random_id.value);
    }
    EXPECT_TRUE(client.ReceiveType(MSG_P2P_KNOCK_RR, &h));
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0, net_.tap().CountTo(kStranger));
}

// The short local search of a client that asks for this device.
std::vector<uint8_t> shortSearch()
{
    std::vector<uint8_t> m(ZOLT_HEADER_SIZE + 20);
    ZoltPacketHeader h;
    h.type = MSG_LAN_SEARCH;
    h.direction = 0x21;
    h.length = 20;
    zolt_EncodeHeader(m.data(), m.size(), h);
    memcpy(m.data() + ZOLT_HEADER_SIZE, kUid, 20);
    return m;
}

std::vector<uint8_t> relayKnock(bool long_form, uint32_t rid)
{
    ZoltRelayKnockMsg k;
    memcpy(k.uid, kUid, 20);
    k.has_identity = long_form;
    k.random_id = rid;
    k.partial_mac = 0x55667788;
    std::vector<uint8_t> m(64);
    m.resize((size_t)zolt_EncodeRelayKnock(m.data(), m.size(), k));
    return m;
}

// A relay server's knock makes the device answer (and take the security
// mode it names for the next session): a stranger's, in either form, gets
// nothing back; one of the device's server, from another port than its
// listed one, is answered.
TEST_F(StrangerAtDevice, AStrangersRelayKnockGetsNothingAServersIsAnswered)
{
    const uint64_t drops = zolt_GetDropCount();
    for (int i = 0; i < 10; ++i) {
        feed(relayKnock(false, 0), kStranger, 10240);
        feed(relayKnock(true, 0x1000 + (uint32_t)i), kStranger, 10240);
    }
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0u, net_.tap().seen().size()) << net_.tap().CountTo(kStranger) << " to the stranger";
    EXPECT_EQ(drops + 20, zolt_GetDropCount());

    Peer relay(kServer);
    feed(relayKnock(true, 0x2000), kServer, relay.port());
    ZoltPacketHeader h;
    EXPECT_TRUE(relay.ReceiveType(MSG_RLY_KNOCK_R, &h));
}

// The relay session information, in either form, makes a device's session
// through the server that sent it: from a server of the device's own, not
// from a stranger that serves another device this host knows (a server the
// library would take a client's answers from). The stranger gets nothing
// back and makes no session.
TEST_F(StrangerAtDevice, RelaySessionInformationOnlyFromTheDevicesOwnServers)
{
    Peer other(kStranger);
    const uint16_t ids[3] = {11, 12, 13};
    uint8_t record[ZOLT_DEVICE_RECORD_SIZE];
    zolt_MakeDeviceRecord(record, "KXOTHERDEV0000000001", ids, 1);
    __Update_DeviceInfo(record);
    const sockaddr_in s = addr(kStranger, other.port());
    __Update_VPGServerList(ids, 1, &s);
    ASSERT_TRUE(zolt_IsKnownServer(&s));

    uint32_t rid = 0x00c0ff30;
    for (int form : {ZOLT_RLY_INFO_NAT, ZOLT_RLY_INFO_MIN}) {
        SCOPED_TRACE(form);
        ZoltSessionInfoMsg info;
        info.form = form;
        memcpy(info.uid, kUid, 20);
        info.relay_sid = 0x0777;
        info.client = addr(kClient, 40000);
        info.random_id = ++rid;
        info.partial_mac = 0x55667788;
        std::vector<uint8_t> m(256);
        m.resize((size_t)zolt_EncodeSessionInfo(m.data(), m.size(), info, 16));
        const int before = sessionsInUse();
        const uint64_t drops = zolt_GetDropCount();
        feed(m, kStranger, other.port());
        ASSERT_TRUE(net_.tap().Sync());
        EXPECT_EQ(0, net_.tap().CountTo(kStranger));
        EXPECT_EQ(before, sessionsInUse());
        EXPECT_EQ(drops + 1, zolt_GetDropCount());

        Peer relay(kServer);
        feed(m, kServer, relay.port());
        EXPECT_EQ(before + 1, sessionsInUse());
        ZoltPacketHeader h;
        if (form >= ZOLT_RLY_INFO_LONG) {
            EXPECT_TRUE(relay.ReceiveType(MSG_RLY_SESSION_INFO_R, &h));
        }
    }
}

// A client's connect takes its relay session from a server of the device
// it connects to: a server of another device's list (whose answers the
// library takes for that device) makes nothing with a copy naming this
// connect's ID; the device's server connects it.
TEST_F(StrangerAtDevice, ClientTakesRelaySessionOnlyFromTheDevicesServers)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    lib.gbDeviceRole = 0;  // this host connects as a client
    lib.gMyUID[0] = '\0';
    const char kTarget[] = "KXGATEDEV00000000002";
    Peer other(kStranger), relay(kServer);
    const uint16_t other_ids[3] = {11, 12, 13}, ids[3] = {21, 22, 23};
    uint8_t record[ZOLT_DEVICE_RECORD_SIZE];
    zolt_MakeDeviceRecord(record, "KXOTHERDEV0000000001", other_ids, 1);
    __Update_DeviceInfo(record);
    const sockaddr_in o = addr(kStranger, other.port()), r = addr(kServer, relay.port());
    __Update_VPGServerList(other_ids, 1, &o);
    zolt_MakeDeviceRecord(record, kTarget, ids, 1);
    __Update_DeviceInfo(record);
    __Update_VPGServerList(ids, 1, &r);

    const int sid = ZOLT_Get_SessionID();
    ASSERT_GE(sid, 0);
    std::atomic<int> result{1};
    std::thread connect([&] { result = ZOLT_Connect_ByUID_Parallel(kTarget, sid); });
    struct Join {
        std::thread &t;
        int sid;
        ~Join()
        {
            ZOLT_Connect_Stop_BySID(sid);
            t.join();
        }
    } join{connect, sid};
    ZoltSessionInfoMsg info;
    info.form = ZOLT_RLY_INFO_NAT;
    memcpy(info.uid, kTarget, 20);
    info.relay_sid = 0x0777;
    info.device = addr("127.0.0.9", 40000);
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
        {
            ZoltLockGuard g(lib.gSessionLock);
            const ZoltSessionRecord &s = lib.gSessionInfo[sid];
            started = s.state == ZOLT_SESSION_RESERVED && s.connect.bFlagOnConnect == 1 && s.connect.ops;
            info.random_id = s.random_id.value;
            info.partial_mac = s.random_id.value2;
        }
        if (!started) usleep(1000);
    }
    ASSERT_TRUE(started);
    std::vector<uint8_t> m(256);
    m.resize((size_t)zolt_EncodeSessionInfo(m.data(), m.size(), info, 16));

    const uint64_t drops = zolt_GetDropCount();
    feed(m, kStranger, other.port());
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0, net_.tap().CountTo(kStranger));
    EXPECT_EQ(drops + 1, zolt_GetDropCount());
    {
        ZoltLockGuard g(lib.gSessionLock);
        EXPECT_EQ(ZOLT_SESSION_RESERVED, lib.gSessionInfo[sid].state);
    }
    EXPECT_EQ(1, result.load());

    feed(m, kServer, relay.port());
    ZoltPacketHeader h;
    EXPECT_TRUE(relay.ReceiveType(MSG_RLY_SESSION_INFO_R, &h));
    ZoltLockGuard g(lib.gSessionLock);
    EXPECT_EQ(ZOLT_SESSION_CONNECTED, lib.gSessionInfo[sid].state);
    EXPECT_EQ(ZOLT_MODE_RELAY, lib.gSessionInfo[sid].mode);
    EXPECT_EQ(r.sin_addr.s_addr, lib.gSessionInfo[sid].addr.sin_addr.s_addr);
}

// A session of the short forms connected over a public path moves to a
// local one when a confirmation comes from a local address: from the
// client's own (it found the device by its search answer), not from a
// stranger on the local network who guesses the session's 16-bit ID.
TEST_F(StrangerAtDevice, OnlyTheClientsLocalAddressMovesItsSession)
{
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "192.168.77.1/24", "dev", "lo"}));
    Peer client(kClient);
    const uint32_t rid = 0x4321;
    feed(punch(1, 0, kClient, client.port()), kServer, server_->port());
    feed(knock(MSG_P2P_KNOCK_R, false, rid), kClient, client.port());
    const int sid = ZOLT_Listen(20000);
    ASSERT_GE(sid, 0);
    auto direct = [&] {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &zolt_ClassicLib().gSessionInfo[sid].path_addr[ZOLT_PATH_P2P].sin_addr, ip, sizeof ip);
        return std::string(ip);
    };
    ASSERT_EQ(kClient, direct());
    const uint64_t drops = zolt_GetDropCount();
    feed(knock(MSG_P2P_KNOCK_RR, false, rid), "192.168.77.6", client.port());
    EXPECT_EQ(kClient, direct());
    EXPECT_EQ(drops + 1, zolt_GetDropCount());

    Peer local("192.168.77.5");
    feed(shortSearch(), "192.168.77.5", local.port());
    ZoltPacketHeader h;
    ASSERT_TRUE(local.ReceiveType(MSG_LAN_SEARCH_R, &h));
    feed(knock(MSG_P2P_KNOCK_RR, false, rid), "192.168.77.5", local.port());
    EXPECT_EQ("192.168.77.5", direct());
}

// A client on the device's local network that found it by the short search
// answer asks it to knock back and answers the knock: a session. The same
// from a local address the device never answered gets its knock back but
// makes no session.
TEST_F(StrangerAtDevice, ALocalClientTheDeviceAnsweredConnectsByKnocks)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "192.168.77.1/24", "dev", "lo"}));
    Peer client("192.168.77.5"), other("192.168.77.6");
    feed(shortSearch(), "192.168.77.5", client.port());
    ZoltPacketHeader h;
    ASSERT_TRUE(client.ReceiveType(MSG_LAN_SEARCH_R, &h));
    for (Peer *peer : {&other, &client}) {
        const char *ip = peer == &client ? "192.168.77.5" : "192.168.77.6";
        feed(punch(1, 0, ip, peer->port()), ip, peer->port());
        ASSERT_TRUE(peer->ReceiveType(MSG_P2P_KNOCK, &h));
        feed(knock(MSG_P2P_KNOCK_R, false, peer == &client ? 0x4321 : 0x4322), ip, peer->port());
    }
    const int sid = ZOLT_Listen(20000);
    ASSERT_GE(sid, 0);
    EXPECT_EQ(1, sessionsInUse());
    ZoltLockGuard g(lib.gSessionLock);
    EXPECT_EQ(0x4321u, lib.gSessionInfo[sid].random_id.value);
    EXPECT_EQ(ZOLT_MODE_LAN, lib.gSessionInfo[sid].mode);
}

// A local-network search; a search for all in round `round` (non-zero)
// takes the long form.
std::vector<uint8_t> lanSearch(uint32_t flag, uint32_t rid, uint32_t round = 0)
{
    ZoltLanSearchMsg s;
    memcpy(s.uid, kUid, 20);
    s.version = ZOLT_LIB_VERSION;
    s.random_id = rid;
    s.partial_mac = 0x55667788;
    s.connect_flag = flag;
    s.bcast_index = round;
    std::vector<uint8_t> m(ZOLT_HEADER_SIZE + ZOLT_LAN_SEARCH3_LEN);
    m.resize((size_t)zolt_EncodeLanSearch(m.data(), m.size(), s));
    return m;
}

// Local-network searches of every form, connect requests and their
// confirmations from a sender on none of the device's networks: nothing
// back, no record, each counted. A local client's connect request is then
// accepted and its confirmation makes a session at once.
TEST_F(StrangerAtDevice, LanSearchesFromElsewhereGetNothingAndHoldNoRecord)
{
    // Routed over loopback, so that anything the device sent there is seen.
    const char kFar[] = "203.0.113.9";
    ASSERT_EQ(0, net_.Run({"ip", "route", "add", "203.0.113.0/24", "dev", "lo"}));
    uint32_t round;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        round = p2plan::answer_slot(zolt_ClassicLan());
    }
    const uint64_t drops = zolt_GetDropCount();
    int fed = 0;
    for (uint32_t i = 0; i < 10; ++i) {
        for (const auto &m :
             {shortSearch(), lanSearch(ZOLT_LAN_FLAG_SEARCH, 0), lanSearch(ZOLT_LAN_FLAG_SEARCH, 0, round),
              lanSearch(ZOLT_LAN_FLAG_CONNECT, 0x7000 + i), lanSearch(ZOLT_LAN_FLAG_CONFIRM, 0x7000 + i)}) {
            feed(m, kFar, (uint16_t)(20000 + i));
            ++fed;
        }
    }
    ASSERT_TRUE(net_.tap().Sync());
    size_t back = 0;
    EXPECT_EQ(0, net_.tap().CountTo(kFar, &back)) << back << " bytes back";
    EXPECT_EQ(0, sessionsInUse());
    EXPECT_EQ(drops + (uint64_t)fed, zolt_GetDropCount());

    Peer client(kClient);
    feed(lanSearch(ZOLT_LAN_FLAG_CONNECT, 0x8001), kClient, client.port());
    ZoltPacketHeader h;
    ASSERT_TRUE(client.ReceiveType(MSG_LAN_SEARCH_R, &h));
    feed(lanSearch(ZOLT_LAN_FLAG_CONFIRM, 0x8001), kClient, client.port());
    const int sid = ZOLT_Listen(20000);
    ASSERT_GE(sid, 0);
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    EXPECT_EQ(0x8001u, zolt_ClassicLib().gSessionInfo[sid].random_id.value);
    EXPECT_EQ(ZOLT_MODE_LAN, zolt_ClassicLib().gSessionInfo[sid].mode);
}

// What a datagram from a sender of the subnet's edge makes a device do,
// written as a router delivers it to the device's socket: a connect
// request, a search for all and the short search from the broadcast or the
// network address of the device's own subnet. An answer would reach every
// host of the subnet: none goes, no record is made, each is counted. A
// client of the subnet is still answered, after them on the same socket.
TEST_F(StrangerAtDevice, BroadcastAndNetworkSourcesAreNeverAnswered)
{
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "192.168.77.1/24", "dev", "lo"}));
    cms::test::RawUdp raw;
    ASSERT_TRUE(raw.ok());
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(0, getsockname(zolt_ClassicLib().gP2PSocket.load(), reinterpret_cast<sockaddr *>(&own), &len));
    const uint16_t port = ntohs(own.sin_port);
    auto wire = [](std::vector<uint8_t> m) {
        m[3] |= ZOLT_FLAG_SENT;
        TransCodePartial(m.data(), m.data(), m.size(), (m[3] & ZOLT_FLAG_PARTIAL) ? 64 : m.size());
        return m;
    };
    const uint64_t drops = zolt_GetDropCount();
    int fed = 0;
    for (const char *edge : {"192.168.77.255", "192.168.77.0"}) {
        for (uint32_t i = 0; i < 10; ++i) {
            for (const auto &m :
                 {lanSearch(ZOLT_LAN_FLAG_CONNECT, 0x7000 + i), lanSearch(ZOLT_LAN_FLAG_SEARCH, 0), shortSearch()}) {
                const std::vector<uint8_t> w = wire(m);
                ASSERT_TRUE(raw.Send(edge, (uint16_t)(30000 + i), "192.168.77.1", port, w.data(), w.size()));
                ++fed;
            }
        }
    }
    Peer client("192.168.77.5");
    const std::vector<uint8_t> request = wire(lanSearch(ZOLT_LAN_FLAG_CONNECT, 0x8001));
    ASSERT_TRUE(raw.Send("192.168.77.5", client.port(), "192.168.77.1", port, request.data(), request.size()));
    ZoltPacketHeader h;
    ASSERT_TRUE(client.ReceiveType(MSG_LAN_SEARCH_R, &h));
    ASSERT_TRUE(net_.tap().Sync());
    size_t back = 0;
    EXPECT_EQ(0, net_.tap().CountTo("192.168.77.255", &back)) << back << " bytes to the broadcast address";
    EXPECT_EQ(0, net_.tap().CountTo("192.168.77.0", &back)) << back << " bytes to the network address";
    EXPECT_EQ(drops + (uint64_t)fed, zolt_GetDropCount());
    EXPECT_EQ(1, sessionsInUse());  // the client's
}

// A stranger's flood of what a device drops (connect requests from no
// network of the device's, knock answers nobody arranged, punches from no
// server, bytes without the magic word), 20,000 datagrams through the
// device's socket: each is counted, nothing goes back, and the log grows by
// no more than the lines of the drop log's windows the flood reached.
TEST_F(StrangerAtDevice, AFloodOfDropsIsCountedButLoggedAtAFixedRate)
{
    const char kFar[] = "203.0.113.9";
    ASSERT_EQ(0, net_.Run({"ip", "addr", "add", "198.51.100.1/24", "dev", "lo"}));
    ASSERT_EQ(0, net_.Run({"ip", "route", "add", "203.0.113.0/24", "dev", "lo"}));
    cms::test::TempDir dir;
    const std::string log = dir.path() + "/kx";
    ZOLT_Set_Log_Path(log.c_str(), 0);
    auto logSize = [&] {
        struct stat st;
        return stat((log + ".0").c_str(), &st) == 0 ? (size_t)st.st_size : 0;
    };
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(0, getsockname(zolt_ClassicLib().gP2PSocket.load(), reinterpret_cast<sockaddr *>(&own), &len));
    auto wire = [](std::vector<uint8_t> m) {
        m[3] |= ZOLT_FLAG_SENT;
        TransCodePartial(m.data(), m.data(), m.size(), (m[3] & ZOLT_FLAG_PARTIAL) ? 64 : m.size());
        return m;
    };
    const std::vector<std::vector<uint8_t>> kinds = {
        wire(lanSearch(ZOLT_LAN_FLAG_CONNECT, 0x7001)), wire(knock(MSG_P2P_KNOCK_R, true, 0x7002)),
        wire(punch(2, 0x7003, kFar, 40000)), std::vector<uint8_t>(48, 0x5a)};
    cms::test::RawUdp raw;
    ASSERT_TRUE(raw.ok());
    const size_t before = logSize();
    const uint64_t windows = pelk_drop_log_windows(zolt_ClassicLib().gDropLog);
    const int kFlood = 20000;
    ASSERT_TRUE(raw.Flood(kFar, 20000, "198.51.100.1", ntohs(own.sin_port), kinds, kFlood, zolt_GetDropCount));
    ASSERT_TRUE(net_.tap().Sync());
    EXPECT_EQ(0, net_.tap().CountTo(kFar));
    EXPECT_EQ(0, sessionsInUse());
    // The windows begun during the flood and the one it began in, each line
    // well under 256 bytes.
    const uint64_t reached = pelk_drop_log_windows(zolt_ClassicLib().gDropLog) - windows + 1;
    EXPECT_LE(logSize() - before, pelk_drop_log_most_lines(reached) * 256) << reached << " windows";
}

// A punch's client NAT type is 32 bits on the wire and the device adds it
// to its own to choose try-port knocking: every value is bounded where it
// is read, so the sum never overflows and no large value reads as a small
// one. The last case shows a pair that does start it.
TEST_F(StrangerAtDevice, PunchNatTypesOfAnyValueAreBoundedWhereRead)
{
    struct Case {
        uint32_t wire;
        int own;
        int nodes;
    };
    const Case cases[] = {
        {0x7FFFFFFF, 2, 0}, {0x80000000, 3, 0}, {0xFFFFFFFB, 10, 0}, {0xFFFFFFFF, 2, 0},
        {0x105, 0, 0},      {2, 2, 0},          {3, 2, 1},
    };
    Peer target(kClient);
    uint32_t rid = 0x00c0ffee;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        zolt_ClassicLib().gNat.type = c.own;
        feed(punch(2, ++rid, kClient, target.port(), c.wire), kServer, server_->port());
        EXPECT_EQ(c.nodes, zolt_ClassicTryPortNodeCount());
    }
}

}  // namespace
