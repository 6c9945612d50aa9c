// Connect reports reach test servers on loopback as the server entries of a
// session say; error reports only while the upload is on; the time report
// goes to the log.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrix.h"
#include "byte_io.h"
#include "netns.h"
#include "zolt_log_file.h"
#include "zolt_connect.h"
#include "zolt_locks.h"
#include "zolt_recv.h"
#include "zolt_state.h"

namespace {

// The UID is 20 characters plus its terminator. SetUp copies all 21 bytes into the session's uid,
// and the reports are checked against only the first 20.
const char kUid[] = "KXDEV00000000000000A";

// A UDP test server on 127.0.0.1 with an ephemeral port.
struct TestServer {
    int fd = -1;
    sockaddr_in addr{};
    // The port is left at zero in addr, so bind takes an ephemeral port. getsockname then writes
    // the chosen port back into addr, which SetUp copies into the session's server entries.
    TestServer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    }
    ~TestServer() { close(fd); }
    // One unscrambled message from the library's socket, or empty after
    // `ms`. Tests running beside this one share loopback; what they send to
    // a port that happens to be ours is skipped.
    std::vector<uint8_t> Recv(int ms = 2000)
    {
        // The deadline is fixed once, so datagrams skipped from other senders never stretch the
        // total wait past `ms`.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // An empty result means the deadline passed, poll timed out or poll failed.
            if (left.count() < 0 || poll(&p, 1, (int)left.count()) != 1) return {};
            std::vector<uint8_t> buf(2048);
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            // Only the source port is compared with the library's local UDP port, not the address.
            if (from.sin_port != htons(zolt_ClassicLib().gLocalUdpPort.load())) continue;
            // A datagram shorter than the 16-byte header ends the wait with an empty result
            // instead of being skipped.
            if (n < 16) return {};
            buf.resize((size_t)n);
            // The buffer is trimmed to the received length first, so only those bytes are
            // unscrambled.
            zolt_UnscrambleDatagram(buf.data(), buf.size());
            return buf;
        }
    }
};

class Reports : public ::testing::Test {
protected:
    // Session 0 must be the one reserved. Entry 0 points at newer_ with version 12 and entry 1 at
    // older_ with version 11; every test here relies on those indices and on the random ID pair
    // set below.
    void SetUp() override
    {
        ASSERT_EQ(ZOLT_Initialize2(0), 0);
        ASSERT_EQ(ZOLT_OpenUDP_P2PSocket(), 0);
        sid_ = ZOLT_Get_SessionID();
        ASSERT_EQ(sid_, 0);
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid_);
        memcpy(s->uid, kUid, 21);
        s->random_id.value = 0xABCD0001;
        s->random_id.value2 = 0x12345678;
        s->connect.servers[0].udp_addr = newer_.addr;
        s->connect.servers[0].server_version = 12;
        s->connect.servers[1].udp_addr = older_.addr;
        s->connect.servers[1].server_version = 11;
    }
    void TearDown() override
    {
        // This clears the upload switch that ErrorCodesOnlyWhileTheUploadIsOn turns on and off.
        ZOLT_Setup_ErrorUpload(0);
        ZOLT_DeInitialize();
    }
    // The edit runs under gSessionLock. A plain function pointer accepts only lambdas that capture
    // nothing.
    void Set(void (*f)(ZoltSessionRecord &))
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        f(*zolt_SessionAt(sid_));
    }
    int sid_ = -1;
    TestServer newer_, older_;
};

TEST_F(Reports, ResultGoesToNewerServersOnly)
{
    // A failed result with mode -1 gives a 528-byte payload at the version-12 server. Within 300
    // ms the version-11 server receives nothing.
    SendConnectResult(sid_, ZOLT_ER_CONNECT_FAILED, -1, nullptr, 1);
    std::vector<uint8_t> m = newer_.Recv();
    ASSERT_EQ(m.size(), 16u + 528u);
    EXPECT_EQ(cms::load_le16(&m[8]), 0x804);
    EXPECT_EQ(m[10], 0x24);
    EXPECT_EQ(cms::load_le16(&m[4]), 528);
    const uint8_t *p = &m[16];
    EXPECT_EQ(memcmp(p, kUid, 20), 0);
    // Mode -1 stored in a single byte reads as 0xFF.
    EXPECT_EQ(p[38], 0xFF);  // mode -1
    EXPECT_EQ((int32_t)cms::load_le32(p + 40), ZOLT_ER_CONNECT_FAILED);
    EXPECT_EQ(cms::load_le32(p + 48), 0x0201080Du);
    // Bytes 52..59 of the payload carry random_id.value and value2 from SetUp, each little-endian.
    EXPECT_EQ(cms::load_le32(p + 52), 0xABCD0001u);
    EXPECT_EQ(cms::load_le32(p + 56), 0x12345678u);
    EXPECT_TRUE(older_.Recv(300).empty());
}

TEST_F(Reports, SuccessGoesToTheOlderServerThatFoundTheDevice)
{
    // Index 1 is older_. A success is reported there in a 40-byte payload, with the session's mode
    // at byte 38.
    Set([](ZoltSessionRecord &s) {
        s.connect.found_server_index = 1;
        s.mode = ZOLT_MODE_LAN;
    });
    SendConnectSuccess(zolt_SessionAt(sid_));
    std::vector<uint8_t> m = older_.Recv();
    ASSERT_EQ(m.size(), 16u + 40u);
    EXPECT_EQ(cms::load_le16(&m[8]), 0x801);
    EXPECT_EQ(m[16 + 38], ZOLT_MODE_LAN);
    // Found through a newer server: no success report at all.
    Set([](ZoltSessionRecord &s) { s.connect.found_server_index = 0; });
    SendConnectSuccess(zolt_SessionAt(sid_));
    EXPECT_TRUE(newer_.Recv(300).empty());
    EXPECT_TRUE(older_.Recv(100).empty());
}

TEST_F(Reports, ErrorCodesOnlyWhileTheUploadIsOn)
{
    struct Case {
        bool upload;
        int code;
        int detail_len;
        // Nothing is sent with the upload off, for code 0, or for a positive code. Otherwise the
        // payload is 152 bytes plus the detail: 152+0, 152+3=155, and a 2000-byte detail stops at
        // 1400 in total.
        int want_payload;  // 0: nothing sent
    } cases[] = {
        {false, -22, 3, 0},  {true, 0, 3, 0},     {true, 5, 3, 0},
        {true, -22, 0, 152}, {true, -22, 3, 155}, {true, -13, 2000, 1400},
    };
    std::string detail(2000, 'd');
    for (const Case &c : cases) {
        ZOLT_Setup_ErrorUpload(c.upload ? 1 : 0);
        ZOLT_SendErrorCode(sid_, c.code, "avRecvFrameData2", detail.data(), c.detail_len);
        for (TestServer *srv : {&newer_, &older_}) {
            // A shorter wait is enough where silence is expected.
            std::vector<uint8_t> m = srv->Recv(c.want_payload ? 2000 : 200);
            if (c.want_payload == 0) {
                EXPECT_TRUE(m.empty()) << c.code;
                continue;
            }
            ASSERT_EQ(m.size(), 16u + (size_t)c.want_payload) << c.code;
            EXPECT_EQ(cms::load_le16(&m[8]), 0x805);
            EXPECT_EQ(m[10], 0x24);
            EXPECT_EQ((int32_t)cms::load_le32(&m[16 + 20]), c.code);
            EXPECT_STREQ(reinterpret_cast<const char *>(&m[16 + 24]), "avRecvFrameData2");
            // Only payloads longer than the 152-byte base carry detail, and its last byte is 'd'.
            if (c.want_payload > 152) {
                EXPECT_EQ(m.back(), 'd');
            }
        }
    }
    // An id outside the table sends nothing.
    ZOLT_Setup_ErrorUpload(1);
    // Here -1 and gSessionNum lie just outside the valid range 0..gSessionNum-1.
    ZOLT_SendErrorCode(-1, -22, "x", nullptr, 0);
    ZOLT_SendErrorCode(zolt_ClassicLib().gSessionNum, -22, "x", nullptr, 0);
    EXPECT_TRUE(newer_.Recv(200).empty());
}

TEST(TimeReport, WrittenToTheLogWithRawFormForMissingSteps)
{
    cms::test::TempDir dir;
    std::string base = dir.File("kx");
    ZOLT_Set_Log_Path(base.c_str(), 0);
    ZoltConnectTimes t{};
    // 100 s 250000 µs to 101 s 750000 µs is 1.5 s. The log shows it as 1500 ms, and DiffTimeResult
    // returns it in microseconds as 1500000.
    t.connect_start = {100, 250000};
    t.connect_end = {101, 750000};
    GenerateConnectTimeConsumptionReport(kUid, &t);
    std::string log = cms::test::ReadFile(base + ".0");
    EXPECT_NE(log.find("Start UDP P2P UID(KXDEV00000000000000A)"), std::string::npos) << log;
    EXPECT_NE(log.find("Connect total:  time spent 1500 ms"), std::string::npos) << log;
    // Steps whose stamps stay zero are written as "t1 0.0 t2 0.0".
    EXPECT_NE(log.find("UDP hello:  t1 0.0 t2 0.0"), std::string::npos) << log;
    EXPECT_NE(log.find("End UID(KXDEV00000000000000A)"), std::string::npos) << log;

    // The logging build takes each stamp once.
    ZoltTimeStamp s{};
    // The stamp starts at zero, so this call fills it. The second call, on a stamp already set,
    // leaves both fields as they were.
    zolt_StampOnce(&s);
    EXPECT_EQ(CheckTimeIsValid(&s) || s.usec == 0, true);
    EXPECT_GE(s.sec, 1u);
    ZoltTimeStamp again = s;
    zolt_StampOnce(&again);
    EXPECT_EQ(again.sec, s.sec);
    EXPECT_EQ(again.usec, s.usec);
    const ZoltTimeStamp start{100, 250000}, end{101, 750000};
    EXPECT_EQ(DiffTimeResult(&start, &end), 1500000);
    // A null end stamp yields 0.
    EXPECT_EQ(DiffTimeResult(&start, nullptr), 0);
    ZOLT_Set_Log_Path(nullptr, 0);
}

}  // namespace

namespace {

// The server entry every connect of the test starts with (in the field the
// device query fills them).
sockaddr_in gSeededServer;
// gConnectWiredHook calls this with the connect's session ID. It puts the test server into entry 0
// with version 12, so the connect's own result report goes there.
void seedServer(int sid)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    s->connect.servers[0].udp_addr = gSeededServer;
    s->connect.servers[0].server_version = 12;
}

// A connect's own reports: the device answers over a veth pair in a
// namespace of this test process; the test server listens on its loopback.
TEST(ConnectReportEndToEnd, LocalSuccessAndFailureAreReported)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    CMS_REQUIRE_NETNS();
    // The process gets a fresh network namespace, so the ip commands below change only this test's
    // network.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    for (const auto &c :
         std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                               {"ip", "link", "add", "p0", "type", "veth", "peer", "name", "p1"},
                                               {"ip", "addr", "add", "10.77.0.1/24", "dev", "p0"},
                                               {"ip", "addr", "add", "10.77.0.2/24", "dev", "p1"},
                                               {"ip", "link", "set", "p0", "up"},
                                               {"ip", "link", "set", "p1", "up"}}) {
        std::string out;
        ASSERT_EQ(cms::test::RunCommand(c, cms::test::kCommandLimitMs, &out), 0) << out;
    }
    cms::test::TempDir dir;
    cms::test::SpawnOptions o;
    o.argv = {KX_DEVICE_PATH, kUid, "--listen", "1", "--hold", "5000"};
    o.workdir = dir.path();
    o.stdout_path = o.stderr_path = dir.File("dev.out");
    cms::test::Subprocess dev;
    ASSERT_TRUE(dev.Start(o));
    // The test waits at most 1000 × 10 ms = 10 s for the device to print READY.
    for (int i = 0; i < 1000 && cms::test::ReadFile(dir.File("dev.out")).find("READY") == std::string::npos; ++i)
        usleep(10 * 1000);
    ASSERT_NE(cms::test::ReadFile(dir.File("dev.out")).find("READY"), std::string::npos);

    TestServer server;
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    // The address is stored before the hook is installed, so the hook never writes an unset
    // address.
    gSeededServer = server.addr;
    lib.gConnectWiredHook = seedServer;
    auto reserve = [&] { return ZOLT_Get_SessionID(); };
    int sid = reserve();
    // On success the connect returns the slot's ID. The report then carries result 0, LAN mode and
    // the UID.
    ASSERT_EQ(ZOLT_Connect_ByUID_Parallel(kUid, sid), sid);
    std::vector<uint8_t> m = server.Recv(5000);
    ASSERT_EQ(m.size(), 16u + 528u);
    EXPECT_EQ((int32_t)cms::load_le32(&m[16 + 40]), 0);
    EXPECT_EQ(m[16 + 38], ZOLT_MODE_LAN);
    EXPECT_EQ(memcmp(&m[16], kUid, 20), 0);
    // A connected slot is no slot for another parallel connect.
    EXPECT_EQ(ZOLT_Connect_ByUID_Parallel(kUid, sid), ZOLT_ER_SESSION_ID_INVALID);
    {
        ZoltLockGuard g(lib.gSessionLock);
        EXPECT_EQ(zolt_SessionAt(sid)->state, ZOLT_SESSION_CONNECTED);
    }

    // Error reports of the application about this session reach the server.
    ZOLT_Setup_ErrorUpload(1);
    ZOLT_SendErrorCode(sid, -20015, "avRecvFrameData2", nullptr, 0);
    m = server.Recv(5000);
    // Without detail, the error payload is the 152-byte base.
    ASSERT_EQ(m.size(), 16u + 152u);
    EXPECT_EQ((int32_t)cms::load_le32(&m[16 + 20]), -20015);
    ZOLT_Setup_ErrorUpload(0);

    // No device has this UID. With the LAN timeout set to 0 and server steps cut to 500 ms, the
    // connect fails fast with ZOLT_ER_SERVER_UNREACHABLE, and the report carries mode 0xFF.
    ZOLT_Setup_LANConnection_Timeout(0);
    lib.gServerStepOverrideMs = 500;  // the server steps give up soon
    int sid2 = reserve();
    EXPECT_EQ(ZOLT_Connect_ByUID_Parallel("KXDEV0000000000000ZZ", sid2), ZOLT_ER_SERVER_UNREACHABLE);
    m = server.Recv(5000);
    ASSERT_EQ(m.size(), 16u + 528u);
    EXPECT_EQ((int32_t)cms::load_le32(&m[16 + 40]), ZOLT_ER_SERVER_UNREACHABLE);
    EXPECT_EQ(m[16 + 38], 0xFF);
    ZOLT_Session_Close(sid);
    // The hook is cleared before DeInitialize so it is not left pointing at this test's server.
    // The device then gets up to 20 s to exit after its 5000 ms hold.
    lib.gConnectWiredHook = nullptr;
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
    EXPECT_TRUE(dev.Wait(20000));
}

}  // namespace
