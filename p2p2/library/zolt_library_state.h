#ifndef ZOLT_LIBRARY_STATE_H
#define ZOLT_LIBRARY_STATE_H

// Process-wide state of the library in one object: its lifecycle state,
// settings, locks, tables, sockets and the drivers' engine records. Fields
// that several threads touch are atomics; the tables are guarded by
// gSessionLock.

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "connect_gate.h"
#include "pelk_addr_class.h"
#include "lan_engine.h"
#include "login_engine.h"
#include "nat_engine.h"
#include "ozk_mutex.h"
#include "pelk_deadline_task.h"
#include "pelk_drop_log.h"
#include "pelk_platform.h"
#include "servers_engine.h"
#include "tryport_engine.h"
#include "wake_board.h"
#include "zolt_address.h"
#include "zolt_connect_driver.h"
#include "zolt_device.h"
#include "zolt_masters.h"
#include "zolt_session_record.h"
#include "zolt_stream_framing.h"

struct TConnManager;
struct TConnection;
struct PelkTaskEntry;

// Library states.
enum {
    ZOLT_LIB_OFF = 0,
    ZOLT_LIB_INTERNAL = 1,
    ZOLT_LIB_ON = 2,
    ZOLT_LIB_STOPPING = 3,
};

// Local network information.
struct ZoltLocalNetworkInfo {
    int count;
    uint32_t addr[4];  // network order
    uint16_t port[4];  // network order
    uint32_t netmask[4];
    uint8_t mac[6];
    uint16_t id_high;  // upper half of random-ID word 0
    uint32_t id_word1;
    int known;
};

// Counters of what the receive side dropped.
struct ZoltRxCounters {
    std::atomic<uint64_t> short_datagrams{0};
    std::atomic<uint64_t> bad_magic{0};
    std::atomic<uint64_t> bad_length{0};
    std::atomic<uint64_t> bad_fields{0};     // a payload shorter than its type's fields, a bad channel
    std::atomic<uint64_t> unarranged{0};     // punch messages and knocks no server of ours arranged
    std::atomic<uint64_t> not_local{0};      // local-network searches from a sender on no network of ours
    std::atomic<uint64_t> mapped_source{0};  // IPv6 packets naming an IPv4-mapped source
    std::atomic<uint64_t> not_one_host{0};   // datagrams from a broadcast, network, multicast or unspecified address
};

// The library's whole process-wide state. Made on first use and never
// destroyed: library threads and engine runners may still run while the
// host exits. Every member starts zeroed unless it says otherwise.
struct Zolt2Library {
    Zolt2Library();
    Zolt2Library(const Zolt2Library &) = delete;
    Zolt2Library &operator=(const Zolt2Library &) = delete;

    std::atomic<uint8_t> gbFlagInitialized{ZOLT_LIB_OFF};
    // Calls that wait inside the library (ZoltWaitingCall).
    std::mutex gWaitingLock;
    std::condition_variable gWaitingLeft;
    int gWaitingCalls = 0;  // under gWaitingLock
    std::atomic<uint64_t> gStopsThatWaited{0};

    // Settings.
    std::atomic<int> gSessionNum{ZOLT_DEFAULT_SESSIONS};  // records the next initialisation makes
    std::atomic<uint32_t> gnSessionAliveTimeout{60};
    std::atomic<int> gnLANConnectionTimeout{-1};
    std::atomic<int> gnP2PConnectionTimeout{-1};
    std::atomic<int> gnDetectNetworkTimeout{10000};
    std::atomic<uint8_t> gbTcpRelayMode{0};
    std::atomic<uint8_t> gsConnectOption{1};
    std::atomic<uint8_t> gbEnableErrorUpload{0};
    std::atomic<uint8_t> gbFlagOnDebug{0};
    std::atomic<uint8_t> gbFlagServerHello{0};
    std::atomic<uint8_t> gbFlagUseTcpSocket{0};
    std::atomic<uint16_t> gP2PLocalUdpPort{0};  // network order
    std::atomic<uint8_t> gFixedPort{0};
    std::atomic<uint16_t> gnInstanceID{1};
    std::atomic<uint16_t> gSearchPort{32761};  // host order
    char gstrV4MAC[18] = {};
    std::atomic<uint8_t> gSetMACAddr{0};
    char gMyUID[28] = {};  // the library's own UID (device, capability queries)
    char gDeviceName[129] = {};
    std::atomic<uint8_t> gbDeviceLoggedIn{0};  // a device login runs (own UID known)

    ZoltLocalNetworkInfo gsLocalNetworkInfo{};

    // Locks, made at initialisation in this order.
    OzkMutex gDeviceInfoLock{}, gSessionTaskLock{}, gVPGServerListLock{}, gSessionLock{}, gMasterStatusLock{},
        gConnectLock{}, gMasterAddrLock{}, gTryPortLock{}, gSendLANSearchTaskLock{}, gDeviceSearchTaskLock{},
        gResolvedMasterThreadLock{};

    // Tables (under gSessionLock).
    ZoltSessionRecord *gSessionInfo = nullptr;
    int gSessionCount = 0;  // records in gSessionInfo
    ZoltSessionHead *gPreSessionInfo = nullptr;
    // When each pre-session was taken, as a count of takes, and whether a
    // local connect request took it: with none free, the one taken first
    // goes for a client a server announced, the one a local request took
    // first for a local request.
    uint64_t gPreSessionTaken[ZOLT_PRE_SESSIONS] = {};
    uint64_t gPreSessionTakes = 0;
    uint8_t gPreSessionLocal[ZOLT_PRE_SESSIONS] = {};
    ZoltSessionRecord gDeviceSessionInfo{};

    // The P2P UDP socket and the manager reference the library keeps.
    // gP2PConn changes under gSessionLock and through zolt_SetP2PConn only.
    TConnection *gP2PConn = nullptr;
    std::mutex gP2PConnLock;  // a leaf: nothing is taken under it
    TConnManager *gLibConnMgr = nullptr;
    PelkTaskEntry *gSessionAliveTask = nullptr;
    std::atomic<uint8_t> __gZoltRcvIdleFlag{0};

    // Device login state (the packet handler moves it on).
    std::atomic<int> gNBLoginState{0};
    std::atomic<ZoltLoginInfoCallback> gLoginInfoCB{nullptr};
    std::atomic<ZoltConnModeChangeCallback> gConnModeChangeCB{nullptr};
    std::atomic<ZoltLoginPacketCallback> gLoginPacketCB{nullptr};

    // Capability records: the last answer of a query, the own UID buffer
    // and seven bytes, and the query's wait for its answer.
    ZoltCapabilityRecord gQueryCapability{};
    uint8_t gSelfCapability[28 + 7] = {};
    std::mutex gAnswerLock;
    std::condition_variable gAnswerCv;
    uint64_t gAnswers = 0;     // under gAnswerLock
    char gAskedUid[28] = {};   // under gAnswerLock
    bool gOwnUidKept = false;  // under gAnswerLock

    // What the receive side dropped, of datagrams and of TCP streams.
    ZoltRxCounters gRxCounters;
    ZoltStreamState gStreamCounters;
    // Reads waiting for their session.
    p2pengine::WakeBoard gReadWakes;
    // The hello serials of the send side.
    std::atomic<uint32_t> gHelloSerial{0};
    std::atomic<uint32_t> gDiagHelloSerial{0};

    // The connection manager and its connections (ozk/).
    std::mutex gMgrLock;  // guards gconnMgr
    TConnManager *gconnMgr = nullptr;
    // Serialises TCP sends of one connection, indexed by its address.
    std::mutex gTcpSendLocks[16];
    // Bound of a TCP send that the peer does not take (ms; tests shorten it).
    std::atomic<uint32_t> gTConnTcpSendBoundMs{5000};

    // The RDT layer's receive, idle and close calls behind the session
    // records' trampolines (zolt_rdt_port.cpp).
    std::atomic<void (*)(int, unsigned char, const unsigned char *, int, int)> gRdtRecv{nullptr};
    std::atomic<void (*)(int, unsigned char, const unsigned char *, int, int)> gRdtIdle{nullptr};
    std::atomic<void (*)(int, unsigned char, int)> gRdtClose{nullptr};

    // Device login (zolt_device_login.cpp): the login engine's record
    // (under gSessionLock) and the task that runs its schedule.
    p2plogin::Login login{};
    PelkDeadlineTask gLoginTask{nullptr};
    ZoltLocalAddr gLocalAddr{};
    std::atomic<uint8_t> gbIamDevice{0};
    std::atomic<uint8_t> gbFlagDeviceLogin{0};
    // Length of one second of the device's login periods (test runs shorten it).
    std::atomic<uint32_t> gZoltDeviceSecondMs{1000};
    // The TCP relay connection of a device logged in over TCP and its server.
    TConnection *gRelayTcpConn = nullptr;
    char gTcpRelayHost[64] = {};
    uint16_t gTcpRelayPort = 0;
    std::atomic<int> geTcpConnectedServerStatus{0};
    std::atomic<int> gTryUIDErrorCnt{0};
    std::atomic<uint32_t> gP2PSocketRenewals{0};
    // The blocking login's server connects: the first that succeeds becomes
    // the relay connection (under gSessionLock).
    struct ServerConnects {
        TConnection *conns[ZOLT_SESSION_SERVERS];
        char hosts[ZOLT_SESSION_SERVERS][ZOLT_ADDR_TEXT_MAX];
        int count;
        int failed;
    };
    ServerConnects gBlockingConnects{};
    // The non-blocking login's query and check, and its server connects
    // (under gSessionLock).
    struct NBQuery {
        p2pservers::Query query;
        p2pservers::Check check;
    };
    NBQuery gNB{};
    struct NBServerConnect {
        TConnection *conn;
        char host[ZOLT_ADDR_TEXT_MAX];
        int state;  // 0 pending, 1 connected, 2 failed
    };
    NBServerConnect gNBServers[ZOLT_SESSION_SERVERS] = {};
    int gNBServerCount = 0;
    // A waiting listen sleeps until a session connects, the exit is asked or
    // the library stops. gListenLock is taken inside gSessionLock, never
    // around it.
    std::atomic<bool> gListenWaiting{false};
    std::atomic<bool> gListenExit{false};
    std::mutex gListenLock;
    std::condition_variable gListenCv;
    uint64_t gListenWakes = 0;
    std::atomic<uint64_t> gListenTimedOut{0};

    // The servers engine's record (its locks: gDeviceInfoLock and
    // gVPGServerListLock).
    p2pservers::Servers servers{};

    // Masters (zolt_masters.cpp): the table, its count and the status under
    // one lock of their own (resolution threads may outlive the library's
    // locks), the resolution threads, and the login's event count.
    std::atomic<uint16_t> gTcpConnectedPort{0};  // network order
    std::atomic<uint8_t> gbIsNetworkReachable{0};
    std::mutex gMasterMutex;
    std::condition_variable gMasterCv;
    ZoltMasterEntry gP2PMasterAddrv6[ZOLT_MASTERS] = {};
    int gP2PMasterAddrIndex = 0;
    int gMasterResolveStatus = 0;
    bool gThreadRunning[2] = {false, false};
    std::vector<std::thread> gThreads;
    std::mutex gEventMutex;
    std::condition_variable gEventCv;
    uint64_t gEventCount = 0;
    // Network detection: one at a time, its state kept for callbacks that
    // come after the call.
    struct Detection {
        std::mutex m;
        int pending = 0;
        bool reachable = false;
    };
    std::mutex gDetectRunning;
    Detection gDetection;

    // The connect's process-wide part (zolt_connect_driver.h).
    Zolt2Connect connect;
    // Lifetime of a non-blocking connect's monitor (ms).
    std::atomic<uint32_t> gConnectMonitorLifetimeMs{65000};
    // Tests: the monitor task of a non-blocking connect is not made.
    std::atomic<uint8_t> gConnectMonitorFails{0};
    // Punch and knock arrangements the servers made.
    p2pconn::Arrangements gArranged{};
    // This host's networks, for local-network senders.
    PelkLocalNets gLocalNets;
    // The lines about dropped datagrams, at a fixed rate.
    PelkDropLog gDropLog;

    // The NAT engine's record under its own lock (but for its atomics).
    p2pnat::Nat nat;
    std::mutex natLock;

    // The try-port engine's record (under gTryPortLock) and the task that
    // runs it (under gSessionLock, the task manager's).
    p2ptryport::TryPort tryPort{};
    PelkDeadlineTask gTryPortTask{nullptr};

    // The LAN engine's record, the task of its timers (under gSessionLock),
    // the device's search socket (under gSessionLock) and the pacing of
    // blocking searches.
    p2plan::Lan lan;
    PelkDeadlineTask gLanTask{nullptr};
    TConnection *gLanConn = nullptr;
    std::mutex gPaceLock;
    std::condition_variable gPaceCv;
    std::atomic<uint64_t> gPaceRounds{0};
};

// The library's state, made on first use.
Zolt2Library &zolt2_Lib(void);

// The drivers wire their engine records and tasks (the constructor calls them).
void zolt2_WireLogin(Zolt2Library &lib);
void zolt2_WireServers(Zolt2Library &lib);
void zolt2_WireNat(Zolt2Library &lib);
void zolt2_WireTryPort(Zolt2Library &lib);
p2plan::Lan zolt2_WiredLan(void);
void zolt2_WireLanTask(Zolt2Library &lib);

inline bool zolt_Running()
{
    const uint8_t s = zolt2_Lib().gbFlagInitialized;
    return s == ZOLT_LIB_INTERNAL || s == ZOLT_LIB_ON;
}

// A call that waits (a listen, a read, a blocking search) holds one of these
// while it runs. The stop wakes the waits and frees the tables and locks only
// once every such call has left, so a woken wait never looks at freed state.
// Not entered (and nothing held) when the library is not running.
class ZoltWaitingCall {
public:
    ZoltWaitingCall();
    ~ZoltWaitingCall();
    bool entered() const { return entered_; }
    ZoltWaitingCall(const ZoltWaitingCall &) = delete;
    ZoltWaitingCall &operator=(const ZoltWaitingCall &) = delete;

private:
    bool entered_;
};
// Called by the stop once the library no longer counts as running and its
// waits were woken: returns when no waiting call is left inside.
void zolt_WaitForWaitingCalls(void);
// How many stops found a waiting call inside and waited for it.
uint64_t zolt_StopsThatWaitedForCalls(void);

// Lists the interfaces and forms the random-ID parts (nothing to do when
// known and the local port is 0).
void UpdateLocalNetworkInfo(void);
// Writes the current local port into the kept local addresses.
void UpdateLocalPort(void);

// Replaces the P2P socket (under gSessionLock); answers the one it replaced.
TConnection *zolt_SetP2PConn(TConnection *c);

// A counted hold of the P2P socket for a send from a caller's thread: the
// library's stop or a renewal can drop the socket meanwhile, and the hold keeps
// it alive until the send is done.
class ZoltP2PConnHold {
public:
    ZoltP2PConnHold();
    ~ZoltP2PConnHold();
    TConnection *get() const { return c_; }
    ZoltP2PConnHold(const ZoltP2PConnHold &) = delete;
    ZoltP2PConnHold &operator=(const ZoltP2PConnHold &) = delete;

private:
    TConnection *c_;
};

// Scoped hold of gSessionLock.
class ZoltSessionGuard {
public:
    ZoltSessionGuard() : lock_(&zolt2_Lib().gSessionLock) { ozk_mutex_lock(lock_, 1); }
    ~ZoltSessionGuard() { ozk_mutex_unlock(lock_); }
    ZoltSessionGuard(const ZoltSessionGuard &) = delete;
    ZoltSessionGuard &operator=(const ZoltSessionGuard &) = delete;

private:
    OzkMutex *lock_;
};

// The record of sid, or null for an id outside the table (under gSessionLock).
ZoltSessionRecord *zolt_Record(int sid);

// Library log lines go through the shared layers' sink (none by default).
#define ZOLT_LOG(...) pelk_platform_Log(0, __VA_ARGS__)

// Counts a dropped datagram in `counter` and logs its line at the drop log's
// fixed rate (pelk_drop_log.h) whatever the flood; the V form only logs.
void zolt2_LogDrop(std::atomic<uint64_t> &counter, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zolt2_LogDropV(const char *fmt, va_list ap);

#endif
