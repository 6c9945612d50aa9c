#ifndef ZOLT_STATE_H
#define ZOLT_STATE_H

// Process-wide state of the library. Tables live here; the code that owns a
// table is named beside it.

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "connect_gate.h"
#include "kestrix.h"
#include "lan_engine.h"
#include "login_engine.h"
#include "nat_engine.h"
#include "pelk_addr_class.h"
#include "pelk_deadline_task.h"
#include "pelk_drop_log.h"
#include "pelk_taskmng.h"
#include "servers_engine.h"
#include "wake_board.h"
#include "zolt_capability.h"
#include "zolt_connect.h"
#include "zolt_keyed.h"
#include "zolt_punch.h"
#include "zolt_session.h"
#include "zolt_sock_internal.h"
#include "zolt_try_port.h"

// Library states.
enum {
    ZOLT_STATE_NONE = 0,
    ZOLT_STATE_INIT_INTERNAL = 1,  // by ZOLT_Initialize_Internal
    ZOLT_STATE_INIT = 2,           // by ZOLT_Initialize2
    ZOLT_STATE_DEINIT = 3,
};

enum {
    ZOLT_DEFAULT_SESSIONS = 128,
    ZOLT_DEVICE_TABLE_SIZE = 64,
    ZOLT_SERVER_LISTS = 32,
    ZOLT_WAN_HISTORY = 8,
    ZOLT_MASTER_ADDRS = 7,
    ZOLT_HOST_NAME_LEN = 128,
    ZOLT_DEVICE_SEARCH_BASE_PORT = 32761,
};

// The drivers' side of the engine records: each wires its record to its
// traits, Env and Ops, and runs it from its task at the engine's deadlines.
void zolt_ClassicNatWire(p2pnat::Nat &nat);
void zolt_ClassicLoginWire(p2plogin::Login &login);
void zolt_ClassicServersWire(p2pservers::Servers &servers);
void zolt_ClassicLanWire(p2plan::Lan &lan);
int zolt_ClassicLoginTaskRun(PelkTaskEntry *task, uint32_t, uint16_t, void *, int);
int zolt_ClassicLanTaskRun(PelkTaskEntry *task, uint32_t, uint16_t, void *, int);

// The library's process-wide state, in one object made on first use and
// never destroyed: library threads may still run while the process exits.
// Unless noted, the tables are guarded by gSessionLock.
struct ZoltClassicLibrary {
    ZoltClassicLibrary();
    ZoltClassicLibrary(const ZoltClassicLibrary &) = delete;
    ZoltClassicLibrary &operator=(const ZoltClassicLibrary &) = delete;

    // ---- the ten recursive locks (see zolt_locks.h) ----
    pthread_mutex_t gSessionLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    pthread_mutex_t gDeviceInfoLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    pthread_mutex_t gServerListLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    pthread_mutex_t gMasterStatusLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    pthread_mutex_t gConnectLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    pthread_mutex_t gKeyedConnectLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    pthread_mutex_t gThreadCountLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    pthread_mutex_t gTryPortLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    pthread_mutex_t gLanSearchTaskLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    pthread_mutex_t gDeviceSearchLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

    // ---- lifecycle ----
    pthread_mutex_t gLifecycleLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    std::once_flag gAttached;  // the library attached to its lower layers
    std::atomic<uint8_t> gInitState{ZOLT_STATE_NONE};
    std::atomic<uint8_t> gbThreadExit{0};  // read by every library thread
    int gAuxThreadCount = 0;               // under gThreadCountLock
    PelkTaskEntry *gSessionAliveTask = nullptr;
    uint8_t gbFlagOnDebug = 0;  // "notimeout" marker found

    // ---- session table ----
    unsigned int gSessionNumConfig = ZOLT_DEFAULT_SESSIONS;  // slots the next initialisation makes
    int gSessionNum = 0;                                     // slots of the table now allocated (0 without one)
    ZoltSessionRecord *gSessionInfo = nullptr;
    ZoltSessionRecord gDeviceSessionInfo{};  // the device's own login connection

    // ---- tables of the master, relay and search code (their owners lay them
    // out; the device table and server lists are the servers engine's record) ----
    sockaddr_in gMasterAddr[ZOLT_MASTER_ADDRS] = {};  // under gMasterStatusLock
    char gMasterHost[4][ZOLT_HOST_NAME_LEN] = {};
    uint8_t gbMasterAutoAppend = 1;
    uint8_t gbMasterChecked = 0;
    std::atomic<uint8_t> gbServerHello{0};       // a server answered a hello
    std::atomic<uint8_t> gbFlagUseTcpSocket{0};  // TCP master (TCP-socket) mode
    uint8_t gbDeviceLogin = 0;                   // a device login runs
    uint8_t gbDeviceRole = 0;
    std::atomic<uint8_t> gbListenCalled{0};  // written under the listen lock
    uint8_t gOwnCapability[48] = {};
    uint8_t gQueriedCapability[48] = {};
    // The TCP port of the first master connection that came up (0 none).
    std::atomic<uint16_t> gTcpConnectedPort{0};
    // A TCP connection of the device to a relay server stands (1), was lost (2).
    std::atomic<int> geTcpConnectedServerStatus{0};
    sockaddr_in gTcpRelayServerAddr{};
    // Serial numbers of the hellos sent, plain and diagnostic.
    std::atomic<uint32_t> gnHelloSerialNo{0};
    std::atomic<uint32_t> gnDiagHelloSerialNo{0};

    // ---- the device's login and listen ----
    int gTryUIDErrorCnt = 0;
    char gDeviceLoginName[24] = {};
    char gDeviceLoginPassword[24] = {};
    // Work the login schedule hands to a thread of its own runs.
    std::atomic<bool> gMaintRunning{false};
    std::atomic<uint8_t> gbFlagListenExit{0};
    pthread_mutex_t gListenLock = PTHREAD_MUTEX_INITIALIZER;  // makes the listen check-and-set whole
    // Server events: a generation moved on and its waiters woken.
    std::mutex gLock;
    std::condition_variable gCv;
    uint64_t gGen = 0;

    // ---- sockets ----
    std::atomic<int> gP2PSocket{-1};
    std::atomic<int> gLanSocket{-1};
    std::atomic<int> gRelayTcpSocket{-1};  // the device's relay server connection (-1 none)
    std::atomic<uint16_t> gLocalUdpPort{0};
    uint8_t gbFixedPort = 0;
    // Guards the UDP pool and the TCP handler array.
    pthread_mutex_t gSockTableLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    // Bumped under gSockTableLock whenever the pool or the array changes, so
    // that the receive thread rebuilds its poll set only then.
    std::atomic<uint32_t> gSockTableGen{0};
    int gUdpSocketPool[ZOLT_UDP_POOL_SIZE] = {};  // -1 empty
    ZoltTcpHandler gTcpHandlers[ZOLT_TCP_HANDLERS] = {};
    std::atomic<bool> gRecvStop{false};
    // Where waiting reads sleep, by session: a wake of every slot makes each
    // look at its session again. Waiting reads sleep on the board's slot of
    // their session instead of a bare 10 ms sleep, so that a queued packet or
    // the end of the session wakes them at once, and a packet of one session
    // wakes no reader of another.
    p2pengine::WakeBoard gReadWakes;
    // Stream sends of all threads go out one at a time.
    pthread_mutex_t gTcpSendLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    uint32_t gTcpSerial = 0;  // under gSockTableLock
    ZoltTcpReader gReader;

    // ---- the dispatcher: handlers sorted by type, written only by
    // registration, before traffic ----
    ZoltDispatchEntry gTable[ZOLT_DISPATCH_HANDLERS] = {};
    int gCount = 0;
    pthread_mutex_t gTableLock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<ZoltDispatchObserver> gObserver{nullptr};

    // ---- the receive thread ----
    std::atomic<uint64_t> gDropCount{0};
    PelkDropLog gDropLog;  // the lines about drops, at a fixed rate
    std::atomic<uint8_t> gRecvIdleFlag{0};
    ZoltSockHooks gHooks{};
    pthread_t gRecvThread{};
    bool gRecvThreadStarted = false;
    // Signalled by a stop request or a new socket set; first entry of the poll
    // set. Made once, read by every thread that changes the set.
    std::atomic<int> gWakeFd{-1};
    // The thread's own; never destroyed, so that a host that exits without
    // deinitialising leaves the thread polling while the process runs its
    // static destructors.
    ZoltRecvPollSet gSet;
    ZoltRecvBatch gBatch{};

    // ---- session exchanges ----
    // A waiting reliable write sleeps until its next repetition, and wakes at
    // once when an acknowledgement or an abort arrives.
    std::mutex gWakeLock;
    std::condition_variable gWake;
    uint64_t gWakeCount = 0;
    // The capability query: the UID asked for (kept from the first call, as
    // the library's identity of the query) and the arrival of an answer.
    // gQueriedCapability holds the last answer taken.
    char gQueriedUID[ZOLT_CAPABILITY_QUERY] = {};  // under gSessionLock, as the answer handler runs
    bool gQueried = false;
    std::mutex gAnswerLock;
    std::condition_variable gAnswered;
    uint64_t gAnswers = 0;
    // One keyed exchange at a time in a process: its status, the session it
    // runs on, the certify string and the user key. The handler writes them
    // with gSessionLock held; the waiting call sleeps on gStatusChanged
    // between its rounds and wakes as soon as the status moves.
    std::atomic<int> gStatus{0};
    std::atomic<int> gExchangeSid{-1};
    char gCertify[ZOLT_KEY_LEN + 1] = {};
    uint8_t gUserKey[ZOLT_KEY_LEN + 1] = {};
    // Taken last (inside gSessionLock when the handler sets the status) and
    // never held around anything else.
    std::mutex gStatusLock;
    std::condition_variable gStatusChanged;

    // ---- identity ----
    uint16_t gInstanceID = 0;
    char gMyUID[28] = {};
    // Security mode words of the keyed exchange: our own (sent in knocks and
    // relay requests) and the peer's as the last knock or relay answer gave it.
    uint16_t gMySecureMode = 0;
    uint16_t gDeviceSecureMode = 0;
    uint16_t gbClientRequestSecureSession = 0;

    // ---- network and NAT state ----
    // The NAT engine's record (connect/zolt_nat_type.cpp): the type, the
    // temporary type, the WAN history; under gSessionLock but for the atomics.
    p2pnat::Nat gNat{};
    uint8_t gWanAddrRecord2[32] = {};
    sockaddr_in gLocalAddr{};
    int gLocalAddrSkt = -1;
    uint8_t gbNetworkReachable = 0;
    int gnDetectCount = 0;
    std::mutex gInfoLock;
    ZoltLocalNetworkInfo gsLocalNetworkInfo{};  // under gInfoLock
    p2pconn::Arrangements gArranged{};          // the knocks a device expects (under gSessionLock)
    PelkLocalNets gLocalNets;                   // this host's networks, for local-network senders

    // ---- configuration (kept across initialisations) ----
    std::atomic<uint32_t> gnLANConnectionTimeout{0xFFFFFFFFu};
    std::atomic<uint32_t> gnP2PConnectionTimeout{0xFFFFFFFFu};
    std::atomic<int> gnSessionAliveTimeout{60};
    std::atomic<uint32_t> gnDetectNetworkTimeout{10000};
    std::atomic<uint8_t> gsConnectOption{1};
    std::atomic<uint16_t> gDeviceSearchPort{ZOLT_DEVICE_SEARCH_BASE_PORT};
    std::atomic<uint8_t> gbErrorUpload{0};
    char gMacAddr[18] = {};
    uint8_t gbMacAddrSet = 0;
    char gDeviceName[129] = {};
    ZoltLoginPacketCallback gLoginPacketCB = nullptr;
    ZoltLoginInfoCallback gLoginInfoCB = nullptr;
    ZoltConnModeChangeCallback gConnModeChangeCB = nullptr;
    std::atomic<uint8_t> gbTcpRelayMode{0};
    // The log file. Written by the setter, which callers use before anything
    // else; the mutex only keeps a late setter from tearing the path under a
    // writer.
    std::mutex gLogStateMutex;
    bool gPathMode = false;
    char gLogPath[256] = {};
    unsigned int gSizeLimit = 0;

    // ---- the engines' records and what runs them ----
    ZoltClassicConnect connect;
    p2plogin::Login login{};  // under gSessionLock
    PelkDeadlineTask gLoginTask{zolt_ClassicLoginTaskRun};
    p2pservers::Servers servers{};
    p2plan::Lan lan{};
    PelkDeadlineTask gLanTask{zolt_ClassicLanTaskRun};
    ZoltClassicTryPort tryPort;  // its record under gTryPortLock

    // ---- tests ----
    // A non-zero value replaces a connect's bound (zolt_ConnectBoundMs) and
    // lowers a server step's budget (zolt_ServerStepMs).
    uint32_t gConnectBoundOverrideMs = 0;
    uint32_t gServerStepOverrideMs = 0;
    // Called with the slot's id once its connect's engine is wired, before
    // it starts (under gSessionLock).
    void (*gConnectWiredHook)(int sid) = nullptr;
};

// The library's state; made on the first call.
ZoltClassicLibrary &zolt_ClassicLib(void);

// Initialised means state 1 or 2.
inline bool zolt_IsInitialized()
{
    uint8_t s = zolt_ClassicLib().gInitState.load();
    return s == ZOLT_STATE_INIT || s == ZOLT_STATE_INIT_INTERNAL;
}

// Auxiliary threads count themselves while they run; deinitialisation waits
// for the count to reach 0.
void zolt_ThreadCountAdd(int delta);
int zolt_ThreadCount(void);

#endif
