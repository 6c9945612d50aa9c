#ifndef ZOLT_CONNECT_H
#define ZOLT_CONNECT_H

// Client connect by UID: the procedure, its state checks, the server-side
// steps it starts, and the reports it sends.

#include <netinet/in.h>
#include <stdint.h>

#include "kestrix.h"
#include "zolt_session.h"

// eUDPPreConnectState
enum {
    UDP_PRECONNECT_IDLE = 0,
    UDP_QUERY_DEVICE_START = 1,
    UDP_QUERY_DEVICE_ANSWERED = 2,
    UDP_HELLO_START = 3,
    UDP_HELLO_ANSWERED = 4,
    UDP_PRECHECK_START = 5,
    UDP_PRECHECK_ANSWERED = 6,
    UDP_QUERY_DEVICE_TIMEOUT = -1,
    UDP_HELLO_TIMEOUT = -2,
    UDP_PRECHECK_TIMEOUT = -3,
};

// eTCPConnectState (the values the connect reads)
enum {
    TCP_CONNECT_MASTER = 1,
    TCP_NO_MASTER = 3,
    TCP_QUERY_TIMEOUT = 6,
    TCP_NO_SERVER = 8,
    TCP_PRECHECK = 9,
    TCP_PRECHECK_R_RECIEVED = 10,
    TCP_PRECHECK_TIMEOUT = 11,
    TCP_RELAY_REQUEST = 12,
    TCP_RELAY_IN_PROGRESS = 13,
    TCP_RELAY_REQUEST_TIMEOUT = 14,
    TCP_SESSION_INFO_TIMEOUT = 17,
    TCP_RELAY_CONN_SUCCESS = 18,
};

// UDPP2PConnectState and the UDP relay state
enum { P2P_NOT_STARTED = 0, P2P_PUNCHING = 1, P2P_SKIPPED = 2, P2P_CONNECTED = 3, P2P_TIMEOUT = -1 };
enum { RLY_NOT_STARTED = 0, RLY_REQUESTING = 1, RLY_CONNECTED = 5, RLY_TIMEOUT = -1 };

enum { ZOLT_STRATEGY_NONE = 0, ZOLT_STRATEGY_PARALLEL = 1, ZOLT_STRATEGY_SEQUENTIAL = 2 };

enum { ZOLT_SERVER_NOT_LOGGED_IN_MARK = 237 };

int ZOLT_Connect_UDP(const char *uid, int sid);
int _IsStopSearchDevice(const ZoltSessionRecord *s);
int CheckConnectErrors(int sid);

// Overall bound of one connect's poll: the configured LAN and P2P time-outs
// (when set) plus a margin for the server steps, so a connect never waits for
// ever. A non-zero override replaces it (tests).
uint32_t zolt_ConnectBoundMs(uint32_t lan_timeout_ms, uint32_t p2p_timeout_ms);
extern uint32_t gConnectBoundOverrideMs;
int CheckPreConnectState(int sid, int no_tcp_flag);
int CheckUDPParellelConnectState(int sid);
int CheckUDPSequentialConnectState(int sid);

// Identity words of this host for client random IDs (MAC head, partial MAC).
void zolt_LocalIdentityWords(uint32_t *mac_head, uint32_t *partial_mac);

// Server-side connect steps (zolt_connect_tasks.cpp, zolt_hole_punch.cpp,
// zolt_relay.cpp). Each answers 0, or -1 when its task cannot be made (the
// step then stays in its running state). Called with or without
// gSessionLock.
int AddUDPQueryDeviceInfoTask(int sid);
int AddUDPHelloTask(int sid);
int AddUDPPrecheckTask(int sid);
int _TcpConnectStart(int sid);
int _TcpRelayRequestStart(int sid);
int AddUDPP2PConnectTask(int sid, uint32_t default_lifetime_ms);
int AddUDPRelayConnectTask(int sid);
// Knocking at a device that answered the search in the short form; `seen`
// is this host's address as the device saw it.
void zolt_StartLanKnock(int sid, const sockaddr_in *device, const sockaddr_in *seen);

// The budget of one server step (ms): the tasks' lifetimes and the TCP
// stages' budgets. A non-zero override lowers it (tests).
uint32_t zolt_ServerStepMs(void);
extern uint32_t gServerStepOverrideMs;

// Reports to the servers and the time report.
void SendConnectResult(int sid, int result, int mode, const sockaddr_in *peer, int tcp_flag);
void SendConnectSuccess(ZoltSessionRecord *s);
void SendConnectErrorCodeBySID(int sid, int code, const char *function, const char *detail, int detail_length);
void SendConnectErrorCodeBySession(ZoltSessionRecord *s, int code, const char *function, const char *detail,
                                   int detail_length);
void GenerateConnectTimeConsumptionReport(const char *uid, const ZoltConnectTimes *t);
int LogTimeReport(const char *label, const ZoltTimeStamp *first, const ZoltTimeStamp *second);
// Takes a stamp once (logging build only).
void zolt_StampOnce(ZoltTimeStamp *t);

// Codec of the reports (after the 16-byte header):
//   success 0x801, 40 bytes: UID 20, peer address 16, peer NAT, own NAT, mode, 0
//   result  0x804, 528 bytes: as success (mode signed), then result, peer
//           version, library version, random ID, partial MAC, 4 local
//           addresses, 8 public addresses, punch lists and parameters,
//           relay address (508), milliseconds since the connect start (524)
//   error   0x805, 152 + detail: UID 20, code (20), function name 128, detail
enum {
    MSG_CONNECT_SUCCESS = 0x801,
    MSG_CONNECT_RESULT = 0x804,
    MSG_ERROR_CODE = 0x805,
    ZOLT_SUCCESS_REPORT_LEN = 40,
    ZOLT_RESULT_REPORT_LEN = 528,
    ZOLT_ERROR_REPORT_BASE_LEN = 152,
    ZOLT_ERROR_DETAIL_MAX = 1248,
};

#endif
