// Initialisation and deinitialisation of the library. Both are serialised
// by one process-wide lock, so callers racing each other (the service
// initialises from many threads) leave exactly one initialised library.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_connect.h"
#include "zolt_network.h"
#include "zolt_device_login.h"
#include "zolt_events.h"
#include "zolt_session_io.h"
#include "zolt_punch.h"
#include "zolt_servers.h"
#include "zolt_try_port.h"
#include "zolt_random.h"
#include "zolt_layers.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

// A slot as initialisation leaves it: free, channel 0 on, no sockets.
void initIdleSlot(ZoltSessionRecord &s)
{
    // InitSessionInfo sets up the record; the free state is set after it so the slot counts as
    // unused.
    InitSessionInfo(&s);
    s.state = ZOLT_SESSION_FREE;
}

void readDebugSwitch()
{
    zolt_ClassicLib().gbFlagOnDebug = 0;
    // The mere presence of a file named notimeout in the current directory turns the debug flag
    // on; its contents are never read.
    if (FILE *f = fopen("notimeout", "r")) {
        fclose(f);
        zolt_ClassicLib().gbFlagOnDebug = 1;
        LogConsole("ZOLT_DebugMode OK\n");
    }
}

void releaseTable()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    // Each slot's resources are freed under gSessionLock before the array itself, and the count
    // drops to 0 so every loop guarded on gSessionInfo and gSessionNum finds nothing.
    for (int i = 0; lib.gSessionInfo && i < lib.gSessionNum; ++i) zolt_FreeSessionResources(&lib.gSessionInfo[i]);
    free(lib.gSessionInfo);
    lib.gSessionInfo = nullptr;
    lib.gSessionNum = 0;
}

void stopRecvThread()
{
    // The exit flag is raised before the stop request so the thread sees it when it wakes, and the
    // join returns only once it has ended.
    zolt_ClassicLib().gbThreadExit = 1;
    zolt_RecvThreadRequestStop();
    zolt_RecvThreadJoin();
}

// Steps shared by both entries; `internal` selects the older entry's ways.
int initialize(uint16_t port, bool internal)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // Attaching runs before the state check and is once per process, so even a rejected call
    // leaves the lower layers attached.
    zolt_AttachLayers();
    // gInitState is set only at the very end, so a failed attempt leaves it at NONE and a later
    // call may try again.
    if (lib.gInitState.load() != ZOLT_STATE_NONE) {
        LogFile(0, "[ZOLT_Initialize] Error: reInitialized!\n");
        return ZOLT_ER_REINITIALIZED;
    }
    pelk_platform_srand();
    zolt_NatForget(p2pnat::FORGET_TYPE | p2pnat::FORGET_PORT | p2pnat::FORGET_WAN);
    memset(lib.gWanAddrRecord2, 0, sizeof lib.gWanAddrRecord2);
    LogFile(0, ".....Reset NAT status[%d]\n", 0);

    unsigned int count = lib.gSessionNumConfig;
    ZoltSessionRecord *table = nullptr;
    // With a configured count of 0 no table is allocated, the pointer stays null and every table
    // loop is skipped.
    if (count > 0) {
        // The table size must fit the int gSessionNum; a larger count, like a failed calloc, ends
        // the call with no memory.
        if (count <= (unsigned int)INT_MAX)
            table = static_cast<ZoltSessionRecord *>(calloc(count, sizeof(ZoltSessionRecord)));
        if (!table) {
            LogFile(0, "ZOLT_Initialize2 malloc err\n");
            return ZOLT_ER_NO_MEMORY;
        }
    }
    zolt_NatForget(p2pnat::FORGET_REFRESH);
    zolt_DeviceTableReset();
    zolt_ServerListsReset();
    memset(&lib.gLocalAddr, 0, sizeof lib.gLocalAddr);
    {
        ZoltLockGuard g(lib.gSessionLock);
        InitSessionInfo(&lib.gDeviceSessionInfo);
        lib.gDeviceSessionInfo.state = ZOLT_SESSION_FREE;
    }
    // Slots are initialised while the table is still private, before it is published under the
    // lock.
    for (unsigned int i = 0; i < count; ++i) initIdleSlot(table[i]);

    memset(lib.gOwnCapability, 0, sizeof lib.gOwnCapability);
    // Seven capability entries, indices 32 through 38, are set to 1; every other entry of both
    // capability arrays starts at zero.
    for (int i = 32; i <= 38; ++i) lib.gOwnCapability[i] = 1;
    memset(lib.gQueriedCapability, 0, sizeof lib.gQueriedCapability);
    zolt_PoolReset();
    zolt_TcpHandlersReset(false);
    readDebugSwitch();

    {
        ZoltLockGuard g(lib.gSessionLock);
        zolt_ClassicLogin().failed = 0;
    }
    // Reset here on every initialisation, which is why the internal entry stores its own
    // auto-append value again after a successful call.
    lib.gbMasterAutoAppend = 1;
    lib.gInstanceID = GenShortRandomID();
    memset(lib.gMyUID, 0, sizeof lib.gMyUID);
    zolt_ClassicResetArrangements();
    pelk_local_nets_forget(lib.gLocalNets);
    lib.gLocalUdpPort = port;
    UpdateLocalNetworkInfo();
    // The internal entry has already set the fixed-port flag before taking its master hosts, so
    // only the public entry sets it here.
    if (!internal) lib.gbFixedPort = port != 0;
    lib.gbThreadExit = 0;
    // The seed range depends on the entry: a random draw of 1000 gives 1000 % 300 = 100 for the
    // internal entry and 1000 % 127 = 111 for the public one.
    zolt_SeedPortPrediction((uint32_t)pelk_platform_rand() % (internal ? 300u : 127u));
    {
        // Table and count are published together under gSessionLock, so the receive thread and
        // tasks, which walk the table under that lock, never see one without the other.
        ZoltLockGuard g(lib.gSessionLock);
        lib.gSessionInfo = table;
        lib.gSessionNum = (int)count;
    }

    int status = 0;
    // Each failure from here on undoes the steps already taken in reverse: stop the receive thread
    // if it started, then free the table.
    if (zolt_RecvThreadStart() != 0) {
        LogFile(0, "[ZOLT_Initialize] Error: _ZOLT_thread_UDPrecv thread create failed!\n");
        releaseTable();
        return ZOLT_ER_THREAD_CREATE_FAILED;
    }

    if (internal && strcmp(lib.gMasterHost[0], "127.0.0.1") != 0 && strcmp(lib.gMasterHost[0], "0.0.0.0") != 0 &&
        strcmp(lib.gMasterHost[1], "127.0.0.1") != 0 && strcmp(lib.gMasterHost[1], "0.0.0.0") != 0) {
        pelk_platform_CreateTask(&status, _ZOLT_thread_Query_Master, nullptr, 1);
        if (status == -1) {
            LogFile(0, "[ZOLT_Initialize] Error: _ZOLT_thread_Query_Master thread create failed!\n");
            stopRecvThread();
            releaseTable();
            return ZOLT_ER_THREAD_CREATE_FAILED;
        }
    }

    LogFile(0, "Add Session alive task!\n");
    lib.gSessionAliveTask = pelk_TaskMng_Create(1000, 0, 0, _ZOLT_Task_Session_Alive, nullptr);
    // A null handle from the task manager means the alive task could not be created.
    if (!lib.gSessionAliveTask) {
        LogFile(0, "[ZOLT_Initialize] Error: _ZOLT_thread_Session_Alive thread create failed!\n");
        stopRecvThread();
        releaseTable();
        return ZOLT_ER_THREAD_CREATE_FAILED;
    }

    LogFile(0, internal ? "[ZOLT_Initialize] OK!\n" : "[ZOLT_Initialize2] OK!\n");
    pelk_SockTaskMng_Init();
    zolt_TryPortCloseSockets();
    // The state becomes initialised only after every step has succeeded, and it records which
    // entry was used.
    lib.gInitState = internal ? ZOLT_STATE_INIT_INTERNAL : ZOLT_STATE_INIT;
    // The public entry resolves its master addresses only after the library counts as initialised.
    if (!internal) ZOLT_SetMasterIpAddr();
    return 0;
}

void copyHost(char *dst, const char *src)
{
    if (!src) {
        dst[0] = '\0';
        return;
    }
    // The copy is capped one short of ZOLT_HOST_NAME_LEN so the terminator always fits; a null
    // source gives an empty name.
    size_t n = strnlen(src, ZOLT_HOST_NAME_LEN - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

int ZOLT_Initialize2(uint16_t udp_port)
{
    // Holding gLifecycleLock for the whole call is what lets exactly one of several racing callers
    // initialise.
    ZoltLockGuard lg(zolt_ClassicLib().gLifecycleLock);
    LogFile(0, "ZOLT_Initialize2 VERSION[%X]...\n", ZOLT_LIB_VERSION);
    return initialize(udp_port, false);
}

int ZOLT_Initialize(void) { return ZOLT_Initialize2(0); }

int ZOLT_Initialize_Internal(uint16_t udp_port, const char *master1, const char *master2, const char *host3,
                             const char *host4, uint8_t auto_append, unsigned int guard)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // A wrong guard is refused before the lifecycle lock is taken.
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED;
    ZoltLockGuard lg(lib.gLifecycleLock);
    if (lib.gInitState.load() != ZOLT_STATE_NONE) {
        LogFile(0, "[ZOLT_Initialize] Error: reInitialized!\n");
        return ZOLT_ER_REINITIALIZED;
    }
    // Set before the host check, so this flag changes even when the call then fails for lack of a
    // master host.
    lib.gbFixedPort = udp_port != 0;
    LogFile(0, "ZOLT_Initialize VERSION[%X]...\n", ZOLT_LIB_VERSION);
    // At least one of the first two hosts must be non-empty; the third and fourth may be null.
    if ((!master1 || !*master1) && (!master2 || !*master2)) return ZOLT_ER_NO_MASTER_HOST;
    {
        ZoltLockGuard g(lib.gMasterStatusLock);
        memset(lib.gMasterAddr, 0, sizeof lib.gMasterAddr);
    }
    lib.gbMasterAutoAppend = auto_append;
    copyHost(lib.gMasterHost[0], master1);
    copyHost(lib.gMasterHost[1], master2);
    copyHost(lib.gMasterHost[2], host3);
    copyHost(lib.gMasterHost[3], host4);
    int r = initialize(udp_port, true);
    // initialize() resets the flag to 1, so the caller's value is put back after a successful
    // initialisation.
    if (r == 0) lib.gbMasterAutoAppend = auto_append;
    return r;
}

int ZOLT_DeInitialize(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard lg(lib.gLifecycleLock);
    LogFile(0, "@@@@@ ZOLT_DeInitialize called\n");
    // Only an initialised library is torn down; a second call returns not-initialised.
    if (!zolt_IsInitialized()) return ZOLT_ER_NOT_INITIALIZED;
    // Marked as deinitialising at once, so code checking the state stops treating the library as
    // running.
    lib.gInitState = ZOLT_STATE_DEINIT;
    {
        ZoltLockGuard g(lib.gSessionLock);
        // The task manager runs tasks under gSessionLock, so deleting the alive task under the
        // same lock keeps it from running while it is removed.
        if (lib.gSessionAliveTask) pelk_TaskMng_Delete(lib.gSessionAliveTask);
        lib.gSessionAliveTask = nullptr;
    }
    zolt_DeviceLoginTasksEnd();

    lib.gbThreadExit = 1;
    p2pconn::driver_end_all(zolt_ClassicConnect().driver, pelk_platform_NowMs());  // connects that wait answer at once
    zolt_RecvThreadRequestStop();
    zolt_ServerEventPulse();  // login waits end
    lib.gbServerHello = 0;
    lib.gbTcpRelayMode = 0;
    // Both connection timeouts go back to the largest unsigned value and the detect timeout to
    // 10000, so a later initialisation starts from these unless the setters run again.
    lib.gnLANConnectionTimeout = 0xFFFFFFFFu;
    lib.gnP2PConnectionTimeout = 0xFFFFFFFFu;
    lib.gnDetectNetworkTimeout = 10000;
    lib.gbNetworkReachable = 0;
    lib.gnDetectCount = 0;
    usleep(50 * 1000);

    int count;
    {
        ZoltLockGuard g(lib.gSessionLock);
        // The count is read once; each slot is then fetched again under the lock, and a missing
        // table ends the loop.
        count = lib.gSessionNum;
    }
    for (int sid = 0; sid < count; ++sid) {
        ZoltCloseCallback cbs[ZOLT_CHANNELS];
        ZoltSessionTaskList *tasks;
        {
            ZoltLockGuard g(lib.gSessionLock);
            ZoltSessionRecord *s = zolt_SessionAt(sid);
            if (!s) break;
            tasks = &s->tasks;
        }
        // The task list is cleaned with gSessionLock released and relocked for the bookkeeping
        // after it.
        SessionTaskCleanAllNodes(tasks);
        {
            ZoltLockGuard g(lib.gSessionLock);
            ZoltSessionRecord *s = zolt_SessionAt(sid);
            s->connect_task = nullptr;  // went with the list
            p2pconn::driver_release(zolt_ClassicConnect().driver, sid);
            // The close callbacks are copied under the lock, and every channel that has one is
            // then called with 1 as its last argument.
            memcpy(cbs, s->close_cb, sizeof cbs);
        }
        // Callbacks run without any lock of ours held but the lifecycle's.
        for (int c = 0; c < ZOLT_CHANNELS; ++c)
            if (cbs[c]) cbs[c](sid, (unsigned char)c, 1);
    }

    stopRecvThread();
    zolt_TryPortStop();
    CloseAllTcpMasterSocket(&lib.gDeviceSessionInfo);
    zolt_CloseRelayTcp();
    LogFile(0, "Wait for all thread to end!\n");
    int n = zolt_ThreadCount();
    LogFile(0, "Wait for some threads to end! ThreadCnt[%d]\n", n);
    // Polls every 100 ms until the auxiliary thread count reaches zero, with no time limit.
    while ((n = zolt_ThreadCount()) != 0) {
        usleep(100 * 1000);
        LogFile(0, "Wait for some threads to end! ThreadCnt[%d]\n", n);
    }
    LogFile(0, "All threads are ended!\n");

    {
        // The task manager still runs tasks (under gSessionLock) that send
        // on these sockets: none may send on a number closed under it.
        ZoltLockGuard g(lib.gSessionLock);
        // exchange stores -1 before the close, so socketFailed, which compares against the stored
        // number, no longer matches the old descriptor and triggers no reopen.
        int fd = lib.gP2PSocket.exchange(-1);
        if (fd >= 0) close(fd);
        fd = lib.gLanSocket.exchange(-1);
        if (fd >= 0) close(fd);
    }
    zolt_TryPortCloseSockets();
    zolt_TcpHandlersReset(true);  // server connections still registered would otherwise leak
    zolt_PoolReset();
    lib.gRelayTcpSocket = -1;
    lib.gbFlagUseTcpSocket = 0;
    lib.gTcpConnectedPort = 0;

    // The task manager stops only after both sockets are closed and the handlers are reset.
    pelk_SockTaskMng_DeInit();
    zolt_LanSearchReset();  // its tasks went with the task manager

    zolt_ServerListsReset();
    zolt_DeviceLoginReset();

    lib.gbDeviceLogin = 0;
    lib.gbMasterChecked = 0;
    lib.gbListenCalled = 0;
    // The table is freed only after every thread has ended and the task manager is down.
    releaseTable();
    lib.gNat.type = 0;
    lib.gbDeviceRole = 0;
    // Back to NONE only at the end, so a new initialisation waiting on the lifecycle lock finds a
    // fully torn-down library.
    lib.gInitState = ZOLT_STATE_NONE;
    return 0;
}
