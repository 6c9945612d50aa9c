// NAT type from reported public addresses, private ranges, and the network
// detection of a connect against real TCP listeners on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include "kestrix.h"
#include "zolt_locks.h"
#include "zolt_connect.h"
#include "zolt_network.h"
#include "zolt_state.h"

namespace {

// Converts the port with htons and the text address with inet_pton, so every field compares
// directly against the library's network-order values.
sockaddr_in addr(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Clears the NAT type, its scratch value, the last port, the TCP flag and the public-address
// history, so the next report starts from type 0.
void resetNat()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    lib.gNat.type = 0;
    lib.gNat.temp = 0;
    lib.gNat.pre_port = 0;
    lib.gbFlagUseTcpSocket = 0;
    memset(lib.gNat.wan, 0, sizeof lib.gNat.wan);
    memset(lib.gNat.wan_flags, 0, sizeof lib.gNat.wan_flags);
}

TEST(NatType, ReportSequences)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    struct Step {
        const char *ip;
        uint16_t port;
        int want;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"same address and port -> cone",
         {{"198.51.100.7", 4000, 0}, {"198.51.100.7", 4000, 2}, {"198.51.100.7", 4000, 2}}},
        {"port change -> symmetric, sticky",
         {{"198.51.100.7", 4000, 0},
          {"198.51.100.7", 4000, 2},
          {"198.51.100.7", 4001, 3},
          {"198.51.100.7", 4001, 3},
          {"198.51.100.7", 4001, 3}}},
        {"address change -> symmetric", {{"198.51.100.7", 4000, 0}, {"198.51.100.8", 4000, 3}}},
    };
    for (const Case &c : cases) {
        resetNat();
        for (const Step &s : c.steps) {
            sockaddr_in a = addr(s.ip, s.port);
            _Check_Nat_Type(&a, 0);
            EXPECT_EQ(s.want, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD)) << c.name;
            // Every report in these sequences leaves udp_blocked at 1, whatever type results.
            EXPECT_EQ(1, lib.gNat.udp_blocked.load());
        }
    }
    // The newest public address leads the history.
    resetNat();
    sockaddr_in a = addr("198.51.100.7", 4000), b = addr("203.0.113.9", 5000);
    _Check_Nat_Type(&a, 0);
    // A second public address shifts the earlier one to wan[1] and takes wan[0].
    _Check_WAN_Addr(&b);
    EXPECT_EQ(b.sin_addr.s_addr, lib.gNat.wan[0].sin_addr.s_addr);
    EXPECT_EQ(a.sin_addr.s_addr, lib.gNat.wan[1].sin_addr.s_addr);
}

// A null report leaves the type at 0. With the TCP flag set, every report gives 10 in both the
// type and temp, whatever the address.
TEST(NatType, TcpMasterModeAndNullReport)
{
    resetNat();
    _Check_Nat_Type(nullptr, 0);
    EXPECT_EQ(0, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    zolt_ClassicLib().gbFlagUseTcpSocket = 1;
    sockaddr_in a = addr("198.51.100.7", 4000);
    for (int i = 0; i < 3; ++i) {
        _Check_Nat_Type(&a, 0);
        EXPECT_EQ(10, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
        EXPECT_EQ(10, zolt_ClassicLib().gNat.temp.load());
    }
    // The library state is shared by every test in the process, so the TCP flag must not outlive
    // this one.
    resetNat();
}

TEST(NatType, PrivateAddresses)
{
    struct {
        const char *ip;
        int want;
    } cases[] = {{"10.0.0.1", 1},   {"10.255.255.255", 1}, {"172.16.0.1", 1},  {"172.31.255.254", 1},
                 {"172.15.0.1", 0}, {"172.32.0.1", 0},     {"192.168.1.1", 1}, {"192.169.1.1", 0},
                 {"127.0.0.1", 0},  {"8.8.8.8", 0},        {"11.0.0.1", 0}};
    // IsPrivateIP takes the address in network order. The cases sit on both edges of 10/8,
    // 172.16/12 and 192.168/16; loopback counts as public (0).
    for (auto &c : cases) EXPECT_EQ(c.want, IsPrivateIP(addr(c.ip, 0).sin_addr.s_addr)) << c.ip;
}

TEST(NatType, RefreshAtConnectStartOnlyAfter25sAndForOneConnect)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZOLT_Set_Max_Session_Number(4);
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    // Slot 0 taken means exactly one connect is running.
    ASSERT_EQ(0, __Get_Free_Session());  // the connect now starting
    const uint32_t t0 = 1000000;
    lib.gNat.type = 3;
    // Times are in ms. The refresh at t0 clears type 3. At t0+10000, only 10 s later, type 2
    // stays. At t0+30000, 30 s after the last refresh, both type and pre_port are cleared.
    zolt_RefreshNatStatusAt(t0);  // first refresh
    EXPECT_EQ(0, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    lib.gNat.type = 2;
    lib.gNat.pre_port = 77;
    zolt_RefreshNatStatusAt(t0 + 10000);
    EXPECT_EQ(2, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    zolt_RefreshNatStatusAt(t0 + 30000);
    EXPECT_EQ(0, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    EXPECT_EQ(0, lib.gNat.pre_port);
    lib.gNat.type = 2;
    // A second slot taken makes two connects, and then even 30 s after the last refresh nothing is
    // cleared.
    ASSERT_EQ(1, __Get_Free_Session());  // two connects: no refresh
    zolt_RefreshNatStatusAt(t0 + 60000);
    EXPECT_EQ(2, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));
    EXPECT_EQ(0, ZOLT_DeInitialize());
    EXPECT_EQ(0, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));  // cleared by deinitialisation
}

TEST(NatType, LocalAddressFromTheHelloSocket)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    lib.gLocalUdpPort = 40123;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server = addr("127.0.0.1", 9);
    // Connecting a UDP socket sends nothing but fixes its local address to loopback, which the
    // library then reads back.
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server));
    lib.gLocalAddrSkt = fd;
    // The call takes the address from the socket and the port from gLocalUdpPort, then closes the
    // socket and marks it -1.
    _ZOLT_GetLocalIPAddr();
    EXPECT_EQ(-1, lib.gLocalAddrSkt);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), lib.gLocalAddr.sin_addr.s_addr);
    EXPECT_EQ(40123, ntohs(lib.gLocalAddr.sin_port));
    // F_GETFD fails only on a descriptor that is no longer open.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // closed
    _ZOLT_GetLocalIPAddr();             // without a socket: nothing
    EXPECT_EQ(-1, lib.gLocalAddrSkt);
}

int detectState(int sid)
{
    // Reads under the session lock. It returns -100 when sid has no record, a value no detect
    // state shares here.
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    return s ? s->connect.detect_state : -100;
}

bool taskListEmpty(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // Dereferences the record unchecked, so sid must be a live session.
    return zolt_SessionAt(sid)->tasks.first == nullptr;
}

TEST(NetworkDetection, ReachableListenerGivesSuccess)
{
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = addr("127.0.0.1", 0);
    // Binding port 0 lets the kernel choose a free port; getsockname then reads it back for the
    // list.
    ASSERT_EQ(0, bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(lst, 4));
    socklen_t len = sizeof a;
    getsockname(lst, reinterpret_cast<sockaddr *>(&a), &len);
    // One closed port first: the one that answers decides.
    std::string list = "127.0.0.1:1,127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    setenv("KESTRIX_DETECT_SERVERS", list.c_str(), 1);

    ASSERT_EQ(0, ZOLT_Initialize2(0));
    int sid = __Get_Free_Session();
    ASSERT_GE(sid, 0);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);  // the task manager waits for it: no step runs yet
        _DetectNetworkStart(sid);
        EXPECT_EQ(ZOLT_DETECT_STARTED, detectState(sid));
    }
    // Polls at most 1000 × 5 ms, about 5 s.
    for (int i = 0; i < 1000 && detectState(sid) != ZOLT_DETECT_SUCCESS; ++i) usleep(5000);
    EXPECT_EQ(ZOLT_DETECT_SUCCESS, detectState(sid));
    for (int i = 0; i < 1000 && !taskListEmpty(sid); ++i) usleep(5000);
    EXPECT_TRUE(taskListEmpty(sid));  // the task took itself off the list
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        // The listener is the list's second entry, and its slot holds an open socket until
        // CloseAllDetectNetworkSocket sets every slot to -1.
        EXPECT_GT(s->connect.detect_sockets[1], 0);
        CloseAllDetectNetworkSocket(s);
        for (int fd : s->connect.detect_sockets) EXPECT_EQ(-1, fd);
    }
    EXPECT_EQ(0, ZOLT_DeInitialize());
    close(lst);
}

TEST(NetworkDetection, ClosedPortsFailAfterTheLifetime)
{
    // Ports 1 and 2 on loopback: nothing listens there in the test host.
    setenv("KESTRIX_DETECT_SERVERS", "127.0.0.1:1,127.0.0.1:2", 1);
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    int sid = __Get_Free_Session();
    ASSERT_GE(sid, 0);
    _DetectNetworkStart(sid);
    // Waits up to 5 s for the task to leave STARTED.
    for (int i = 0; i < 1000 && detectState(sid) == ZOLT_DETECT_STARTED; ++i) usleep(5000);
    EXPECT_EQ(ZOLT_DETECT_CONNECTING, detectState(sid));  // refused connects decide nothing
    // Lifetime 10 s; allow a loaded machine some slack.
    for (int i = 0; i < 400 && detectState(sid) != ZOLT_DETECT_FAILED; ++i) usleep(50000);
    EXPECT_EQ(ZOLT_DETECT_FAILED, detectState(sid));
    // A failed detection also removes its own task.
    EXPECT_TRUE(taskListEmpty(sid));
    EXPECT_EQ(0, ZOLT_DeInitialize());
}

}  // namespace
