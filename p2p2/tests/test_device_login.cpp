// The device side against the second-generation mode of the test server:
// login over UDP (blocking and not), its periods, listening and status.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gen2_server.h"
#include "netns.h"
#include "subprocess.h"
#include "thread_watch.h"
#include "wait.h"
#include "wire_bytes.h"
#include "zentoa_p2p.h"
#include "zolt_device.h"
#include "zolt_library_state.h"
#include "zolt_login_codec.h"
#include "zolt_masters.h"
#include "zolt_message_codec.h"
#include "zt2_test_hooks.h"

using namespace cms::test;
using zt2test::Gen2Server;

namespace {

const char kUid[] = "ZTDEVICE000000000001";

// key=value of a log line (-1 when absent).
long field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// Word i of a line (empty when it has fewer).
std::string word(const std::string &line, size_t i)
{
    std::istringstream in(line);
    std::string w;
    for (size_t k = 0; k <= i; ++k)
        if (!(in >> w)) return "";
    return w;
}

// A UDP port of loopback that was free a moment ago (0 when none was found).
uint16_t freeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &sl) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

std::string macText()
{
    uint8_t mac[6];
    zt2_test_LoginMac(mac);
    char s[32];
    snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return s;
}

class DeviceLogin : public ::testing::Test {
protected:
    void TearDown() override { ZOLT_DeInitialize(); }
};

}  // namespace

TEST(DeviceLoginWire, LoginMessageLayout)
{
    zolt2::DeviceLogin1 m;
    memcpy(m.uid, kUid, 20);
    m.local_ip = htonl(0x0A000002);
    m.local_port = htons(0x1234);
    m.nat = 2;
    m.version = 0x03010200;
    m.serial = 7;
    m.instance = 0x0102;
    m.period = 25;
    m.has_mac = true;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(m.mac, mac, 6);
    uint8_t buf[512];
    ASSERT_EQ(16 + 272, zolt2::EncodeDeviceLogin1(buf, sizeof buf, m));
    const std::vector<uint8_t> want =
        zt2test::Hex("04 02 11 00 10 01 00 00 05 01 14 00 00 00 00 00 "
                     "5A 54 44 45 56 49 43 45 30 30 30 30 30 30 30 30 30 30 30 31 "  // UID
                     "00 02 12 34 0A 00 00 02 z8 "                                   // local address
                     "02 00 00 00 00 02 01 03 "                                      // NAT, version
                     "z128 z32 z16 "                                                 // WAN blocks, flags, gap
                     "07 00 00 00 02 01 19 00 01 00 02 11 22 33 44 55 z36");         // serial .. MAC at 230
    ASSERT_EQ(want.size(), 16u + 272u);
    EXPECT_EQ(zt2test::ToHex(want.data(), want.size()), zt2test::ToHex(buf, 16 + 272));
    zolt2::DeviceLogin1 back;
    ASSERT_EQ(0, zolt2::DecodeDeviceLogin1(buf + 16, 272, back));
    EXPECT_TRUE(back.has_mac);
    EXPECT_EQ(0, memcmp(back.mac, mac, 6));
    EXPECT_EQ(-1, zolt2::DecodeDeviceLogin1(buf + 16, 271, back));

    // The master's answer: key entry, then the servers as address blocks.
    const uint16_t ids[3] = {1, 2, 3};
    const uint32_t ip = htonl(0xC6336410);
    const uint16_t port = htons(10240);
    int n = zolt2::EncodeQueryDevice5R(buf, sizeof buf, 12, kUid, htonl(0xCB00710A), htons(40000), ids, &ip, &port, 1);
    ASSERT_EQ(16 + 56 + 10 + 4 + 16, n);
    EXPECT_EQ("04 02 0c 00 56 00 00 00 08 10 00 00 00 00 00 00 ", zt2test::ToHex(buf, 16));
    EXPECT_EQ("00 02 9c 40 cb 00 71 0a ", zt2test::ToHex(buf + 16 + 36, 8));
    EXPECT_EQ("02 00 01 00 06 00 01 00 02 00 03 00 02 00 10 00 00 02 28 00 c6 33 64 10 ",
              zt2test::ToHex(buf + 16 + 54, 24));
}

// Query, hello, then logins every period: 1 s until answered, the default
// 25 s after, 10 s after one unanswered login, 1 s after six.
TEST_F(DeviceLogin, UdpLoginPeriodsFollowTheAnswers)
{
    Gen2Server server("0x0105 pass 2\n");
    ASSERT_TRUE(server.ok()) << server.Out();
    // The first login's answer must come within the device's first second,
    // or the next login already says 10: a test second of 50 ms was too short
    // for a busy machine under the sanitizers. The ten logins span about 103
    // device seconds.
    zt2_test_SetDeviceSecondMs(200);
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    ASSERT_EQ(0, ZOLT_Device_Login(kUid, "name", "secret"));
    unsigned info = 0;
    ZoltDeviceStatus st;
    ZOLT_Get_Device_Status(&st);
    EXPECT_TRUE(st.status == 2 || st.status == 3) << st.status;
    // Sockets, tasks, and a server answered.
    ASSERT_TRUE(WaitFor([&] { return ZOLT_Get_Login_Info(&info) >= 0 && (info & 7u) == 7u; }, 20000, 5)) << info;
    ZOLT_Get_Device_Status(&st);
    EXPECT_EQ(3, st.status);

    // The drop phase: one at 25, five at 10, then 1 s again.
    ASSERT_TRUE(server.WaitCount("RECV udp 0x0105", 10, 90000)) << server.Out();
    std::vector<std::string> recv = server.Lines(" RECV ");
    ASSERT_GE(recv.size(), 3u);
    EXPECT_NE(std::string::npos, recv[0].find("0x1007 ")) << recv[0];
    EXPECT_NE(std::string::npos, recv[1].find("0x8003 ")) << recv[1];
    std::vector<long> periods;
    for (const std::string &l : server.Lines("RECV udp 0x0105")) {
        periods.push_back(field(l, "period"));
        EXPECT_EQ(272, field(l, "len")) << l;
        EXPECT_NE(std::string::npos, l.find(" mac=" + macText())) << l;
    }
    const std::vector<long> want = {1, 25, 25, 10, 10, 10, 10, 10, 1, 1};
    EXPECT_EQ(want, std::vector<long>(periods.begin(), periods.begin() + 10));
    EXPECT_EQ(2u, server.Lines("SEND udp 0x0106").size());
    EXPECT_GE(server.Lines("KEEPNAT ").size(), 1u);
    // Six unanswered: the login counts as lost.
    ZOLT_Get_Login_Info(&info);
    EXPECT_EQ(0u, info & 4u);
    ZOLT_Get_Device_Status(&st);
    EXPECT_EQ(2, st.status);
}

namespace {
std::mutex gStatesLock;
std::vector<std::pair<int, int>> gStates;
void onLogin(int state, int code, void *)
{
    std::lock_guard<std::mutex> l(gStatesLock);
    gStates.emplace_back(state, code);
}
std::vector<std::pair<int, int>> states()
{
    std::lock_guard<std::mutex> l(gStatesLock);
    return gStates;
}
}  // namespace

// The non-blocking login tells 1, 2 and then 4 or -1 with the code.
TEST_F(DeviceLogin, NonBlockingLoginReportsItsStates)
{
    struct Case {
        const char *script;
        std::vector<std::pair<int, int>> want;
    } cases[] = {
        {"", {{1, 0}, {2, 0}, {4, 0}}},
        {"0x1007 notcp\n", {{1, 0}, {2, 0}, {-1, ZOLT_ER_CONNECT_REFUSED}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Gen2Server server(c.script);
        ASSERT_TRUE(server.ok()) << server.Out();
        {
            std::lock_guard<std::mutex> l(gStatesLock);
            gStates.clear();
        }
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        ASSERT_EQ(0, ZOLT_Device_LoginNB(kUid, nullptr, nullptr, onLogin, nullptr));
        ASSERT_TRUE(WaitFor([] { return states().size() >= 3; }, 30000, 10));
        EXPECT_EQ(c.want, states());
        if (c.want.back().first == 4) {
            ASSERT_TRUE(server.WaitCount("SEND udp 0x0106", 1)) << server.Out();
            EXPECT_EQ(ZOLT_ER_LOGIN_ACTIVE, ZOLT_Device_Login(kUid, nullptr, nullptr));
        }
        ZOLT_DeInitialize();
    }
}

TEST_F(DeviceLogin, MalformedUidsLockTheLoginOut)
{
    {
        std::lock_guard<std::mutex> l(gStatesLock);
        gStates.clear();  // what an earlier test in this process saw
    }
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    EXPECT_EQ(ZOLT_ER_UID_INVALID, ZOLT_Device_Login("SHORT", nullptr, nullptr));
    EXPECT_EQ(ZOLT_ER_UID_INVALID, ZOLT_Device_Login("ZTDEVICE00000000000-", nullptr, nullptr));
    EXPECT_EQ(ZOLT_ER_UID_INVALID, ZOLT_Device_LoginNB(nullptr, nullptr, nullptr, onLogin, nullptr));
    // The third malformed one locks every later login, a valid UID too.
    EXPECT_EQ(ZOLT_ER_UID_INVALID, ZOLT_Device_Login(kUid, nullptr, nullptr));
    EXPECT_TRUE(states().empty());
}

// Listening: sessions a client opened are handed out once, by ZOLT_Listen
// or ZOLT_Accept, and the status counts them.
TEST_F(DeviceLogin, ListenAcceptAndStatus)
{
    int sid = 0;
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Listen(25));
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Accept(nullptr));
    EXPECT_EQ(0, ZOLT_Accept(&sid));
    EXPECT_EQ(-1, sid);
    uint64_t timed_out = zolt_ListenTimedOutWaits();
    EXPECT_EQ(ZOLT_ER_TIMEOUT, ZOLT_Listen(25));
    EXPECT_EQ(timed_out + 1, zolt_ListenTimedOutWaits()) << "-13 before the time-out ran";

    // A second listen while one waits; the exit ends the waiting one.
    std::atomic<int> first{1};
    std::thread t([&] {
        // A probe below may hold the listen a moment: then wait again.
        int r;
        while ((r = ZOLT_Listen(0)) == ZOLT_ER_LISTEN_ACTIVE) {}
        first = r;
    });
    const bool active = WaitFor([] { return ZOLT_Listen(1) == ZOLT_ER_LISTEN_ACTIVE; }, 20000, 5);
    ZOLT_Listen_Exit();
    t.join();
    ASSERT_TRUE(active) << first.load();
    EXPECT_EQ(ZOLT_ER_LISTEN_EXIT, first.load());

    ZoltDeviceStatus st;
    ZOLT_Get_Device_Status(&st);
    EXPECT_EQ(1, st.status);
    ZoltTestSession s;
    s.role = 1;
    s.peer_port = 9;
    const int a = zt2_test_AdoptSession(s);
    s.w0 = 0x99;
    const int b = zt2_test_AdoptSession(s);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ZOLT_Get_Device_Status(&st);
    EXPECT_EQ(5, st.status);
    EXPECT_EQ(2, st.sessions);
    EXPECT_EQ(2, st.not_returned);
    const int got = ZOLT_Listen(0);
    EXPECT_TRUE(got == a || got == b) << got;
    EXPECT_EQ(0, ZOLT_Accept(&sid));
    EXPECT_EQ(got == a ? b : a, sid);
    ZOLT_Get_Device_Status(&st);
    EXPECT_EQ(2, st.sessions);
    EXPECT_EQ(0, st.not_returned);
    EXPECT_EQ(ZOLT_ER_TIMEOUT, ZOLT_Listen(25));

    // A session that connects while a listen waits ends the wait.
    timed_out = zolt_ListenTimedOutWaits();
    auto woken = AsyncBlocked([] { return ZOLT_Listen(20000); });
    s.w0 = 0x77;
    const int c = zt2_test_AdoptSession(s);
    EXPECT_EQ(c, woken.get());
    EXPECT_EQ(timed_out, zolt_ListenTimedOutWaits()) << "the session's arrival did not wake the listen";

    // The name: at most 128 characters.
    ZOLT_Set_Device_Name(std::string(200, 'n').c_str());
    EXPECT_EQ(std::string(128, 'n'), zolt2_Lib().gDeviceName);
    ZOLT_Set_Device_Name(nullptr);
    EXPECT_EQ(std::string(128, 'n'), zolt2_Lib().gDeviceName);
}

// Stopping the library ends a waiting listen with -13 at once.
TEST_F(DeviceLogin, StopEndsAWaitingListen)
{
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    const uint64_t timed_out = zolt_ListenTimedOutWaits();
    auto r = AsyncBlocked([] { return ZOLT_Listen(20000); });
    EXPECT_EQ(0, ZOLT_DeInitialize());
    EXPECT_EQ(ZOLT_ER_TIMEOUT, r.get());
    EXPECT_EQ(timed_out, zolt_ListenTimedOutWaits()) << "the stop did not wake the listen";
}

// A waiting call that the stop woke but that has not yet looked at the
// tables holds the stop back: the tables and locks are freed only after it
// left. The test holds such a call itself, at the point where a woken listen
// or read is about to take the session lock.
TEST_F(DeviceLogin, StopFreesNothingWhileAWaitingCallIsInside)
{
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    auto call = std::make_unique<ZoltWaitingCall>();
    ASSERT_TRUE(call->entered());
    const uint64_t waited = zolt_StopsThatWaitedForCalls();
    auto stop = std::async(std::launch::async, [] { return ZOLT_DeInitialize(); });
    const bool held = WaitFor(
        [&] {
            return zolt_StopsThatWaitedForCalls() != waited ||
                   stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        20000, 1);
    ASSERT_TRUE(held) << "the stop neither waited nor ended";
    EXPECT_NE(std::future_status::ready, stop.wait_for(std::chrono::seconds(0)))
        << "the stop ended while a waiting call was inside";
    {
        ZoltSessionGuard g;  // the lock and the table the woken call is about to use
        EXPECT_NE(nullptr, zolt_Record(0));
    }
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Listen(0)) << "a new waiting call entered a stopping library";
    call.reset();
    EXPECT_EQ(0, stop.get());
    EXPECT_EQ(nullptr, zolt2_Lib().gSessionInfo);
}

// The login opens the search socket: a search sent to the search port is
// answered by the logged-in device. In a namespace of its own, so that no
// other search port or network hears it.
TEST_F(DeviceLogin, TheLoginAnswersSearchesOnTheSearchPort)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup ns(1);
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_TRUE(EnterNetns(ns.Name(0)));
    Gen2Server server("");
    ASSERT_TRUE(server.ok()) << server.Out();
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    ASSERT_EQ(0, ZOLT_Device_Login(kUid, nullptr, nullptr));

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    zolt2::LanSearch m;
    m.version = ZOLT_VERSION_WORD;
    uint8_t msg[16 + zolt2::LAN_SEARCH_LEN], wire[sizeof msg];
    const int len = zolt2::EncodeLanSearch(msg, sizeof msg, MSG_LAN_SEARCH, m, 1);
    ASSERT_GT(len, 0);
    zolt_ScrambleForSend(msg, wire, (size_t)len);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(zolt2_Lib().gSearchPort.load());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(len, sendto(fd, wire, (size_t)len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
    uint8_t in[2048];
    const ssize_t n = recv(fd, in, sizeof in, 0);
    close(fd);
    ZoltPacketHeader h;
    ASSERT_GT(n, 0) << "no answer to the search";
    ASSERT_EQ(ZOLT_RX_OK, zolt_ReceiveMessage(in, (size_t)n, h));
    zolt2::LanSearchR r;
    ASSERT_EQ(0, zolt2::DecodeLanSearchR(in + 16, h.length, r));
    EXPECT_EQ(std::string(kUid), std::string(r.uid, 20));
}

// A device whose logins went unanswered 149 times sends the next from a new
// local port, once; not with a port the caller fixed.
TEST_F(DeviceLogin, UnansweredLoginsRenewThePortUnlessItIsFixed)
{
    for (const bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed port" : "any port");
        Gen2Server server("0x0105 drop\n");
        ASSERT_TRUE(server.ok()) << server.Out();
        zt2_test_SetDeviceSecondMs(1);
        const uint16_t port = fixed ? freeUdpPort() : 0;
        ASSERT_TRUE(!fixed || port != 0);
        ASSERT_EQ(0, ZOLT_Initialize2(port));
        const uint32_t renewals = zolt_P2PSocketRenewals();
        ASSERT_EQ(0, ZOLT_Device_Login(kUid, nullptr, nullptr));
        ASSERT_TRUE(server.WaitCount("RECV udp 0x0105", 170)) << server.Out();
        std::vector<std::string> from;
        for (const std::string &l : server.Lines("RECV udp 0x0105")) from.push_back(word(l, 4));
        const size_t changed =
            std::find_if(from.begin(), from.end(), [&](const std::string &f) { return f != from[0]; }) - from.begin();
        if (fixed) {
            EXPECT_EQ(from.size(), changed) << "the fixed port changed";
            EXPECT_EQ(renewals, zolt_P2PSocketRenewals());
        } else {
            EXPECT_EQ(149u, changed) << "not after the 149th unanswered login";
            EXPECT_EQ(renewals + 1, zolt_P2PSocketRenewals());
            EXPECT_TRUE(std::all_of(from.begin() + (long)changed, from.end(), [&](const std::string &f) {
                return f == from[changed];
            })) << "renewed more than once";
        }
        ZOLT_DeInitialize();
    }
}

// Network detection: a detection server that takes the TCP connection
// makes the network reachable; the test entry answers its result.
TEST_F(DeviceLogin, DetectionAnswersReachability)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof a;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 8));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&a), &sl));
    const std::string open = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    setenv("ZENTOA_P2P2_DETECT_SERVERS", open.c_str(), 1);
    EXPECT_EQ(0, DetectNetworkReachable());
    EXPECT_EQ(1, zolt2_Lib().gbIsNetworkReachable.load());
    EXPECT_EQ(0, nuvexTestDetectNetwork());
    // Every server refuses: not reachable, without waiting out the time-out.
    setenv("ZENTOA_P2P2_DETECT_SERVERS", "127.0.0.1:1,127.0.0.1:1", 1);
    ZOLT_Setup_DetectNetwork_Timeout(600000);
    EXPECT_LT(DetectNetworkReachable(), 0);
    EXPECT_EQ(0, zolt2_Lib().gbIsNetworkReachable.load());
    close(fd);
}

// The master table: a group without a name does not fail the other's
// resolution; TCP tries leave each entry's UDP port; the fallback addresses
// of a name that does not resolve join the entries already there.
TEST_F(DeviceLogin, MasterTable)
{
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    setenv("ZENTOA_P2P2_MASTER_NAMES", ",127.0.0.1:7001", 1);
    setenv("ZENTOA_P2P2_MASTER_FALLBACK", "127.0.0.2:7002,127.0.0.3", 1);
    EXPECT_EQ(0, zolt_resolve_master_all());
    EXPECT_EQ(1, zolt_MasterResolveStatus());
    ZoltMasterEntry e[ZOLT_MASTERS];
    ASSERT_EQ(1, zolt_MasterEntries(e, ZOLT_MASTERS));
    EXPECT_EQ(htons(7001), e[0].udp_port_n);
    EXPECT_TRUE(zolt_IsMasterAddress("127.0.0.1", htons(7001)));
    EXPECT_FALSE(zolt_IsMasterAddress("127.0.0.1", htons(7002)));

    // Nobody listens on the try ports of 127.0.0.1: refused at once.
    EXPECT_EQ(-1, ZOLT_TcpConnectToMaster(&zolt2_Lib().gDeviceSessionInfo));
    ASSERT_EQ(1, zolt_MasterEntries(e, ZOLT_MASTERS));
    EXPECT_EQ(htons(21047), e[0].port_n);
    EXPECT_EQ(htons(7001), e[0].udp_port_n);
    EXPECT_TRUE(zolt_IsMasterAddress("::ffff:127.0.0.1", htons(7001)));

    setenv("ZENTOA_P2P2_MASTER_NAMES", "bad..name,", 1);
    EXPECT_EQ(0, zolt_resolve_master(0));
    ASSERT_EQ(3, zolt_MasterEntries(e, ZOLT_MASTERS));
    EXPECT_STREQ("127.0.0.2", e[1].host);
    EXPECT_EQ(htons(7002), e[1].udp_port_n);
    EXPECT_STREQ("127.0.0.3", e[2].host);
    EXPECT_EQ(htons(10240), e[2].udp_port_n);
    EXPECT_NE(0, e[0].v6);  // the resolved entry stays first
}
