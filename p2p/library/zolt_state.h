#ifndef ZOLT_STATE_H
#define ZOLT_STATE_H

// Process-wide state of the library. Tables live here; the code that owns a
// table is named beside it. Unless noted, the tables are guarded by
// gSessionLock (see zolt_locks.h for the other locks).

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "kestrix.h"
#include "pelk_taskmng.h"
#include "zolt_session.h"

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

// ---- lifecycle ----
extern std::atomic<uint8_t> gInitState;
extern std::atomic<uint8_t> gbThreadExit;  // read by every library thread
extern int gAuxThreadCount;                // under gThreadCountLock
extern PelkTaskEntry *gSessionAliveTask;
extern uint8_t gbFlagOnDebug;  // "notimeout" marker found

// ---- session table ----
extern unsigned int gSessionNumConfig;  // slots the next initialisation makes
extern int gSessionNum;                 // slots of the table now allocated (0 without one)
extern ZoltSessionRecord *gSessionInfo;
extern ZoltSessionRecord gDeviceSessionInfo;  // the device's own login connection

// ---- tables of the master, relay and search code (their owners lay them out;
// the device table and server lists are the servers engine's record) ----
extern sockaddr_in gMasterAddr[ZOLT_MASTER_ADDRS];  // under gMasterStatusLock
extern char gMasterHost[4][ZOLT_HOST_NAME_LEN];
extern uint8_t gbMasterAutoAppend;
extern uint8_t gbMasterChecked;
extern std::atomic<uint8_t> gbServerHello;       // a server answered a hello
extern std::atomic<uint8_t> gbFlagUseTcpSocket;  // TCP master (TCP-socket) mode
extern uint8_t gbDeviceLogin;                    // a device login runs
extern uint8_t gbDeviceRole;
extern std::atomic<uint8_t> gbListenCalled;  // written under the listen lock
extern uint8_t gOwnCapability[48];
extern uint8_t gQueriedCapability[48];

// ---- sockets ----
extern std::atomic<int> gP2PSocket;
extern std::atomic<int> gLanSocket;
extern std::atomic<int> gRelayTcpSocket;  // the device's relay server connection (-1 none)
extern std::atomic<uint16_t> gLocalUdpPort;
extern uint8_t gbFixedPort;

// ---- identity ----
extern uint16_t gInstanceID;
extern char gMyUID[28];
// Security mode words of the keyed exchange: our own (sent in knocks and
// relay requests) and the peer's as the last knock or relay answer gave it.
extern uint16_t gMySecureMode;
extern uint16_t gDeviceSecureMode;
extern uint16_t gbClientRequestSecureSession;

// ---- network and NAT state ----
// Fields of the NAT engine's record (connect/zolt_nat_type.cpp).
extern std::atomic<int> &gMyNatType;
extern std::atomic<int> &nTempNatType;
extern uint16_t &gPreNatPort;
extern std::atomic<uint8_t> &gbUDPBlocked;
extern sockaddr_in (&__MyWanAddr2)[ZOLT_WAN_HISTORY];
extern uint32_t (&__MyWanAddr2Param)[ZOLT_WAN_HISTORY];
extern uint8_t gWanAddrRecord2[32];
extern sockaddr_in gLocalAddr;
extern int gLocalAddrSkt;
extern uint8_t gbNetworkReachable;
extern int gnDetectCount;

// ---- configuration (kept across initialisations) ----
extern std::atomic<uint32_t> gnLANConnectionTimeout;
extern std::atomic<uint32_t> gnP2PConnectionTimeout;
extern std::atomic<int> gnSessionAliveTimeout;
extern std::atomic<uint32_t> gnDetectNetworkTimeout;
extern std::atomic<uint8_t> gsConnectOption;
extern std::atomic<uint16_t> gDeviceSearchPort;
extern std::atomic<uint8_t> gbErrorUpload;
extern char gMacAddr[18];
extern uint8_t gbMacAddrSet;
extern char gDeviceName[129];
extern ZoltLoginPacketCallback gLoginPacketCB;
extern ZoltLoginInfoCallback gLoginInfoCB;
extern ZoltConnModeChangeCallback gConnModeChangeCB;
extern std::atomic<uint8_t> gbTcpRelayMode;

// Initialised means state 1 or 2.
inline bool zolt_IsInitialized()
{
    uint8_t s = gInitState.load();
    return s == ZOLT_STATE_INIT || s == ZOLT_STATE_INIT_INTERNAL;
}

// Auxiliary threads count themselves while they run; deinitialisation waits
// for the count to reach 0.
void zolt_ThreadCountAdd(int delta);
int zolt_ThreadCount(void);

#endif
