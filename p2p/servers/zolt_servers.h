#ifndef ZOLT_SERVERS_H
#define ZOLT_SERVERS_H

// The library's knowledge of its servers: the master table, the device
// table and the server lists that master answers fill, the protocol version
// and the host's WAN address as each server reports them, and the TCP
// connections to masters and relay servers.
//
// Locks: gMasterStatusLock (master table), gDeviceInfoLock (device table),
// gServerListLock (server lists). Each is taken for its own table only and
// may be taken inside gSessionLock, never the other way round.

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

#include "kestrix.h"
#include "servers_engine.h"
#include "zolt_server_msg.h"
#include "zolt_session.h"
#include "zolt_state.h"

enum {
    ZOLT_CHECK_SERVER_STEPS = 50,  // server hello check of a login
    ZOLT_TCP_MASTER_CONNECTING = 3,
    ZOLT_TCP_MASTER_CONNECTED = 1,
    ZOLT_TCP_MASTER_FAILED = 2,
};

// ---- master table ----
int _ZOLT_UpdateMasterIP(const char *h1, const char *h2, const char *h3, const char *h4, const char *h5,
                         int auto_append);
int _ZOLT_Resolve_Master(void);
void ZOLT_SetMasterIpAddr(void);
void getMasterList(sockaddr_in *out, int *count, unsigned int guard);
// A copy of the table; answers 7.
int zolt_MasterSnapshot(sockaddr_in out[ZOLT_MASTER_ADDRS]);
// 1..7 when the address (IPv4 address and port) is master slot k-1, else 0.
int zolt_MasterNumber(const sockaddr_in *a);
// A master or a server of any server list, by IPv4 address: the only
// senders whose answers the library takes over UDP.
bool zolt_IsKnownServer(const sockaddr_in *a);
bool zolt_MasterUsable(const sockaddr_in &a);  // neither 0.0.0.0 nor 255.255.255.255
void *_ZOLT_thread_Query_Master(void *arg);

// ---- the servers engine's record and traits (the device table and lists) ----
p2pservers::Servers &zolt_ClassicServers(void);
const p2pservers::Traits &zolt_ClassicServersTraits(void);

// ---- device table ----
void __Update_DeviceInfo(const uint8_t record[ZOLT_DEVICE_RECORD_SIZE]);
int __Search_DeviceInfo(const char *uid);
// The server-list identifiers of a device; false when it is unknown.
bool zolt_DeviceListIds(const char *uid, uint16_t ids[3]);
// Forgets a device (a new connect asks the masters again).
void zolt_ForgetDevice(const char *uid);
// Empties the table (an initialisation).
void zolt_DeviceTableReset(void);

// ---- server lists ----
void __Update_VPGServerList(const uint16_t ids[3], int count, const sockaddr_in *servers);
int __Search_VPGServerList(const uint16_t ids[3]);
// The servers of list `index` (at most max); answers how many.
int zolt_ServerListCopy(int index, sockaddr_in *out, int max);
// ... those the library sends to (neither 0.0.0.0 nor 255.255.255.255).
int zolt_ServerListUsable(int index, sockaddr_in *out, int max);
// The device's non-empty server list, or -1 (logs as its callers want).
int _SearchServerListIndex(const char *uid);
void ZOLT_Update_Server_ProtoVer(const sockaddr_in *server, uint8_t version);
int _CheckDeviceWANAddr(const sockaddr_in *server, const sockaddr_in *wan, uint32_t *count_out);
// True when `a` has the address of a server of device `uid`'s list (any
// port: a server may answer from more ports than its listed one).
bool zolt_IsServerOf(const char *uid, const sockaddr_in *a);
// The first server-list address with this IPv4 address (port prediction).
bool zolt_FindServerByIp(uint32_t ip, sockaddr_in *out);
// Empties the lists (and frees their blocks).
void zolt_ServerListsReset(void);

// ---- queries and TCP connections of the device side ----
int ZOLT_Query_VPGServerList(ZoltSessionRecord *s);
int ZOLT_TcpConnectToMaster(ZoltSessionRecord *s);
int ZOLT_TCPConnectToServer(ZoltSessionRecord *s);
int _ZOLT_Check_Server(void);
void CloseAllTcpMasterSocket(ZoltSessionRecord *s);
void _CloseConnectingSkt(ZoltSessionRecord *s);
// Closes the device's TCP connection to its relay server.
void zolt_CloseRelayTcp(void);

// ---- senders shared by the device login and the connect tasks ----
int _ZOLT_SendQuryDevice2_Internal(int sock, const sockaddr_in *to, const char *uid, uint32_t value, int stream);
int _ZOLT_SendHello1(int sock, const sockaddr_in *to, int diagnostic);
void _ZOLT_SendQuryDevice_Test(const char *uid, int list_index);

#endif
