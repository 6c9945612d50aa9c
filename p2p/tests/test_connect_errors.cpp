// Error codes of connect, listen, login and search, which stop stops which
// connect, and a server's answer that meets a connect as it starts. Tests that send searches first move this test process into
// a network namespace of its own (ctest runs each test in its own process).

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "kestrix.h"
#include "netns.h"
#include "thread_watch.h"
#include "zolt_dispatch.h"
#include "zolt_locks.h"
#include "zolt_connect.h"
#include "zolt_server_msg.h"
#include "zolt_state.h"

namespace {

const char kUid[] = "KXDEV00000000000000A";

// One veth pair inside a fresh namespace: broadcasts stay in it.
void EnterPrivateNet()
{
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    const std::vector<std::vector<std::string>> cmds = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "p0", "type", "veth", "peer", "name", "p1"},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "p0"},
        {"ip", "link", "set", "p0", "up"},
        {"ip", "link", "set", "p1", "up"},
    };
    for (const auto &c : cmds) {
        std::string out;
        ASSERT_EQ(cms::test::RunCommand(c, cms::test::kCommandLimitMs, &out), 0) << out;
    }
}

#define PRIVATE_NET()                                                                                                  \
    do {                                                                                                               \
        CMS_REQUIRE_NETNS();                                                                                           \
        EnterPrivateNet();                                                                                             \
        if (::testing::Test::HasFatalFailure()) return;                                                                \
    } while (0)

int SlotState(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    return s ? s->state : -1;
}

// Waits (bounded) until slot `sid` holds a connect in progress.
bool WaitConnecting(int sid)
{
    for (int i = 0; i < 500; ++i) {
        {
            ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
            ZoltSessionRecord *s = zolt_SessionAt(sid);
            if (s && s->state == ZOLT_SESSION_RESERVED && s->connect.lan_state == 1) return true;
        }
        usleep(10 * 1000);
    }
    return false;
}

TEST(ConnectErrors, BeforeInitialisation)
{
    struct Case {
        const char *what;
        int got;
        int want;
    } cases[] = {
        {"Get_SessionID", ZOLT_Get_SessionID(), ZOLT_ER_NOT_INITIALIZED},
        {"Connect_ByUID", ZOLT_Connect_ByUID(kUid), ZOLT_ER_NOT_INITIALIZED},
        {"Connect_ByUID_Parallel", ZOLT_Connect_ByUID_Parallel(kUid, 0), ZOLT_ER_SESSION_ID_INVALID},
        {"Connect_Stop_BySID", ZOLT_Connect_Stop_BySID(0), ZOLT_ER_NOT_INITIALIZED},
        {"Listen", ZOLT_Listen(10), ZOLT_ER_NOT_INITIALIZED},
        {"Device_Login", ZOLT_Device_Login(kUid, nullptr, nullptr), ZOLT_ER_NOT_INITIALIZED},
        {"Search_Device_Start", ZOLT_Search_Device_Start(100, 10), ZOLT_ER_NOT_INITIALIZED},
        {"Search_Device_Stop", ZOLT_Search_Device_Stop(), ZOLT_ER_SEARCH_NOT_RUNNING},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    ZoltLanSearchInfo info[2];
    EXPECT_EQ(ZOLT_Lan_Search(info, 2, 100), ZOLT_ER_NOT_INITIALIZED);
}

TEST(ConnectErrors, ArgumentsAndSlots)
{
    ZOLT_Set_Max_Session_Number(2);
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    // Invalid UIDs touch nothing: the first slot is still free afterwards.
    const char *bad[] = {nullptr, "KXDEV0000000000000A", "KXDEV00000000000000AB", "KXDEV-0000000000000A", ""};
    for (const char *u : bad) EXPECT_EQ(ZOLT_Connect_ByUID(u), ZOLT_ER_UID_INVALID) << (u ? u : "null");
    EXPECT_EQ(SlotState(0), ZOLT_SESSION_FREE);

    // Parallel connect only on a slot reserved by ZOLT_Get_SessionID.
    EXPECT_EQ(ZOLT_Connect_ByUID_Parallel(kUid, 0), ZOLT_ER_SESSION_ID_INVALID);
    EXPECT_EQ(ZOLT_Connect_ByUID_Parallel(kUid, -1), ZOLT_ER_SESSION_ID_INVALID);
    EXPECT_EQ(ZOLT_Connect_ByUID_Parallel(kUid, 2), ZOLT_ER_SESSION_ID_INVALID);
    EXPECT_EQ(ZOLT_Connect_Stop_BySID(2), ZOLT_ER_SESSION_ID_INVALID);
    EXPECT_EQ(ZOLT_Connect_Stop_BySID(-1), ZOLT_ER_SESSION_ID_INVALID);

    // Past the session maximum.
    EXPECT_EQ(ZOLT_Get_SessionID(), 0);
    EXPECT_EQ(ZOLT_Get_SessionID(), 1);
    EXPECT_EQ(ZOLT_Get_SessionID(), ZOLT_ER_NO_FREE_SESSION);
    EXPECT_EQ(ZOLT_Connect_ByUID(kUid), ZOLT_ER_NO_FREE_SESSION);
    EXPECT_EQ(ZOLT_Listen(10), ZOLT_ER_NO_FREE_SESSION);
    // An invalid UID on a reserved slot leaves it reserved.
    EXPECT_EQ(ZOLT_Connect_ByUID_Parallel("bad", 0), ZOLT_ER_UID_INVALID);
    EXPECT_EQ(SlotState(0), ZOLT_SESSION_RESERVED);

    // Search arguments.
    ZoltSearchDeviceInfo rec[2];
    ZoltLanSearchInfo2 info[2];
    EXPECT_EQ(ZOLT_Search_Device_Start(-1, 10), ZOLT_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ZOLT_Search_Device_Start(10, -1), ZOLT_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ZOLT_Search_Device_Result(rec, 2, 2), ZOLT_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ZOLT_Search_Device_Result(nullptr, 2, 0), ZOLT_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ZOLT_Search_Device_Result(rec, 0, 0), ZOLT_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ZOLT_Search_Device_Result(rec, 2, 0), ZOLT_ER_SEARCH_NOT_RUNNING);
    EXPECT_EQ(ZOLT_Lan_Search2(nullptr, 2, 100), ZOLT_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ZOLT_Lan_Search2(info, 0, 100), ZOLT_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ZOLT_Lan_Search2(info, 2, 0), ZOLT_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ZOLT_Lan_Search2_Ex(info, 2, 100, 0), ZOLT_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
}

bool WaitListening()
{
    for (int i = 0; i < 5000 && !zolt_ClassicLib().gbListenCalled; ++i) usleep(1000);
    return zolt_ClassicLib().gbListenCalled != 0;
}

TEST(ConnectErrors, ListenEnds)
{
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    EXPECT_EQ(ZOLT_Listen(25), ZOLT_ER_TIMEOUT);

    std::atomic<int> first{1};
    std::thread t([&] { first = ZOLT_Listen(0); });
    EXPECT_TRUE(WaitListening());
    EXPECT_EQ(ZOLT_Listen(10), ZOLT_ER_LISTEN_RUNNING);
    ZOLT_Listen_Exit();
    t.join();
    EXPECT_EQ(first.load(), ZOLT_ER_LISTEN_EXITED);

    // Deinitialisation ends a waiting listen too.
    std::thread t2([&] { first = ZOLT_Listen(0); });
    EXPECT_TRUE(WaitListening());
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
    t2.join();
    EXPECT_EQ(first.load(), ZOLT_ER_TIMEOUT);
}

TEST(ConnectErrors, DeviceLoginUid)
{
    PRIVATE_NET();  // the login binds the search port
    ASSERT_EQ(ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD), 0);
    // LAN-only login succeeds and stores the UID upper-cased; it may be repeated.
    EXPECT_EQ(ZOLT_Device_Login("kxdev00000000000000a", nullptr, nullptr), 0);
    EXPECT_EQ(std::string(zolt_ClassicLib().gMyUID), kUid);
    EXPECT_GE(zolt_ClassicLib().gLanSocket.load(), 0);
    // Three invalid UIDs, then even a valid one is refused.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ZOLT_Device_Login("KXDEV0000000000000A", nullptr, nullptr), ZOLT_ER_UID_INVALID);
    EXPECT_EQ(ZOLT_Device_Login(kUid, nullptr, nullptr), ZOLT_ER_UID_INVALID);
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
}

// Runs a connect on its own thread; `parallel` uses a reserved slot.
struct RunningConnect {
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    std::thread t;
    RunningConnect(bool parallel, int sid)
    {
        t = std::thread([this, parallel, sid] {
            result = parallel ? ZOLT_Connect_ByUID_Parallel(kUid, sid) : ZOLT_Connect_ByUID(kUid);
            done = true;
        });
    }
    bool WaitDone(int ms)
    {
        for (int i = 0; i < ms / 10 && !done; ++i) usleep(10 * 1000);
        return done;
    }
    ~RunningConnect()
    {
        if (t.joinable()) t.join();
    }
};

// Each stop reaches only its own kind of connect, and a matching stop ends
// the connect with -27 and frees the slot.
TEST(ConnectErrors, EachStopStopsItsOwnKind)
{
    PRIVATE_NET();
    ASSERT_EQ(ZOLT_Initialize2(0), 0);  // the LAN search runs 60 s by default
    {
        RunningConnect c(false, -1);
        ASSERT_TRUE(WaitConnecting(0));
        EXPECT_EQ(ZOLT_Connect_Stop_BySID(0), 0);
        EXPECT_FALSE(c.WaitDone(300));
        ZOLT_Connect_Stop();
        ASSERT_TRUE(c.WaitDone(5000));
        EXPECT_EQ(c.result.load(), ZOLT_ER_CONNECT_STOPPED);
        EXPECT_EQ(SlotState(0), ZOLT_SESSION_FREE);
    }
    {
        int sid = ZOLT_Get_SessionID();
        ASSERT_EQ(sid, 0);
        RunningConnect c(true, sid);
        ASSERT_TRUE(WaitConnecting(sid));
        // A second parallel connect on the same slot is refused.
        EXPECT_EQ(ZOLT_Connect_ByUID_Parallel(kUid, sid), ZOLT_ER_SESSION_ID_INVALID);
        ZOLT_Connect_Stop();
        EXPECT_FALSE(c.WaitDone(300));
        EXPECT_EQ(ZOLT_Connect_Stop_BySID(sid), 0);
        ASSERT_TRUE(c.WaitDone(5000));
        EXPECT_EQ(c.result.load(), ZOLT_ER_CONNECT_STOPPED);
        EXPECT_EQ(SlotState(sid), ZOLT_SESSION_FREE);
    }
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
}

// Without a local answer and without servers the connect ends once the
// local search is over and the server steps ran out (here cut short):
// the network detection has not failed yet, so the servers are
// unreachable.
TEST(ConnectErrors, NoLocalAnswer)
{
    PRIVATE_NET();
    ZOLT_Setup_LANConnection_Timeout(0);
    zolt_ClassicLib().gServerStepOverrideMs = 500;
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    EXPECT_EQ(ZOLT_Connect_ByUID(kUid), ZOLT_ER_SERVER_UNREACHABLE);
    EXPECT_EQ(SlotState(0), ZOLT_SESSION_FREE);
    ZOLT_Setup_LANConnection_Timeout(300);
    int sid = ZOLT_Get_SessionID();
    EXPECT_EQ(ZOLT_Connect_ByUID_Parallel(kUid, sid), ZOLT_ER_SERVER_UNREACHABLE);
    EXPECT_EQ(SlotState(sid), ZOLT_SESSION_FREE);
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
    zolt_ClassicLib().gServerStepOverrideMs = 0;
}

// A deinitialisation ends a connect that would otherwise wait a minute.
TEST(ConnectErrors, DeinitialisationEndsAConnect)
{
    PRIVATE_NET();
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    RunningConnect c(false, -1);
    ASSERT_TRUE(WaitConnecting(0));
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
    ASSERT_TRUE(c.WaitDone(5000));
    EXPECT_EQ(c.result.load(), ZOLT_ER_NOT_INITIALIZED);
}

// A connect never waits for ever: past its overall bound it fails.
TEST(ConnectErrors, ConnectEndsAtItsOverallBound)
{
    PRIVATE_NET();
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    zolt_ClassicLib().gConnectBoundOverrideMs = 300;
    RunningConnect c(false, -1);
    ASSERT_TRUE(c.WaitDone(10000));
    EXPECT_EQ(c.result.load(), ZOLT_ER_CONNECT_FAILED);
    EXPECT_EQ(SlotState(0), ZOLT_SESSION_FREE);
    zolt_ClassicLib().gConnectBoundOverrideMs = 0;
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
}

// A device query's answer that is handled while a connect to that device
// starts: the receive thread looks the connects up before it takes the
// session lock, and the connect's query begins in between. The connect
// must still take the answer's server list (without it, it sends no
// precheck and no punch request, and fails after its time-out). The answer
// is handed to the library on a thread of the test while the connect holds
// the session lock between its wiring and its start, and the connect starts
// once that thread waits for the lock.
struct AnswerDuringStart {
    std::thread handler;
    std::atomic<long> tid{0};
    std::atomic<bool> done{false};
    int sid = -1;
};
AnswerDuringStart *gAnswer = nullptr;

void answerWhileStarting(int sid)
{
    AnswerDuringStart &a = *gAnswer;
    if (a.sid >= 0) return;
    a.sid = sid;
    a.handler = std::thread([&a] {
        a.tid = syscall(SYS_gettid);
        ZoltQueryAnswerMsg q;
        const uint16_t ids[3] = {1, 2, 3};
        q.count = 1;
        zolt_MakeDeviceRecord(q.record, kUid, ids, 1);
        q.seen.sin_family = AF_INET;
        q.seen.sin_addr.s_addr = inet_addr("10.77.0.1");
        q.seen.sin_port = htons(40000);
        q.servers[0].sin_family = AF_INET;
        q.servers[0].sin_addr.s_addr = inet_addr("10.77.0.9");
        q.servers[0].sin_port = htons(10240);
        uint8_t buf[ZOLT_MAX_DATAGRAM];
        ASSERT_GT(zolt_EncodeQueryAnswer(buf, sizeof buf, q), 0);
        sockaddr_in master = q.servers[0];
        _ZOLT_Packet_Handler(buf, &master, -1, 0);
        a.done = true;
    });
    // Until the answer's thread sleeps: on the session lock this thread holds.
    for (int i = 0; i < 10000 && a.tid == 0; ++i) usleep(1000);
    cms::test::WaitUntilBlocked(static_cast<pid_t>(a.tid.load()), 10000);
}

TEST(ConnectAnswers, AnAnswerMeetingAConnectAsItStartsGivesItsServerList)
{
    PRIVATE_NET();
    setenv("KESTRIX_MASTER_SERVERS", "10.77.0.9:10240", 1);
    setenv("KESTRIX_DETECT_SERVERS", "10.77.0.9:80", 1);
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    AnswerDuringStart answer;
    gAnswer = &answer;
    lib.gConnectWiredHook = answerWhileStarting;
    const int sid = ZOLT_Get_SessionID();
    RunningConnect c(true, sid);
    for (int i = 0; i < 10000 && !answer.done; ++i) usleep(1000);
    ASSERT_TRUE(answer.done.load());
    answer.handler.join();
    {
        ZoltLockGuard g(lib.gSessionLock);
        const ZoltSessionRecord *s = zolt_SessionAt(sid);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(s->connect.eUDPPreConnectState, UDP_QUERY_DEVICE_START);  // answered, and on
        EXPECT_GE(s->connect.vpg_index, 0);
    }
    EXPECT_EQ(ZOLT_Connect_Stop_BySID(sid), 0);
    ASSERT_TRUE(c.WaitDone(10000));
    lib.gConnectWiredHook = nullptr;
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
}

TEST(ConnectBound, ConfiguredTimeOutsPlusAMargin)
{
    const uint32_t kUnset = 0xFFFFFFFFu;
    struct {
        uint32_t lan, p2p, want;
    } cases[] = {
        {kUnset, kUnset, 120000},    {20000, 20000, 160000},
        {0, kUnset, 120000},         {0x7FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFEu},
        {0x80000000u, 5000, 125000},  // negative as a signed setting: not counted
    };
    for (const auto &c : cases) EXPECT_EQ(zolt_ConnectBoundMs(c.lan, c.p2p), c.want) << c.lan << " " << c.p2p;
}

TEST(ConnectErrors, BackgroundSearchLifecycle)
{
    PRIVATE_NET();
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    ZoltSearchDeviceInfo rec[4];
    EXPECT_EQ(ZOLT_Search_Device_Start(0, 5), 0);
    EXPECT_EQ(ZOLT_Search_Device_Start(0, 5), ZOLT_ER_SEARCH_RUNNING);
    EXPECT_EQ(ZOLT_Search_Device_Result(rec, 4, 1), 0);
    EXPECT_EQ(ZOLT_Search_Device_Stop(), 0);
    EXPECT_EQ(ZOLT_Search_Device_Stop(), ZOLT_ER_SEARCH_NOT_RUNNING);
    // A search with a lifetime ends by itself; its next result is -56.
    EXPECT_EQ(ZOLT_Search_Device_Start(200, 50), 0);
    int r = 0;
    for (int i = 0; i < 200 && r >= 0; ++i) {
        usleep(50 * 1000);
        r = ZOLT_Search_Device_Result(rec, 4, 0);
    }
    EXPECT_EQ(r, ZOLT_ER_SEARCH_NOT_RUNNING);
    EXPECT_EQ(ZOLT_Search_Device_Start(0, 0), 0);
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
    // Deinitialisation forgot the search.
    EXPECT_EQ(ZOLT_Search_Device_Stop(), ZOLT_ER_SEARCH_NOT_RUNNING);
    EXPECT_EQ(testiot(), 0);
}

}  // namespace
