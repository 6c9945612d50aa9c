// The connect entry points in one process, towards masters that never
// answer: argument errors, the record rules of the reserved forms, the
// stops, the non-blocking callbacks and their time-out, the random IDs of
// successive connects, and the device-online check's time-out; and towards
// a master and servers played by the test, a server's report of a sleeping
// device.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_io.h"
#include "raw_peer.h"
#include "wait.h"
#include "zentoa_p2p.h"
#include "zolt_library_state.h"
#include "zolt_connect_codec.h"
#include "zolt_login_codec.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zolt_server_lists.h"
#include "zolt_try_port.h"
#include "zt2_test_hooks.h"

namespace {

const char kUid[] = "ZTNOBODY000000000001";

class ConnectEntry : public ::testing::Test {
protected:
    void SetUp() override { Start("127.0.0.1"); }
    // Masters and detection at a port nobody answers on: every connect
    // keeps waiting until it is stopped or its monitor runs out.
    void Start(const std::string &host)
    {
        setenv("ZENTOA_P2P2_MASTER_NAMES", (host + ":1,").c_str(), 1);
        setenv("ZENTOA_P2P2_DETECT_SERVERS", (host + ":1").c_str(), 1);
        ZOLT_Set_Max_Session_Number(4);
        ASSERT_EQ(0, ZOLT_Initialize());
    }
    void TearDown() override { ZOLT_DeInitialize(); }

    static int recordState(int sid)
    {
        ZoltSessionGuard g;
        const ZoltSessionRecord *s = zolt_Record(sid);
        return s ? s->h.state : -1;
    }
};

struct Calls {
    std::mutex lock;
    std::vector<std::pair<int, int>> seen;
    std::vector<std::pair<int, int>> get()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
};

void onState(int state, int code, void *user)
{
    Calls &c = *static_cast<Calls *>(user);
    std::lock_guard<std::mutex> g(c.lock);
    c.seen.emplace_back(state, code);
}

TEST(ConnectEntryOff, AnswersNotInitialized)
{
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Connect_ByUID(kUid));
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Connect_ByUIDNB(kUid, nullptr, nullptr));
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Check_Device_On_Line(kUid, 100, nullptr, nullptr));
}

TEST_F(ConnectEntry, ArgumentErrors)
{
    const struct {
        const char *uid;
        int code;
    } cases[] = {
        {"ZTNOBODY00000000001", ZOLT_ER_UID_INVALID},   // 19 characters
        {"ZTNOBODY-0000000001", ZOLT_ER_UID_INVALID},   // a '-'
        {"ZTNOBODY00000000001 ", ZOLT_ER_UID_INVALID},  // a space
        {nullptr, ZOLT_ER_UID_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uid ? c.uid : "(null)");
        EXPECT_EQ(c.code, ZOLT_Connect_ByUID(c.uid));
        EXPECT_EQ(c.code, ZOLT_Connect_ByUIDNB(c.uid, nullptr, nullptr));
        EXPECT_EQ(c.code, ZOLT_Check_Device_On_Line(c.uid, 100, nullptr, nullptr));
    }
    // Reserved-record forms: a record never reserved, and one out of range.
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Connect_ByUID_Parallel(kUid, 2));
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Connect_ByUID_ParallelNB(kUid, 99, nullptr, nullptr));
    // A bad UID: the non-blocking form leaves the reservation, the blocking
    // one gives the record back.
    const int sid = ZOLT_Get_SessionID();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(ZOLT_ER_UID_INVALID, ZOLT_Connect_ByUID_ParallelNB("bad", sid, nullptr, nullptr));
    EXPECT_EQ(ZOLT_STATE_CONNECTING, recordState(sid));
    EXPECT_EQ(ZOLT_ER_UID_INVALID, ZOLT_Connect_ByUID_Parallel("bad", sid));
    EXPECT_EQ(ZOLT_STATE_FREE, recordState(sid));
    // The connects on a record named by id take only a reserved one: a
    // connected session named by mistake is neither taken nor given back.
    ZoltTestSession t;
    t.peer_port = 9;
    const int connected = zt2_test_AdoptSession(t);
    ASSERT_GE(connected, 0);
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Connect_UDP("bad", connected));
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Connect_UDP(kUid, connected));
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Connect_UDPNB(kUid, connected, nullptr, nullptr));
    EXPECT_EQ(ZOLT_STATE_CONNECTED, recordState(connected));
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Connect_UDP(kUid, 99));
}

TEST_F(ConnectEntry, NoFreeRecord)
{
    for (int i = 0; i < 4; ++i) ASSERT_GE(ZOLT_Get_SessionID(), 0);
    EXPECT_EQ(ZOLT_ER_NO_FREE_SESSION, ZOLT_Get_SessionID());
    EXPECT_EQ(ZOLT_ER_NO_FREE_SESSION, ZOLT_Connect_ByUID(kUid));
    EXPECT_EQ(ZOLT_ER_NO_FREE_SESSION, ZOLT_Connect_ByUIDNB(kUid, nullptr, nullptr));
    EXPECT_EQ(ZOLT_ER_NO_FREE_SESSION, ZOLT_Check_Device_On_Line(kUid, 100, nullptr, nullptr));
}

// The process-wide stop ends connects on their own records; a connect on a
// reserved record ends only by the stop of its id. Each stop comes once its
// connect is known to run.
TEST_F(ConnectEntry, StopsEndTheirOwnConnects)
{
    const int reserved = ZOLT_Get_SessionID();
    ASSERT_GE(reserved, 0);
    std::atomic<int> own_result{1}, reserved_result{1};
    auto running = [] {
        ZoltSessionGuard g;
        int n = 0;
        for (int sid = 0; sid < zolt2_Lib().gSessionCount; ++sid) n += zolt2_Lib().gSessionInfo[sid].connect.started;
        return n;
    };
    // The reserved one first: a connect on its own record holds the
    // preparation of every other until it ends.
    std::thread parallel([&] { reserved_result = ZOLT_Connect_ByUID_Parallel(kUid, reserved); });
    ASSERT_TRUE(cms::test::WaitFor([&] { return running() == 1; }, 20000, 5));
    std::thread own([&] { own_result = ZOLT_Connect_ByUID(kUid); });
    ASSERT_TRUE(cms::test::WaitFor([&] { return running() == 2; }, 20000, 5));
    ZOLT_Connect_Stop();
    ASSERT_TRUE(cms::test::WaitFor([&] { return own_result != 1; }, 20000, 5));
    EXPECT_EQ(ZOLT_ER_CONNECT_STOPPED, own_result.load());
    EXPECT_EQ(1, reserved_result.load());
    EXPECT_EQ(0, ZOLT_Connect_Stop_BySID(reserved));
    own.join();
    parallel.join();
    EXPECT_EQ(ZOLT_ER_CONNECT_STOPPED, reserved_result.load());
    EXPECT_EQ(ZOLT_STATE_FREE, recordState(reserved));
}

// A blocking connect waits holding the connect lock and reads its record when
// it wakes: the stop lets it finish before it frees either. The test holds the
// session lock, so the woken connect cannot leave before the stop looks.
TEST_F(ConnectEntry, StopWaitsForABlockingConnectToEnd)
{
    std::atomic<int> result{1};
    std::thread own([&] { result = ZOLT_Connect_ByUID(kUid); });
    ASSERT_TRUE(cms::test::WaitFor(
        [] {
            ZoltSessionGuard g;
            return zolt2_Lib().gSessionInfo[0].connect.started != 0;
        },
        20000, 5));
    const uint64_t waited = zolt_StopsThatWaitedForCalls();
    std::atomic<int> stopped{1};
    std::thread stop;
    {
        ZoltSessionGuard g;
        stop = std::thread([&] { stopped = ZOLT_DeInitialize(); });
        EXPECT_TRUE(cms::test::WaitFor([&] { return zolt_StopsThatWaitedForCalls() != waited; }, 20000, 1))
            << "the stop went on while a blocking connect was inside";
        EXPECT_EQ(1, stopped.load());
    }
    own.join();
    stop.join();
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, result.load());
    EXPECT_EQ(0, stopped.load());
    EXPECT_EQ(nullptr, zolt2_Lib().gSessionInfo);
}

TEST_F(ConnectEntry, NonBlockingCallsBackAndTimesOut)
{
    zolt2_Lib().gConnectMonitorLifetimeMs = 300;
    Calls calls;
    const int sid = ZOLT_Connect_ByUIDNB(kUid, onState, &calls);
    ASSERT_GE(sid, 0);
    const std::vector<std::pair<int, int>> before = {{0, 0}, {1, 0}};
    EXPECT_EQ(before, calls.get());
    ASSERT_TRUE(cms::test::WaitFor([&] { return calls.get().size() == 3; }, 20000, 5));
    EXPECT_EQ(std::make_pair(-1, (int)ZOLT_ER_TIMEOUT), calls.get().back());
    EXPECT_EQ(ZOLT_STATE_FREE, recordState(sid));
}

// Without its monitor a non-blocking connect would run on with nobody to
// take its outcome: it ends at once and its record goes back.
TEST_F(ConnectEntry, NonBlockingWithoutMonitorGivesTheRecordBack)
{
    zolt2_Lib().gConnectMonitorFails = 1;
    Calls calls;
    EXPECT_EQ(ZOLT_ER_RESOURCE_FAILED, ZOLT_Connect_ByUIDNB(kUid, onState, &calls));
    zolt2_Lib().gConnectMonitorFails = 0;
    {
        ZoltSessionGuard g;
        for (int sid = 0; sid < zolt2_Lib().gSessionCount; ++sid) {
            EXPECT_EQ(ZOLT_STATE_FREE, zolt2_Lib().gSessionInfo[sid].h.state) << sid;
            EXPECT_EQ(nullptr, zolt2_Lib().gSessionInfo[sid].h.tasks.first) << sid;
        }
    }
    const size_t seen = calls.get().size();
    usleep(100000);
    EXPECT_EQ(seen, calls.get().size());
}

// Successive connects carry successive serials in word 0 under the host's
// half, and no two records hold one ID.
TEST_F(ConnectEntry, SuccessiveConnectsTakeSuccessiveSerials)
{
    int sids[3];
    for (int &sid : sids) {
        sid = ZOLT_Connect_ByUIDNB("ztnobody000000000001", nullptr, nullptr);
        ASSERT_GE(sid, 0);
    }
    ZoltSessionGuard g;
    for (int i = 1; i < 3; ++i) {
        const ZoltRandomID &a = zolt2_Lib().gSessionInfo[sids[i - 1]].h.random_id;
        const ZoltRandomID &b = zolt2_Lib().gSessionInfo[sids[i]].h.random_id;
        EXPECT_EQ(a.value >> 16, b.value >> 16);
        EXPECT_EQ(a.value2, b.value2);
        EXPECT_EQ((a.value & 0xFFFF) % 65535 + 1, b.value & 0xFFFF);
        EXPECT_EQ(b.value, zolt2_Lib().gSessionInfo[sids[i]].connect.id.value);
    }
    // The UID is kept upper-cased.
    EXPECT_STREQ(kUid, zolt2_Lib().gSessionInfo[sids[0]].h.uid);
}

TEST_F(ConnectEntry, OnlineCheckTimesOutAndGivesTheRecordBack)
{
    struct Seen {
        std::atomic<int> result{1};
        std::atomic<int> code{0};
    } seen;
    const int r = ZOLT_Check_Device_On_Line(
        "ztnobody000000000001", 200,
        [](int result, void *user, int code) {
            Seen &s = *static_cast<Seen *>(user);
            s.code = code;
            s.result = result;
        },
        &seen);
    ASSERT_EQ(0, r);
    ASSERT_TRUE(cms::test::WaitFor([&] { return seen.result != 1; }, 20000, 5));
    EXPECT_EQ(ZOLT_ER_TIMEOUT, seen.result.load());
    EXPECT_EQ(ZOLT_ER_TIMEOUT, seen.code.load());
    ZoltSessionGuard g;
    for (int sid = 0; sid < zolt2_Lib().gSessionCount; ++sid)
        EXPECT_EQ(ZOLT_STATE_FREE, zolt2_Lib().gSessionInfo[sid].h.state) << sid;
}

// Relay session information names the session by its random ID; only a
// server of the device's list may hand it out. A stranger's copy comes
// first and is dropped; the listed server's copy then connects the session
// through that server.
TEST_F(ConnectEntry, RelaySessionOnlyFromTheDevicesServers)
{
    zt2test::RawPeer server, stranger;
    // The device's list: this one server.
    uint8_t record[ZOLT_DEVICE_RECORD] = {};
    memcpy(record, kUid, 20);
    for (int k = 0; k < 3; ++k) cms::store_le16(record + 68 + 2 * k, (uint16_t)(7 + k));
    cms::store_le16(record + 74, 1);
    uint8_t block[16];
    zolt_PutAddrBlock(block, htonl(INADDR_LOOPBACK), htons(server.port()));
    __Update_DeviceInfo(record);
    __Update_VPGServerList(record, block, 1);
    const int sid = ZOLT_Connect_ByUIDNB(kUid, nullptr, nullptr);
    ASSERT_GE(sid, 0);
    zolt2::RlySessionInfo info;
    memcpy(info.uid, kUid, 20);
    info.long_form = true;
    info.has40 = true;
    {
        ZoltSessionGuard g;
        info.w0 = zolt2_Lib().gSessionInfo[sid].h.random_id.value;
        info.w1 = zolt2_Lib().gSessionInfo[sid].h.random_id.value2;
    }
    const uint16_t port = zt2_test_LocalPort();
    // The stranger's copy names a relay session of its own.
    for (zt2test::RawPeer *p : {&stranger, &server}) {
        info.relay_sid = p == &server ? 0x0abc : 0x0bad;
        uint8_t msg[256];
        const int n = zolt2::EncodeRlySessionInfo(msg, sizeof msg, 0x11, false, info);
        ASSERT_GT(n, 0);
        p->target(port);
        p->Send(msg, (size_t)n);
    }
    ASSERT_TRUE(cms::test::WaitFor([&] { return recordState(sid) == ZOLT_STATE_CONNECTED; }, 20000, 5));
    ZoltSessionGuard g;
    const ZoltSessionRecord &s = zolt2_Lib().gSessionInfo[sid];
    EXPECT_EQ(ZOLT_PATH_UDP_RELAY, s.send_path);
    EXPECT_EQ(htons(server.port()), s.send_addr.port);
    EXPECT_EQ(0x0abc, s.relay_sid);
}

// One of the device's two servers reports it asleep and the other keeps
// silent: the report lands on the session's server entries, waits its two
// seconds for the other server's word, and the connect ends with
// device-sleeping.
TEST_F(ConnectEntry, AServersSleepReportEndsTheConnect)
{
    ZOLT_Setup_LANConnection_Timeout(0);
    zolt2_Lib().gConnectMonitorLifetimeMs = 20000;
    zt2test::RawPeer master, servers[2];
    const uint16_t port = zt2_test_LocalPort();
    ASSERT_NE(0, port);
    zt2_test_AddMaster("127.0.0.1", master.port());
    for (zt2test::RawPeer *p : {&master, &servers[0], &servers[1]}) p->target(port);
    Calls calls;
    const int sid = ZOLT_Connect_ByUIDNB(kUid, onState, &calls);
    ASSERT_GE(sid, 0);
    zt2test::RxMessage m;
    uint8_t msg[512];
    ASSERT_TRUE(master.ReceiveType(&m, {MSG_QUERY_DEVICE5}, 20000));
    const uint16_t ids[3] = {7, 8, 9};
    const uint32_t ips[2] = {htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK)};
    const uint16_t ports[2] = {htons(servers[0].port()), htons(servers[1].port())};
    int n =
        zolt2::EncodeQueryDevice5R(msg, sizeof msg, 12, kUid, htonl(INADDR_LOOPBACK), htons(port), ids, ips, ports, 2);
    ASSERT_GT(n, 0);
    master.Send(msg, (size_t)n);
    ASSERT_TRUE(servers[0].ReceiveType(&m, {MSG_HELLO1}, 20000));
    n = zolt2::EncodeHelloR(msg, sizeof msg, MSG_HELLO1_R, 12, htonl(INADDR_LOOPBACK), htons(port));
    ASSERT_GT(n, 0);
    servers[0].Send(msg, (size_t)n);
    ASSERT_TRUE(servers[0].ReceiveType(&m, {MSG_P2P_PRECHECK1}, 20000));
    n = zolt2::EncodeUidRequest(msg, sizeof msg, MSG_DEVICE_SLEEP, 0, kUid);
    ASSERT_GT(n, 0);
    servers[0].Send(msg, (size_t)n);
    ASSERT_TRUE(cms::test::WaitFor([&] { return calls.get().size() == 3; }, 30000, 5));
    EXPECT_EQ(std::make_pair(-1, (int)ZOLT_ER_DEVICE_SLEEPING), calls.get().back());
    EXPECT_EQ(ZOLT_STATE_FREE, recordState(sid));
}

// A listener on one loopback address at the TCP port the library gives its
// first master (the servers take the port that reached a master), and the
// connection it accepts: whole messages in, scrambled messages out.
class TcpEnd {
public:
    explicit TcpEnd(const char *ip)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kFirstMasterTcpPort);
        inet_pton(AF_INET, ip, &a.sin_addr);
        ok_ = bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_, 4) == 0;
    }
    TcpEnd(const TcpEnd &) = delete;
    TcpEnd &operator=(const TcpEnd &) = delete;
    ~TcpEnd()
    {
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    bool ok() const { return ok_; }
    bool Accept(int ms)
    {
        pollfd p = {listen_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    // The next message of type `type` within ms, skipping others.
    bool ReceiveType(uint16_t type, int ms)
    {
        for (int i = 0; i < 50; ++i) {
            uint8_t buf[ZOLT_MESSAGE_MAX];
            if (!read(buf, ZOLT_HEADER_SIZE, ms)) return false;
            uint8_t head[ZOLT_HEADER_SIZE];
            memcpy(head, buf, sizeof head);
            ZoltPacketHeader h;
            if (zolt_ReceiveMessage(head, sizeof head, h) == ZOLT_RX_MAGIC) return false;
            if (h.length > sizeof buf - ZOLT_HEADER_SIZE || !read(buf + ZOLT_HEADER_SIZE, h.length, ms)) return false;
            if (zolt_ReceiveMessage(buf, ZOLT_HEADER_SIZE + h.length, h) != ZOLT_RX_OK) return false;
            if (h.type == type) return true;
        }
        return false;
    }
    void Send(uint8_t *msg, size_t len)
    {
        msg[3] |= ZOLT_HF_SENT;
        uint8_t wire[ZOLT_MESSAGE_MAX];
        zolt_ScrambleForSend(msg, wire, len);
        ASSERT_EQ((ssize_t)len, send(conn_, wire, len, MSG_NOSIGNAL));
    }

private:
    static const uint16_t kFirstMasterTcpPort = 21047;
    bool read(uint8_t *p, size_t n, int ms)
    {
        for (size_t got = 0; got < n;) {
            pollfd pf = {conn_, POLLIN, 0};
            if (poll(&pf, 1, ms) <= 0) return false;
            const ssize_t r = recv(conn_, p + got, n - got, 0);
            if (r <= 0) return false;
            got += (size_t)r;
        }
        return true;
    }
    int listen_ = -1, conn_ = -1;
    bool ok_ = false;
};

// The master on a loopback address of its own, so the TCP connects of the
// other connect tests, run beside this one, go elsewhere.
class ConnectEntryTcp : public ConnectEntry {
protected:
    void SetUp() override { Start("127.0.0.71"); }
};

// The TCP relay only: the master answers the query over TCP, and the
// device's two servers, reached over TCP alone, both say it is asleep on
// their connections. The words are filed on the servers' entries and the
// connect ends with device-sleeping, not with device-offline once the
// pre-check runs out.
TEST_F(ConnectEntryTcp, SleepWordsOverTheServersTcpConnectionsEndTheConnect)
{
    TcpEnd master("127.0.0.71"), servers[2] = {TcpEnd("127.0.0.72"), TcpEnd("127.0.0.73")};
    // A fixed port: a bind failure here is another test holding it.
    ASSERT_TRUE(master.ok() && servers[0].ok() && servers[1].ok());
    ZOLT_TCPRelayOnly_TurnOn();
    ZOLT_Setup_LANConnection_Timeout(0);
    zolt2_Lib().gConnectMonitorLifetimeMs = 20000;
    Calls calls;
    const int sid = ZOLT_Connect_ByUIDNB(kUid, onState, &calls);
    ASSERT_GE(sid, 0);
    ASSERT_TRUE(master.Accept(20000));
    ASSERT_TRUE(master.ReceiveType(MSG_QUERY_DEVICE5, 20000));
    uint8_t msg[512];
    const uint16_t ids[3] = {7, 8, 9};
    uint32_t ips[2];
    inet_pton(AF_INET, "127.0.0.72", &ips[0]);
    inet_pton(AF_INET, "127.0.0.73", &ips[1]);
    const uint16_t ports[2] = {htons(10240), htons(10240)};
    int n =
        zolt2::EncodeQueryDevice5R(msg, sizeof msg, 12, kUid, htonl(INADDR_LOOPBACK), htons(40000), ids, ips, ports, 2);
    ASSERT_GT(n, 0);
    master.Send(msg, (size_t)n);
    for (TcpEnd &s : servers) {
        ASSERT_TRUE(s.Accept(20000));
        ASSERT_TRUE(s.ReceiveType(MSG_P2P_PRECHECK1, 20000));
        n = zolt2::EncodeUidRequest(msg, sizeof msg, MSG_DEVICE_SLEEP, 0, kUid);
        ASSERT_GT(n, 0);
        s.Send(msg, (size_t)n);
    }
    ASSERT_TRUE(cms::test::WaitFor([&] { return calls.get().size() == 3; }, 30000, 5));
    EXPECT_EQ(std::make_pair(-1, (int)ZOLT_ER_DEVICE_SLEEPING), calls.get().back());
    EXPECT_EQ(ZOLT_STATE_FREE, recordState(sid));
}

}  // namespace

// An error report reaches every server of the session's device list, only
// while uploads are on and only for a negative code, with the UID, the code,
// the function name cut at 128 bytes and the detail cut at 1248.
TEST_F(ConnectEntry, ErrorReportReachesTheDevicesServers)
{
    zt2test::RawPeer servers[2];
    uint8_t record[ZOLT_DEVICE_RECORD] = {};
    memcpy(record, kUid, 20);
    cms::store_le16(record + 74, 2);
    uint8_t blocks[2][16];
    for (int k = 0; k < 2; ++k) zolt_PutAddrBlock(blocks[k], htonl(INADDR_LOOPBACK), htons(servers[k].port()));
    __Update_DeviceInfo(record);
    __Update_VPGServerList(record, blocks[0], 2);
    const int sid = ZOLT_Connect_ByUIDNB(kUid, nullptr, nullptr);
    ASSERT_GE(sid, 0);
    const std::string name(200, 'f');
    const std::string detail(2000, 'd');
    // Off: nothing goes; a code that is not an error never goes.
    EXPECT_EQ(0, ZOLT_SendErrorCode(sid, -41, "off", nullptr, 0));
    ZOLT_Setup_ErrorUpload(1);
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_SendErrorCode(99, -42, "x", "y", 1));
    EXPECT_EQ(0, ZOLT_SendErrorCode(sid, 0, "zero", nullptr, 0));
    EXPECT_EQ(0, ZOLT_SendErrorCode(sid, -42, name.c_str(), detail.c_str(), (int)detail.size()));
    EXPECT_EQ(0, ZOLT_SendErrorCode(sid, -43, "short", "abc", 3));
    for (zt2test::RawPeer &server : servers) {
        zt2test::RxMessage m;
        ASSERT_TRUE(server.ReceiveType(&m, {MSG_ERROR_REPORT}, 20000));
        EXPECT_EQ(ZOLT_ROUTE_CLIENT, m.h.direction);
        ASSERT_EQ(152u + 1248u, m.h.length);
        const uint8_t *p = m.payload();
        EXPECT_EQ(0, memcmp(p, kUid, 20));
        EXPECT_EQ(-42, (int32_t)cms::load_le32(p + 20));
        EXPECT_EQ(name.substr(0, 128), std::string(reinterpret_cast<const char *>(p + 24), 128));
        EXPECT_EQ(detail.substr(0, 1248), std::string(reinterpret_cast<const char *>(p + 152), 1248));
        ASSERT_TRUE(server.ReceiveType(&m, {MSG_ERROR_REPORT}, 20000));
        EXPECT_EQ(-43, (int32_t)cms::load_le32(m.payload() + 20));
        ASSERT_EQ(152u + 3u, m.h.length);
        EXPECT_EQ(0, memcmp(m.payload() + 152, "abc", 3));
        EXPECT_STREQ("short", reinterpret_cast<const char *>(m.payload() + 24));
    }
}

// A guessing node knocks around its peer's port, merges a second add for
// the same random ID, ends at its round limit, and the extra sockets go with
// the last node.
TEST_F(ConnectEntry, TryPortNodeEndsAtItsRoundLimitWithItsSockets)
{
    ASSERT_EQ(0, ZOLT_OpenUDP_P2PSocket());
    zt2test::RawPeer peer;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(peer.port());
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, ZOLT_ID_TWO_WORDS, 0x1234, 0x5678);
    {
        ZoltSessionGuard g;
        AddTryPortNode(&id, 1, ZOLT_TRY_PORT_SIDE_CLIENT, &target, 1, ZOLT_TRY_PORT_MODE_GUESS, kUid, 1);
        AddTryPortNode(&id, 1, ZOLT_TRY_PORT_SIDE_CLIENT, &target, 1, ZOLT_TRY_PORT_MODE_GUESS, kUid, 1);
    }
    EXPECT_EQ(1, zolt2_TryPortNodeCount());
    EXPECT_EQ(ZOLT_TRY_PORT_SOCKETS, zolt_TryPortSocketCount());
    // The first guess is the peer's own port.
    zt2test::RxMessage m;
    ASSERT_TRUE(peer.ReceiveType(&m, {MSG_P2P_KNOCK}, 20000));
    EXPECT_EQ(0, memcmp(m.payload(), kUid, 20));
    EXPECT_EQ(0x1234u, cms::load_le32(m.payload() + 20));
    EXPECT_EQ(0x5678u, cms::load_le32(m.payload() + 24));
    ASSERT_TRUE(cms::test::WaitFor([] { return zolt2_TryPortNodeCount() == 0; }, 30000, 5));
    ASSERT_TRUE(cms::test::WaitFor([] { return zolt_TryPortSocketCount() == 0; }, 30000, 5));
}
