// Starting and stopping the library.

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "pelk_taskmng.h"
#include "tconn_manager.h"
#include "zolt_connect_driver.h"
#include "zolt_lan_search.h"
#include "zolt_device.h"
#include "zolt_nat_type.h"
#include "zolt_try_port.h"
#include "zolt_library_state.h"
#include "zolt_punch_gate.h"
#include "zolt_rdt_port.h"
#include "zolt_reliance.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

// Session-alive task and the receive-idle callback (zolt_session_alive.cpp).
int _ZOLT_thread_Session_Alive(PelkTaskEntry *task, uint32_t period, uint16_t flag, void *arg, int expired);
void breakTimeCallBack(TConnManager *m, void *user);
void zolt_CloseP2PSocket(void);

namespace {

// These are the eleven locks that start creates and that every stop or failed start destroys.
// kLockNames must list the same locks in the same order, because step 6 pairs the two arrays by
// index.
OzkMutex Zolt2Library::*const kLocks[] = {&Zolt2Library::gDeviceInfoLock,          &Zolt2Library::gSessionTaskLock,
                                          &Zolt2Library::gVPGServerListLock,       &Zolt2Library::gSessionLock,
                                          &Zolt2Library::gMasterStatusLock,        &Zolt2Library::gConnectLock,
                                          &Zolt2Library::gMasterAddrLock,          &Zolt2Library::gTryPortLock,
                                          &Zolt2Library::gSendLANSearchTaskLock,   &Zolt2Library::gDeviceSearchTaskLock,
                                          &Zolt2Library::gResolvedMasterThreadLock};
const char *const kLockNames[] = {
    "gDeviceInfoLock",        "gSessionTaskLock",      "gVPGServerListLock",       "gSessionLock",
    "gMasterStatusLock",      "gConnectLock",          "gMasterAddrLock",          "gTryPortLock",
    "gSendLANSearchTaskLock", "gDeviceSearchTaskLock", "gResolvedMasterThreadLock"};

// Returns a random value in 1..65534. The remainder by 65535 is at most 65534, and a zero becomes
// 1, so callers can use the result as a nonzero part of an ID.
uint16_t randomHalf()
{
    uint16_t v = (uint16_t)(pelk_platform_SecureRandom32() % 65535u);
    return v ? v : 1;
}

// gSessionCount is set to 0 along with the free, so any loop bounded by the count touches no freed
// record. Because free accepts null, this also works after a partial allocation.
void freeTables()
{
    Zolt2Library &lib = zolt2_Lib();
    free(lib.gSessionInfo);
    lib.gSessionInfo = nullptr;
    lib.gSessionCount = 0;
    free(lib.gPreSessionInfo);
    lib.gPreSessionInfo = nullptr;
}

// Called only after step 6 of start has initialised every lock in kLocks.
void destroyLocks()
{
    Zolt2Library &lib = zolt2_Lib();
    for (OzkMutex Zolt2Library::*m : kLocks) ozk_mutex_destroy(&(lib.*m));
}

// Undoes a start that failed after the tables and locks were made.
void undoStart()
{
    Zolt2Library &lib = zolt2_Lib();
    // The alive task is deleted first, while the session lock it runs under still exists. The lock
    // is then detached from the task manager and the library's manager reference is dropped; only
    // after that are the locks and tables freed.
    if (lib.gSessionAliveTask) {
        pelk_TaskMng_Delete(lib.gSessionAliveTask);
        lib.gSessionAliveTask = nullptr;
    }
    pelk_SockTaskMng_UseLock(nullptr);
    if (lib.gLibConnMgr) {
        TObject_decRef(&lib.gLibConnMgr->base);
        lib.gLibConnMgr = nullptr;
    }
    destroyLocks();
    freeTables();
}

int start(uint16_t port, int internal, const char *const masters[4])
{
    Zolt2Library &lib = zolt2_Lib();
    // Any state other than off, including stopping, refuses a second start.
    if (lib.gbFlagInitialized.load() != ZOLT_LIB_OFF) return ZOLT_ER_REINITIALIZED;
    // A nonzero port is kept fixed; 0 leaves the choice of port open.
    lib.gFixedPort = port != 0;
    pelk_platform_srand();
    zolt_NatStart();
    zolt2_ResetArrangements();
    pelk_local_nets_forget(lib.gLocalNets);

    // Step 2: the tables.
    int n = lib.gSessionNum.load();
    // The table is sized from gSessionNum as it is read here, so ZOLT_Set_Max_Session_Number only
    // affects later starts.
    lib.gSessionInfo = static_cast<ZoltSessionRecord *>(calloc((size_t)n, sizeof(ZoltSessionRecord)));
    lib.gPreSessionInfo = static_cast<ZoltSessionHead *>(calloc(ZOLT_PRE_SESSIONS, sizeof(ZoltSessionHead)));
    if (!lib.gSessionInfo || !lib.gPreSessionInfo) {
        freeTables();
        return ZOLT_ER_NO_MEMORY;
    }
    // The count is set only once both tables exist.
    lib.gSessionCount = n;
    memset(&lib.gDeviceSessionInfo, 0, sizeof lib.gDeviceSessionInfo);
    zolt_ClearServerLists();

    // Steps 3 and 4: capability records and every record's resting state.
    memset(lib.gSelfCapability, 0, sizeof lib.gSelfCapability);
    memset(lib.gSelfCapability + 28, 1, 7);
    memset(&lib.gQueryCapability, 0, sizeof lib.gQueryCapability);
    lib.gbFlagOnDebug = 0;
    ZOLT_DebugMode();
    // Each record starts with every capability byte at 1, channel 0 on, and no send path or server
    // chosen.
    for (int i = 0; i < n; ++i) {
        ZoltSessionRecord &s = lib.gSessionInfo[i];
        memset(s.capability.caps, 1, sizeof s.capability.caps);
        s.channel_on[0] = 1;
        s.send_path = ZOLT_PATH_NONE;
        s.server_index = ZOLT_SERVER_INDEX_NONE;
    }
    lib.gDeviceSessionInfo.send_path = ZOLT_PATH_NONE;

    // Step 5.
    lib.login.failed = 0;
    lib.gbFlagUseTcpSocket = 0;
    pelk_platform_srand();
    // From getrandom: two libraries started in one second never share it.
    lib.gnInstanceID = randomHalf();
    memset(lib.gMyUID, 0, sizeof lib.gMyUID);
    lib.gbDeviceLoggedIn = 0;
    // The port is kept in network byte order. UpdateLocalNetworkInfo, called next, copies it into
    // each interface entry, so these two lines must stay in this order.
    lib.gP2PLocalUdpPort = htons(port);
    UpdateLocalNetworkInfo();

    // Step 6.
    for (size_t i = 0; i < sizeof kLocks / sizeof kLocks[0]; ++i) ozk_mutex_init(&(lib.*kLocks[i]), kLockNames[i]);

    // Step 7: the library's reference to the connection manager, kept until
    // it stops.
    TConnManager *m = nullptr;
    // This may hand back the already running shared manager with an added reference rather than a
    // new one. Either way the library holds one reference, which ZOLT_DeInitialize drops.
    if (TConnManager_create(&m) != 0) {
        undoStart();
        // An internal start reports a socket failure; a public start reports a resource failure.
        return internal ? ZOLT_ER_SOCKET_FAILED : ZOLT_ER_RESOURCE_FAILED;
    }
    lib.gLibConnMgr = m;
    // The handler thread calls breakTimeCallBack each time a poll ends with no descriptor ready.
    // With a 500 ms wait, it runs about twice a second when the library is idle.
    LinuxTConnection_registerBreakTimeCB(m, breakTimeCallBack, nullptr);
    LinuxConnMgr_setTimeout(m, 500);

    // Step 8.
    zolt_ProbeSeed((uint32_t)(pelk_platform_rand() % (internal ? 300 : 127)));

    // Step 9: every task of the manager runs under the session lock.
    if (pelk_SockTaskMng_UseLock(&lib.gSessionLock.mutex) != 0) {
        undoStart();  // a task manager runs with another lock: its tasks would race ours
        return ZOLT_ER_RESOURCE_FAILED;
    }
    // The task repeats every 1000 and runs _ZOLT_thread_Session_Alive under the session lock
    // attached just above.
    lib.gSessionAliveTask = pelk_TaskMng_Create(1000, 0, 0, _ZOLT_thread_Session_Alive, nullptr);
    if (!lib.gSessionAliveTask) {
        undoStart();
        return ZOLT_ER_RESOURCE_FAILED;
    }
    zolt_DeviceInit(internal, masters);
    zolt_BindRdtPort();
    pelk_SockTaskMng_Init();
    // The state changes last, so the check at the top of start and ZOLT_DeInitialize only see the
    // library as started once every step has succeeded.
    lib.gbFlagInitialized = internal ? ZOLT_LIB_INTERNAL : ZOLT_LIB_ON;
    return 0;
}

}  // namespace

void UpdateLocalNetworkInfo(void)
{
    Zolt2Library &lib = zolt2_Lib();
    // Once the info is known, it is rebuilt only when a local port is set, so a call with port 0
    // keeps the earlier interfaces.
    if (lib.gsLocalNetworkInfo.known && lib.gP2PLocalUdpPort.load() == 0) return;
    PelkNetInterfaceInfo info;
    memset(&info, 0, sizeof info);
    int count = pelk_Net_GetInterfaceInfo(&info);
    ZoltLocalNetworkInfo li;
    memset(&li, 0, sizeof li);
    char mac[sizeof info.mac_text];
    // A MAC set through ZOLT_SetMACAddr takes precedence over the interface's own MAC.
    snprintf(mac, sizeof mac, "%s", lib.gSetMACAddr ? lib.gstrV4MAC : info.mac_text);
    // At most four interfaces are kept, and a negative count leaves none.
    li.count = count < 0 ? 0 : (count > 4 ? 4 : count);
    for (int i = 0; i < li.count; ++i) {
        li.addr[i] = info.addr[i];
        li.netmask[i] = info.netmask[i];
        li.port[i] = lib.gP2PLocalUdpPort.load();
    }
    unsigned b[6] = {};
    // Reads six two-digit hex bytes, each followed by one skipped separator character, as in
    // "00:11:22:33:44:55". If fewer than six parse, the MAC stays all zero.
    if (sscanf(mac, "%2x%*1s%2x%*1s%2x%*1s%2x%*1s%2x%*1s%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6)
        for (int i = 0; i < 6; ++i) li.mac[i] = (uint8_t)b[i];
    // For 00:11:22:33:44:55 this gives id_word1 0x22334455 and id_high 0x0011.
    li.id_word1 = (uint32_t)li.mac[2] << 24 | (uint32_t)li.mac[3] << 16 | (uint32_t)li.mac[4] << 8 | li.mac[5];
    li.id_high = (uint16_t)(li.mac[0] << 8 | li.mac[1]);
    // A zero part, as an unparsed MAC gives, is replaced with random halves that are each nonzero,
    // so both parts end up nonzero.
    if (li.id_word1 == 0) li.id_word1 = (uint32_t)randomHalf() << 16 | randomHalf();
    if (li.id_high == 0) li.id_high = randomHalf();
    li.known = 1;
    // The record is built aside and stored in a single assignment.
    lib.gsLocalNetworkInfo = li;
}

// Refreshes only the port of each stored interface, for example after gP2PLocalUdpPort changes,
// without querying the interfaces again.
void UpdateLocalPort(void)
{
    Zolt2Library &lib = zolt2_Lib();
    for (int i = 0; i < lib.gsLocalNetworkInfo.count; ++i) lib.gsLocalNetworkInfo.port[i] = lib.gP2PLocalUdpPort.load();
}

int ZOLT_Initialize2(uint16_t port) { return start(port, 0, nullptr); }

int ZOLT_Initialize(void) { return ZOLT_Initialize2(0); }

int ZOLT_Initialize_Internal(uint16_t port, const char *master1, const char *master2, const char *master3,
                             const char *master4, int, unsigned int guard)
{
    // The guard is checked first. The reinitialised check then comes before the master check, so a
    // running library reports that error first.
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED;
    if (zolt2_Lib().gbFlagInitialized.load() != ZOLT_LIB_OFF) return ZOLT_ER_REINITIALIZED;
    // At least one of the first two masters is needed; the third and fourth may be null.
    if (!master1 && !master2) return ZOLT_ER_NO_MASTER_NAME;
    const char *const masters[4] = {master1, master2, master3, master4};
    return start(port, 1, masters);
}

int ZOLT_DeInitialize(void)
{
    Zolt2Library &lib = zolt2_Lib();
    uint8_t state = lib.gbFlagInitialized.load();
    // This also refuses while a stop is under way, so only one call goes on to free things.
    if (state == ZOLT_LIB_OFF || state == ZOLT_LIB_STOPPING) return ZOLT_ER_NOT_INITIALIZED;
    // This takes a counted reference, dropped below after the sockets close. Without a manager
    // nothing is torn down and the state stays as it was.
    TConnManager *m = TConnManager_get();
    if (!m) return ZOLT_ER_SOCKET_FAILED;
    // The state is set before the wakes, so every woken wait sees the stop on its next look.
    lib.gbFlagInitialized = ZOLT_LIB_STOPPING;
    lib.gReadWakes.wake(-1);
    zolt_WakeListen();
    zolt_LanSearchWake();
    p2pconn::driver_wake_all(lib.connect.driver);  // a blocking connect looks again and sees the stop
    zolt_WaitForWaitingCalls();                    // woken waits leave before anything is freed

    // Step 2.
    {
        // The guard holds the session lock, which is the same lock the task manager's tasks run
        // under, so the alive task is not mid-run while it is deleted.
        ZoltSessionGuard g;
        if (lib.gSessionAliveTask) pelk_TaskMng_Delete(lib.gSessionAliveTask);
        lib.gSessionAliveTask = nullptr;
    }
    lib.gbFlagServerHello = 0;
    lib.gbTcpRelayMode = 0;
    lib.gnLANConnectionTimeout = -1;
    lib.gnP2PConnectionTimeout = -1;
    lib.gnDetectNetworkTimeout = 10000;

    // Step 3: every record's tasks, connections and reliable queues; the
    // close callbacks are called without the lock.
    struct Close {
        ZoltCloseCallback cb;
        int sid;
        unsigned char ch;
    };
    // Callbacks are copied out while the lock is held, then called with reason 1 once it is
    // released.
    std::vector<Close> closes;
    {
        ZoltSessionGuard g;
        for (int sid = 0; sid < lib.gSessionCount; ++sid) {
            ZoltSessionRecord &s = lib.gSessionInfo[sid];
            for (int ch = 0; ch < ZOLT_CHANNELS; ++ch) {
                if (s.close_cb[ch]) closes.push_back({s.close_cb[ch], sid, (unsigned char)ch});
            }
        }
    }
    for (const Close &c : closes) c.cb(c.sid, c.ch, 1);
    {
        ZoltSessionGuard g;
        for (int sid = 0; sid < lib.gSessionCount; ++sid)
            if (lib.gSessionInfo[sid].h.state != ZOLT_STATE_FREE) _ReleaseSession(&lib.gSessionInfo[sid]);
        for (int i = 0; i < ZOLT_PRE_SESSIONS; ++i) SessionTaskCleanAllNodes(&lib.gPreSessionInfo[i].tasks);
        // Step 4.
        SessionTaskCleanAllNodes(&lib.gDeviceSessionInfo.h.tasks);
    }
    zolt_DeviceStop();
    // While the task manager still runs: the try-port task goes with it.
    zolt_ResetTryPort();
    zolt_LanSearchStop();

    // Step 5: no task runs after this.
    pelk_SockTaskMng_DeInit();
    pelk_SockTaskMng_UseLock(nullptr);

    // Step 6: the sockets, then the manager with its thread.
    zolt_CloseP2PSocket();
    // Called a second time, after the P2P socket has closed.
    zolt_ResetTryPort();
    // Drops the reference from TConnManager_get above, then the one that start kept. When the last
    // reference goes, TConnManager_destroy stops and joins the handler thread.
    TObject_decRef(&m->base);
    TConnManager *own = lib.gLibConnMgr;
    lib.gLibConnMgr = nullptr;
    if (own) TObject_decRef(&own->base);

    // Step 7.
    zolt_ClearServerLists();
    lib.login.info = 0;
    lib.gbDeviceLoggedIn = 0;
    lib.nat.type = 0;
    // Tables are freed and locks destroyed only after every task and thread that could use them
    // has ended. The state returns to off only then, so a new start cannot begin over them.
    freeTables();
    destroyLocks();
    lib.gbFlagInitialized = ZOLT_LIB_OFF;
    return 0;
}

// If a file named "notimeout" exists in the working directory, gbFlagOnDebug is turned on. Each
// start clears the flag and then calls this.
void ZOLT_DebugMode(void)
{
    FILE *f = fopen("notimeout", "r");
    if (!f) return;
    fclose(f);
    zolt2_Lib().gbFlagOnDebug = 1;
}

void ZOLT_Get_Version(unsigned int *version)
{
    // A null pointer is ignored.
    if (version) *version = ZOLT_VERSION_WORD;
}
