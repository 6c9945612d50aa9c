#ifndef ZOLT_LIBRARY_STATE_H
#define ZOLT_LIBRARY_STATE_H

// Process-wide state of the library: its lifecycle state, settings, locks,
// tables and sockets. Fields that several threads touch are atomics; the
// tables are guarded by gSessionLock.

#include <stdint.h>

#include <atomic>

#include "ozk_mutex.h"
#include "pelk_platform.h"
#include "zolt_address.h"
#include "zolt_session_record.h"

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

extern std::atomic<uint8_t> gbFlagInitialized;
inline bool zolt_Running() { return gbFlagInitialized == ZOLT_LIB_INTERNAL || gbFlagInitialized == ZOLT_LIB_ON; }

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

// Settings.
extern std::atomic<int> gSessionNum;  // records the next initialisation makes
extern std::atomic<uint32_t> gnSessionAliveTimeout;
extern std::atomic<int> gnLANConnectionTimeout;
extern std::atomic<int> gnP2PConnectionTimeout;
extern std::atomic<int> gnDetectNetworkTimeout;
extern std::atomic<uint8_t> gbTcpRelayMode;
extern std::atomic<uint8_t> gsConnectOption;
extern std::atomic<uint8_t> gbEnableErrorUpload;
extern std::atomic<uint8_t> gbFlagOnDebug;
extern std::atomic<int> &gMyNatType;  // fields of the NAT engine's record (zolt_nat_type.cpp)
extern std::atomic<uint8_t> &gbUDPBlocked;
extern std::atomic<uint8_t> gbFlagServerHello;
extern std::atomic<uint8_t> gbFlagUseTcpSocket;
extern std::atomic<uint16_t> gP2PLocalUdpPort;  // network order
extern std::atomic<uint8_t> gFixedPort;
extern std::atomic<uint16_t> gnInstanceID;
extern std::atomic<uint16_t> gSearchPort;  // host order
extern char gstrV4MAC[18];
extern std::atomic<uint8_t> gSetMACAddr;
extern char gMyUID[28];  // the library's own UID (device, capability queries)
extern char gDeviceName[129];
extern std::atomic<uint8_t> gbDeviceLoggedIn;  // a device login runs (own UID known)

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
extern ZoltLocalNetworkInfo gsLocalNetworkInfo;
// Lists the interfaces and forms the random-ID parts (nothing to do when
// known and the local port is 0).
void UpdateLocalNetworkInfo(void);
// Writes the current local port into the kept local addresses.
void UpdateLocalPort(void);

// Locks, made at initialisation in this order.
extern OzkMutex gDeviceInfoLock, gSessionTaskLock, gVPGServerListLock, gSessionLock, gMasterStatusLock, gConnectLock,
    gMasterAddrLock, gTryPortLock, gSendLANSearchTaskLock, gDeviceSearchTaskLock, gResolvedMasterThreadLock;

// Tables (under gSessionLock).
extern ZoltSessionRecord *gSessionInfo;
extern int gSessionCount;  // records in gSessionInfo
extern ZoltSessionHead *gPreSessionInfo;
extern ZoltSessionRecord gDeviceSessionInfo;

// The P2P UDP socket and the manager reference the library keeps. gP2PConn
// changes under gSessionLock and through zolt_SetP2PConn only.
extern TConnection *gP2PConn;
extern TConnManager *gLibConnMgr;
extern PelkTaskEntry *gSessionAliveTask;
extern std::atomic<uint8_t> __gZoltRcvIdleFlag;

// Device login state (the packet handler moves it on).
extern std::atomic<uint32_t> &gLoginInfo;  // the login engine's record (zolt_device_login.cpp)
extern std::atomic<int> &gLoginFailedCnt;
extern std::atomic<int> gNBLoginState;
extern std::atomic<ZoltLoginInfoCallback> gLoginInfoCB;
extern std::atomic<ZoltConnModeChangeCallback> gConnModeChangeCB;
extern std::atomic<ZoltLoginPacketCallback> gLoginPacketCB;

// Capability records.
extern ZoltCapabilityRecord gQueryCapability;  // last answer of a capability query
extern uint8_t gSelfCapability[28 + 7];        // own UID buffer and seven bytes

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
    ZoltSessionGuard() { ozk_mutex_lock(&gSessionLock, 1); }
    ~ZoltSessionGuard() { ozk_mutex_unlock(&gSessionLock); }
    ZoltSessionGuard(const ZoltSessionGuard &) = delete;
    ZoltSessionGuard &operator=(const ZoltSessionGuard &) = delete;
};

// The record of sid, or null for an id outside the table (under gSessionLock).
ZoltSessionRecord *zolt_Record(int sid);

// Counters of what the receive side dropped.
struct ZoltRxCounters {
    std::atomic<uint64_t> short_datagrams{0};
    std::atomic<uint64_t> bad_magic{0};
    std::atomic<uint64_t> bad_length{0};
    std::atomic<uint64_t> bad_fields{0};  // a payload shorter than its type's fields, a bad channel
    std::atomic<uint64_t> unarranged{0};  // punch messages and knocks no server of ours arranged
};
extern ZoltRxCounters gRxCounters;

// Library log lines go through the shared layers' sink (none by default).
#define ZOLT_LOG(...) pelk_platform_Log(0, __VA_ARGS__)

#endif
