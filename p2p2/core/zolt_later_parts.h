#ifndef ZOLT_LATER_PARTS_H
#define ZOLT_LATER_PARTS_H

// What the packet handler and the lifecycle call of the connect, hole-
// punching, server-list, LAN-search and device-login code. Those parts are
// not in this library yet: zolt_later_parts.cpp holds the bodies that keep
// a running library consistent without them (no connect is ever in
// progress, no server list is known, no device is logged in). Their real
// code replaces that file; the callers need not change.

#include <stdint.h>

#include "zolt_address.h"
#include "zolt_random_id.h"

struct TConnection;
struct ZoltSessionRecord;
struct ZoltSessionServer;
namespace p2pconn {
struct Engine;
}

// NAT classification from a server's answer (mapped: the address block the
// server saw, or null) and the own WAN address list (zolt_nat_type.cpp).
void _Check_Nat_Type(const uint8_t *mapped, int open_flag);
void _Check_WAN_Addr(const uint8_t *mapped);
void zolt_ResetNatKnowledge(void);
// Forgets the own WAN addresses the servers reported (a new local port).
void zolt_ClearOwnWanAddrs(void);

// Server lists: merge a device record (84 bytes) and its servers (16 bytes
// each) into the tables; the list index of a device's UID (-1 none); the
// session's UDP server entries rebuilt from its list.
void __Update_DeviceInfo(const uint8_t *record);
void __Update_VPGServerList(const uint8_t *record, const uint8_t *servers, int count);
int zolt_ServerListIndexOfUid(const char *uid);
void _UpdateUdpServerList(int sid);
void zolt_ClearOwnServerLists(void);

// Connect bookkeeping (zolt_connect_servers.cpp).
void SendConnectResult(int sid, int result, uint8_t mode, const char *relay_host, uint16_t relay_port, int tcp);
void _UpdateUdpServerRelayRequestRStatus(int sid, const char *host, uint16_t port_n, int result);
void _UpdateTcpServerRelayRequestRStatus(int sid, const char *host, uint16_t port_n, int result);
void _UpdateUdpServerRelaySuccessStatus(int sid, const char *host, uint16_t port_n);
void _UpdateTcpServerRelaySuccessStatus(int sid, const char *host, uint16_t port_n);
void _UpdateServerProtocolVersion(int sid, int kind, const char *host, uint16_t port_n, uint8_t version);
void _UpdateDeviceStatus(int sid, const char *host, uint16_t port_n, uint16_t type);
// Server entries come as arrays of ZOLT_SESSION_SERVERS. The connect opened
// TCP connection `fd` to one of the device's servers: the entry at the
// engine's index for it takes the TCP address, so the server's word over
// that connection is filed there.
void zolt_NoteServerTcp(ZoltSessionServer *entries, const p2pconn::Engine &e, int fd, const sockaddr_in &to);
// A server's word on the device (-19 not logged in, -64 asleep, -1 other)
// onto the entry whose UDP or TCP address is host:port; false when none is.
bool zolt_FileDeviceStatus(ZoltSessionServer *entries, const char *host, uint16_t port_n, uint16_t type);
// The device is asleep by the words on the entries with a port:
// `since_first_ms` is the time since the connect's first word. One word
// waits more than `ms` for the others; all of them saying so need not wait.
bool zolt_ServersSayAsleep(const ZoltSessionServer *entries, uint64_t since_first_ms, uint32_t ms);
// The same over the server entries of record `sid` (session lock held).
bool isDeviceSleep(int sid, uint32_t ms);
// The WAN address the peer reported (kept once; zolt_send_path.cpp).
void _ZOLT_Update_RemoteWANIP(int sid, const ZoltNetAddr *addr);
// Gives a record (pre_session: a pre-session index) the device-side recycling task.
int creatingDeviceSessionRecycling(int index, int pre_session);
// The long forms of the punch-to message (mode 2 or 3; zolt_punch_to.cpp).
void ZOLT_Handler_MSG_P2P_PUNCH_TO2(int mode, const uint8_t *msg, const char *host, uint16_t port_n);
// A device's login to `host` at the port its NAT is probed on.
void zolt_LoginAtPredictedPort(const char *host);
// The session reached the peer through try-port socket `conn`.
void zolt_TryPortConnected(int sid, TConnection *conn);
void zolt_ReleaseTryPort(ZoltSessionRecord *s);
// A knock answer for the client `id` went out through `conn`: when that is
// a try-port socket, the client's session holds it once made.
void zolt_TryPortAnswered(TConnection *conn, const ZoltRandomID *id);
void zolt_ResetTryPort(void);

// LAN search.
int IsPrivateIP(const char *host);
void AddSendLANSearch(const uint8_t *msg, int length, const char *host, uint16_t port_n, int rounds);
void AddLanSearchPrecheckRTask(int pre_session);
bool zolt_DeviceSearchRunning(void);
bool zolt_OnlySearchRunning(void);
void UpdateLanSearchInfoList(const char *uid, const char *host, uint16_t port_n, const char *name);
void _UpdateLanDeviceList(const char *uid, const char *host, uint16_t port_n);

// Device side.
// Makes the device-login task again with the period in ms; false when it
// cannot be made.
bool zolt_RestartDeviceLoginTask(uint32_t period_ms);
int _ZOLT_SendDeviceLogin1(const char *host, uint16_t port_n, int tcp);
void _ZOLT_GetLocalIPAddr(void);

// Lifecycle of those parts.
void zolt_LaterPartsInit(int internal, const char *const masters[4]);
void zolt_LaterPartsStop(void);

#endif
