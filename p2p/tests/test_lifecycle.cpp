// Library lifecycle, guards, setters and the session table.

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "zolt_locks.h"
#include "zolt_sock.h"
#include "zolt_session.h"
#include "zolt_state.h"

namespace {

// Checks the answers around one init and deinit cycle: before init and after deinit the calls
// return ZOLT_ER_NOT_INITIALIZED, any init while initialised returns ZOLT_ER_REINITIALIZED, and
// deinit leaves no session table.
TEST(Lifecycle, InitAndDeinitAnswers)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_DeInitialize());  // before any init
    unsigned int state = 7;
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Get_Login_Info(&state));
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    EXPECT_EQ(ZOLT_STATE_INIT, lib.gInitState.load());
    EXPECT_EQ(ZOLT_ER_REINITIALIZED, ZOLT_Initialize2(0));
    EXPECT_EQ(ZOLT_ER_REINITIALIZED, ZOLT_Initialize());
    EXPECT_EQ(ZOLT_DEFAULT_SESSIONS, lib.gSessionNum);
    // The instance ID is not fixed, so only its range from 1 to 65534 is checked.
    EXPECT_GE(lib.gInstanceID, 1);
    EXPECT_LE(lib.gInstanceID, 65534);
    EXPECT_EQ(0, ZOLT_Get_Login_Info(&state));
    EXPECT_EQ(0, ZOLT_DeInitialize());
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_DeInitialize());
    // Deinit frees the table and zeroes its size, so a later init must build it again.
    EXPECT_EQ(nullptr, lib.gSessionInfo);
    EXPECT_EQ(0, lib.gSessionNum);
}

// Init looks for a file named "notimeout" in the working directory, so the test moves to a fresh
// directory where the file's absence and then its presence can each be seen.
TEST(Lifecycle, NotimeoutMarkerSetsTheDebugFlag)
{
    char dir[] = "/tmp/kx_dbg_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_EQ(0, chdir(dir));  // this process only
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    EXPECT_EQ(0, zolt_ClassicLib().gbFlagOnDebug);
    ASSERT_EQ(0, ZOLT_DeInitialize());
    // This creates an empty file; only its existence matters, and it takes effect at the next
    // init.
    fclose(fopen("notimeout", "w"));
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    EXPECT_EQ(1, zolt_ClassicLib().gbFlagOnDebug);
    ASSERT_EQ(0, ZOLT_DeInitialize());
    unlink("notimeout");
    // The log file is removed as well, so the directory is empty for rmdir.
    unlink("log_kestrix.txt");
    rmdir(dir);
}

// The older entry takes the call guard as its last argument: a wrong guard is refused even with a
// host given, and a null host with an empty string gives ZOLT_ER_NO_MASTER_HOST.
TEST(Lifecycle, OlderEntryNeedsGuardAndMasterHost)
{
    EXPECT_EQ(ZOLT_GUARD_REFUSED, ZOLT_Initialize_Internal(0, "127.0.0.1", nullptr, nullptr, nullptr, 1, 0));
    EXPECT_EQ(ZOLT_ER_NO_MASTER_HOST, ZOLT_Initialize_Internal(0, nullptr, "", nullptr, nullptr, 1, ZOLT_CALL_GUARD));
    ASSERT_EQ(0, ZOLT_Initialize_Internal(0, "127.0.0.1", nullptr, nullptr, nullptr, 0, ZOLT_CALL_GUARD));
    // The state records the older entry, not ZOLT_STATE_INIT, yet ZOLT_Initialize2 still sees the
    // library as initialised.
    EXPECT_EQ(ZOLT_STATE_INIT_INTERNAL, zolt_ClassicLib().gInitState.load());
    EXPECT_EQ(0, zolt_ClassicLib().gbMasterAutoAppend);
    EXPECT_EQ(ZOLT_ER_REINITIALIZED, ZOLT_Initialize2(0));
    EXPECT_EQ(0, ZOLT_DeInitialize());
}

// The two return values differ so the test can tell the callbacks apart by address.
int loginCb1(const char *, int, const sockaddr_in *) { return 1; }
int loginCb2(const char *, int, const sockaddr_in *) { return 2; }

TEST(Config, GuardsAndSetters)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    unsigned int v = 0;
    ZOLT_Get_Version(&v);
    EXPECT_EQ(0x0201080Du, v);
    // A null output pointer must be accepted without a fault.
    ZOLT_Get_Version(nullptr);

    // A value one bit away from ZOLT_CALL_GUARD is refused.
    EXPECT_EQ(ZOLT_GUARD_REFUSED, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD ^ 1));
    EXPECT_EQ(0, ZOLT_Get_Nat_Type(ZOLT_CALL_GUARD));

    // A zero timeout is raised to 1 and the stored value is returned, while 30 comes back as
    // given.
    EXPECT_EQ(1, ZOLT_Setup_Session_Alive_Timeout(0));
    EXPECT_EQ(1, lib.gnSessionAliveTimeout.load());
    EXPECT_EQ(30, ZOLT_Setup_Session_Alive_Timeout(30));

    // Virtual port 4 is rejected and the port stays at the base; virtual port 3 gives 32764.
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Setup_Device_Search_VirtualPort(4));
    EXPECT_EQ(ZOLT_DEVICE_SEARCH_BASE_PORT, lib.gDeviceSearchPort.load());
    EXPECT_EQ(0, ZOLT_Setup_Device_Search_VirtualPort(3));
    EXPECT_EQ(32764, lib.gDeviceSearchPort.load());

    ZoltConnectionOption opt = {0, {0, 0, 0}};
    EXPECT_EQ(0, ZOLT_Set_Connection_Option(&opt));
    opt.parallel = 2;
    // The rejected option leaves gsConnectOption at 0.
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Set_Connection_Option(&opt));
    EXPECT_EQ(0, lib.gsConnectOption.load());
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Set_Connection_Option(nullptr));

    // The MAC setter has its own refusal code, and a character after the 17-character colon form
    // is rejected.
    EXPECT_EQ(ZOLT_GUARD_REFUSED_MAC, ZOLT_SetMACAddr("00:11:22:33:44:55", 1));
    EXPECT_EQ(0, lib.gbMacAddrSet);
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_SetMACAddr("00:11:22:33:44:55X", ZOLT_CALL_GUARD));
    EXPECT_EQ(0, ZOLT_SetMACAddr("00:11:22:33:44:55", ZOLT_CALL_GUARD));
    EXPECT_STREQ("00:11:22:33:44:55", lib.gMacAddr);
    EXPECT_EQ(1, lib.gbMacAddrSet);

    // A nonzero argument, here 5, is stored as 1.
    ZOLT_Setup_ErrorUpload(5);
    EXPECT_EQ(1, lib.gbErrorUpload.load());

    // A 200-character name is cut to 128 characters, and a null name leaves the stored name as it
    // was.
    ZOLT_Set_Device_Name(std::string(200, 'n').c_str());
    EXPECT_EQ(128u, strlen(lib.gDeviceName));
    ZOLT_Set_Device_Name(nullptr);
    EXPECT_EQ(128u, strlen(lib.gDeviceName));

    // A registration takes effect only with the right guard and an empty slot, so loginCb2 waits
    // until a guarded unregister clears loginCb1.
    ZOLT_Register_LoginPacketCallback(loginCb1, 0);  // wrong guard
    EXPECT_EQ(nullptr, lib.gLoginPacketCB);
    ZOLT_Register_LoginPacketCallback(loginCb1, ZOLT_CALL_GUARD);
    ZOLT_Register_LoginPacketCallback(loginCb2, ZOLT_CALL_GUARD);  // first one stays
    EXPECT_EQ(loginCb1, lib.gLoginPacketCB);
    ZOLT_UnRegister_LoginPacketCallback(0);
    EXPECT_EQ(loginCb1, lib.gLoginPacketCB);
    ZOLT_UnRegister_LoginPacketCallback(ZOLT_CALL_GUARD);
    ZOLT_Register_LoginPacketCallback(loginCb2, ZOLT_CALL_GUARD);
    EXPECT_EQ(loginCb2, lib.gLoginPacketCB);
}

// Timeouts set before init carry into it. Deinit resets the LAN and P2P timeouts to 0xFFFFFFFF and
// network detection to 10000, but keeps the session alive timeout.
TEST(Config, TimeoutsResetByDeinit)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZOLT_Setup_LANConnection_Timeout(1234);
    ZOLT_Setup_P2PConnection_Timeout(5678);
    ZOLT_Setup_DetectNetwork_Timeout(42);
    ZOLT_Setup_Session_Alive_Timeout(9);
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    EXPECT_EQ(1234u, lib.gnLANConnectionTimeout.load());
    ASSERT_EQ(0, ZOLT_DeInitialize());
    EXPECT_EQ(0xFFFFFFFFu, lib.gnLANConnectionTimeout.load());
    EXPECT_EQ(0xFFFFFFFFu, lib.gnP2PConnectionTimeout.load());
    EXPECT_EQ(10000u, lib.gnDetectNetworkTimeout.load());
    EXPECT_EQ(9, lib.gnSessionAliveTimeout.load());  // kept
}

TEST(SessionTable, MaxSessionNumberAndSlotRules)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZOLT_Set_Max_Session_Number(4);
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    EXPECT_EQ(0, __IsExceedSession());
    // Each call reserves the lowest free slot, so four calls give 0 to 3 and the fifth finds none.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(i, __Get_Free_Session());
    EXPECT_EQ(-1, __Get_Free_Session());
    EXPECT_EQ(1, __IsExceedSession());
    {
        // The record is read and changed under gSessionLock, the lock that guards the table.
        ZoltLockGuard g(lib.gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(2);
        ASSERT_NE(nullptr, s);
        // A freshly reserved slot holds its defaults: channel 0 on, channel 1 off, and -1 for the
        // path kind and the sockets.
        EXPECT_EQ(ZOLT_SESSION_RESERVED, s->state);
        EXPECT_EQ(1, s->channel_on[0]);
        EXPECT_EQ(0, s->channel_on[1]);
        EXPECT_EQ(-1, s->path_kind);
        EXPECT_EQ(-1, s->tcp_master_socket[6]);
        EXPECT_EQ(-1, s->path_socket[ZOLT_PATH_TCP_RELAY]);
        // A timed-out slot stops counting toward the limit until it has been returned once as a
        // connected session.
        s->state = ZOLT_SESSION_TIMED_OUT;  // not handed to a listener yet
        EXPECT_EQ(nullptr, zolt_SessionAt(4));
        EXPECT_EQ(nullptr, zolt_SessionAt(-1));
    }
    EXPECT_EQ(0, __IsExceedSession());
    // Slot 2 is returned once and then no more; it then counts toward the limit again and still
    // cannot be reserved.
    EXPECT_EQ(2, __GetNotYetReturnConnectedSession());
    EXPECT_EQ(-1, __GetNotYetReturnConnectedSession());
    EXPECT_EQ(1, __IsExceedSession());
    EXPECT_EQ(-1, __Get_Free_Session());  // a timed-out slot waits for its close
    // A changed count applies to the next initialisation only.
    ZOLT_Set_Max_Session_Number(1000);
    // The new count does not touch the live table and applies only at the next init.
    EXPECT_EQ(4, lib.gSessionNum);
    EXPECT_EQ(0, ZOLT_DeInitialize());
    ZOLT_Set_Max_Session_Number(0);
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    EXPECT_EQ(-1, __Get_Free_Session());
    EXPECT_EQ(0, ZOLT_DeInitialize());
    // A table that cannot be had leaves the library uninitialised.
    ZOLT_Set_Max_Session_Number(0xFFFFFFFFu);
    // A count of 0xFFFFFFFF cannot be allocated, so init fails and the state goes back to
    // ZOLT_STATE_NONE.
    EXPECT_EQ(ZOLT_ER_NO_MEMORY, ZOLT_Initialize2(0));
    EXPECT_EQ(ZOLT_STATE_NONE, lib.gInitState.load());
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_DeInitialize());
}

// RandomIDCompare gives 1 for a match, and 0 for a mismatch or a null side.
TEST(SessionTable, RandomIDRules)
{
    ZoltRandomID a{}, b{};
    RandomIDValueUpdate(&a, 0, 0x12345678, 9);
    RandomIDValueUpdate(&b, 0, 0x12345678, 9);
    EXPECT_EQ(1, RandomIDCompare(&a, &b));
    // With mode 0 the last argument counts as well, so 9 against 8 no longer matches.
    RandomIDValueUpdate(&b, 0, 0x12345678, 8);
    EXPECT_EQ(0, RandomIDCompare(&a, &b));
    // Mode 1 keeps only the low 16 bits, so 0xABCD5678 is stored as 0x5678 with value2 zero, and
    // it matches 0x00005678 even though the last arguments differ (9 and 1).
    RandomIDValueUpdate(&a, 1, 0xABCD5678, 9);
    EXPECT_EQ(0x5678u, a.value);
    EXPECT_EQ(0u, a.value2);
    RandomIDValueUpdate(&b, 1, 0x00005678, 1);
    EXPECT_EQ(1, RandomIDCompare(&a, &b));
    EXPECT_EQ(0, RandomIDCompare(&a, nullptr));
}

// Run counts per task, indexed by the task's argument from 0 to 2.
std::atomic<int> gRuns[3];
int countingTask(PelkTaskEntry *, uint32_t, uint16_t, void *arg, int)
{
    gRuns[(intptr_t)arg]++;
    return 0;
}

TEST(SessionTable, TaskListsDeleteTheirTasks)
{
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    ZoltSessionTaskList list{};
    PelkTaskEntry *t[3];
    for (intptr_t i = 0; i < 3; ++i) {
        t[i] = pelk_TaskMng_Create(20, 0, 0, countingTask, (void *)i);
        ASSERT_NE(nullptr, t[i]);
        ASSERT_EQ(0, SessionTaskAddNode(&list, i == 2 ? ZOLT_TASK_HOLE_PUNCH : ZOLT_TASK_LAN_SEARCH, t[i]));
    }
    // Waits at most 5 s (500 × 10 ms) for each task to run at least twice.
    for (int w = 0; w < 500 && (gRuns[0] < 2 || gRuns[1] < 2 || gRuns[2] < 2); ++w) usleep(10000);
    ASSERT_GE(gRuns[2].load(), 2);
    // Cleaning by type deletes both LAN search tasks and leaves the hole punch node as the only
    // entry.
    SessionTaskCleanNodesWithType(&list, ZOLT_TASK_LAN_SEARCH);
    ASSERT_NE(nullptr, list.first);
    EXPECT_EQ(list.first, list.last);
    EXPECT_EQ(t[2], list.first->task);
    int r0 = gRuns[0], r2 = gRuns[2];
    for (int w = 0; w < 500 && gRuns[2] < r2 + 3; ++w) usleep(10000);
    EXPECT_GE(gRuns[2].load(), r2 + 3);
    // The deleted task's count stays still while the kept task runs three more times.
    EXPECT_EQ(r0, gRuns[0].load());  // deleted with its node
    // Deleting the last node clears both ends of the list.
    SessionTaskDeleteNode(&list, t[2], 1);
    EXPECT_EQ(nullptr, list.first);
    EXPECT_EQ(nullptr, list.last);
    SessionTaskDeleteNode(&list, t[2], 1);  // not listed: nothing happens
    EXPECT_EQ(0, ZOLT_DeInitialize());
}

// Call counts per session and channel, kept for sessions 0 and 1 only.
std::atomic<int> gCloseCalls[2][ZOLT_CHANNELS];
std::atomic<int> gCloseReason{-1};
void closeCb(int sid, unsigned char channel, int reason)
{
    if (sid >= 0 && sid < 2 && channel < ZOLT_CHANNELS) gCloseCalls[sid][channel]++;
    gCloseReason = reason;
}

// Only registrations with the right guard, a channel below 32 and an existing session are kept;
// deinit calls each kept callback once, with reason 1.
TEST(Lifecycle, DeinitCallsEachCloseCallbackOnceWithReason1)
{
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    ZOLT_Session_Set_CloseCb(0, 0, closeCb, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_CloseCb(0, 31, closeCb, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_CloseCb(1, 7, closeCb, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_CloseCb(1, 8, closeCb, 0);                     // wrong guard
    ZOLT_Session_Set_CloseCb(1, 32, closeCb, ZOLT_CALL_GUARD);      // no such channel
    ZOLT_Session_Set_CloseCb(100000, 1, closeCb, ZOLT_CALL_GUARD);  // no such session
    EXPECT_EQ(0, ZOLT_DeInitialize());
    // By the time deinit returns, the receive thread has ended.
    EXPECT_FALSE(zolt_RecvThreadStarted());  // the receive thread has ended
    for (int s = 0; s < 2; ++s)
        for (int c = 0; c < ZOLT_CHANNELS; ++c) {
            int want = (s == 0 && (c == 0 || c == 31)) || (s == 1 && c == 7);
            EXPECT_EQ(want, gCloseCalls[s][c].load()) << s << "/" << c;
        }
    EXPECT_EQ(1, gCloseReason.load());
}

// Every tenth cycle opens the P2P socket, and deinit must close it, so gP2PSocket ends at -1.
TEST(Lifecycle, HundredCycles)
{
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, ZOLT_Initialize2(0)) << i;
        if (i % 10 == 0) {
            ASSERT_EQ(0, ZOLT_OpenUDP_P2PSocket());
        }
        ASSERT_EQ(0, ZOLT_DeInitialize()) << i;
    }
    EXPECT_EQ(-1, zolt_ClassicLib().gP2PSocket.load());
}

// The go flag releases all eight threads at once: in each round exactly one init gets 0 and the
// other seven get ZOLT_ER_REINITIALIZED.
TEST(Lifecycle, EightThreadsInitialiseAtOnce)
{
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> ok{0}, again{0}, other{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&] {
                while (!go) std::this_thread::yield();
                int r = ZOLT_Initialize2(0);
                (r == 0 ? ok : r == ZOLT_ER_REINITIALIZED ? again : other)++;
            });
        go = true;
        for (auto &t : ts) t.join();
        EXPECT_EQ(1, ok.load());
        EXPECT_EQ(7, again.load());
        EXPECT_EQ(0, other.load());
        EXPECT_EQ(0, ZOLT_DeInitialize());
        EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_DeInitialize());
    }
}

// Each thread alternates init and deinit, offset by its index, while touching the shared table;
// every answer must be one of the three expected codes.
TEST(Lifecycle, RacingInitAndDeinitStayConsistent)
{
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            for (int k = 0; k < 15; ++k) {
                int r = (k + i) % 2 ? ZOLT_Initialize2(0) : ZOLT_DeInitialize();
                if (r != 0 && r != ZOLT_ER_REINITIALIZED && r != ZOLT_ER_NOT_INITIALIZED) bad++;
                ZOLT_Session_Set_CloseCb(0, 1, nullptr, ZOLT_CALL_GUARD);  // races the table
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(0, bad.load());
    uint8_t st = zolt_ClassicLib().gInitState.load();
    // The final state is one of the two settled states, and the last deinit's answer matches it.
    EXPECT_TRUE(st == ZOLT_STATE_NONE || st == ZOLT_STATE_INIT) << (int)st;
    int r = ZOLT_DeInitialize();
    EXPECT_EQ(st == ZOLT_STATE_INIT ? 0 : ZOLT_ER_NOT_INITIALIZED, r);
    EXPECT_EQ(nullptr, zolt_ClassicLib().gSessionInfo);
}

}  // namespace
