#ifndef ZOLT_MASTERS_H
#define ZOLT_MASTERS_H

// Master servers: their names and addresses (settings), the master table
// that resolution fills, TCP connections to the masters, the server check
// and server-list query of a device login, and network detection.
//
// Settings (environment, read at each resolution or detection):
//   ZENTOA_P2P2_MASTER_NAMES     "cn-name[:port],global-name[:port]"
//   ZENTOA_P2P2_MASTER_FALLBACK  "ip[:port],..." (up to 7) used when a name
//                                does not resolve
//   ZENTOA_P2P2_DETECT_SERVERS   "ip[:port],..." (up to 4), TCP port 80
// The defaults are documentation addresses and names that never resolve.

#include <stdint.h>

#include <atomic>

struct ZoltSessionRecord;

enum {
    ZOLT_MASTERS = 12,
    ZOLT_MASTER_FALLBACKS = 7,
    ZOLT_MASTER_TCP_TRIES = 7,
    ZOLT_MASTER_UDP_PORT = 10240,
    ZOLT_DETECT_SERVERS = 4,
    ZOLT_DETECT_PORT = 80,
};

struct ZoltMasterEntry {
    uint8_t group;
    uint8_t v6;           // the text is an IPv6 form
    uint16_t port_n;      // the port last used (a TCP try writes its port)
    uint16_t udp_port_n;  // the UDP port, which the TCP tries leave alone
    char host[60];
};

// Resolution status: 0 not resolved, 1 resolved, 2 failed.
int zolt_MasterResolveStatus(void);
void zolt_set_master_resolved_status(int status);
// Resolves one group (0 CN, 1 GLOBAL): 0 when the table holds entries after.
int zolt_resolve_master(int group);
// Starts the groups' threads that are not running and waits until the
// status is not 0: 0 with entries, -2 without.
int zolt_resolve_master_all(void);
// Starts resolving on a thread of its own unless resolved; returns at once.
void zolt_StartMasterResolution(void);
// Copies the table; answers the number of entries.
int zolt_MasterEntries(ZoltMasterEntry *out, int max);
// True when a master entry is this host and port (its UDP or TCP port).
bool zolt_IsMasterAddress(const char *host, uint16_t port_n);
// Address text (IPv4, IPv6, IPv4-mapped) as 16 bytes, IPv4 mapped.
bool zolt_HostBytes(const char *host, uint8_t out[16]);
bool zolt_SameHost(const char *a, const char *b);
// Masters given by ZOLT_Initialize_Internal: taken as resolved.
void zolt_SetInternalMasters(const char *const names[4]);
// One more master entry; the table counts as resolved.
void zolt_AddMasterEntry(const char *host, uint16_t port_n);
// Waits for resolution threads still running and forgets the table.
void zolt_MastersStop(void);

// TCP to the masters (record: whose connections). 1 connected, -1 none.
int ZOLT_TcpConnectToMaster(ZoltSessionRecord *rec);
// Starts the tries and a watch task; 0 or -61. The record's TCP-master state
// (login_words[3]) becomes 2 connected or 3 failed.
int ZOLT_TcpConnectToMasterNB(ZoltSessionRecord *rec);
void CloseAllTcpMasterConnections(ZoltSessionRecord *rec);

// Device login steps: a hello answer from a server of the lists (0 or -1);
// the device's server list (its index, -40, -60).
int _ZOLT_Check_Server(void);
int ZOLT_Query_VPGServerList(void);

// Network detection: 0 when a detection server took a TCP connection.
int DetectNetworkReachable(void);
// The detection servers as text (IPv6 forms, NAT64 when the masters are)
// and ports; answers the count.
int zolt_DetectTargets(char hosts[][64], uint16_t *ports_n, int max);

// Connect-time detection on the record (task type 7): its detect_state
// becomes 4 when a detection server was reached, 3 when none was in time.
int _DetectNetworkStart(ZoltSessionRecord *rec);
// Runs that detection on a free record: 0 reachable, -41 not, -12, -18, -1.
int nuvexTestDetectNetwork(void);

// Wakes the blocking login steps (an answer or a connect came).
void zolt_LoginEvent(void);
// Waits for the event or ms at most.
void zolt_WaitLoginEvent(uint32_t ms);
// The events so far, and a wait for one after them (ms at most).
uint64_t zolt_LoginEventSeen(void);
void zolt_WaitLoginEventSince(uint64_t seen, uint32_t ms);

int ReopenP2PSocket(uint16_t port);

#endif
