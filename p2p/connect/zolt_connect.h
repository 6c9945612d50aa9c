#ifndef ZOLT_CONNECT_H
#define ZOLT_CONNECT_H

// Client connect by UID: the library's side of the connect engine
// (connect_engine.h) and of its shared driver (connect_driver.h). A
// connect's engine lives in its session record; the driver runs it on one
// task-manager entry per connect at the deadline it names, takes what the
// message handlers hand it (driver_record_input), and keeps the calling
// thread's wait for its outcome.

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

#include "connect_driver.h"
#include "connect_engine.h"
#include "kestrix.h"
#include "pelk_platform.h"
#include "zolt_dispatch.h"
#include "zolt_locks.h"
#include "zolt_session.h"

int ZOLT_Connect_UDP(const char *uid, int sid);

// The classic generation's traits (zolt_connect_classic.cpp).
const p2pconn::Traits &zolt_ClassicTraits(void);

// The classic messages that carry a connect's inputs, as the engine takes them.
struct ZoltPunchMsg;
struct ZoltSessionInfoMsg;
p2pconn::PunchTarget zolt_ClassicPunchTargetOf(const ZoltPunchMsg &p);
p2pconn::SessionInfoIn zolt_SessionInfoOf(const ZoltSessionInfoMsg &info);
int _IsStopSearchDevice(const ZoltSessionRecord *s);

// Overall bound of one connect: the configured LAN and P2P time-outs (when
// set) plus a margin for the server steps, so a connect never waits for
// ever. A non-zero override (gConnectBoundOverrideMs) replaces it (tests).
uint32_t zolt_ConnectBoundMs(uint32_t lan_timeout_ms, uint32_t p2p_timeout_ms);

// Identity words of this host for client random IDs (MAC head, partial MAC).
void zolt_LocalIdentityWords(uint32_t *mac_head, uint32_t *partial_mac);

// The budget of one server step (ms): the steps' lifetimes and the TCP
// stages' budgets. A non-zero override (gServerStepOverrideMs) lowers it
// (tests).
uint32_t zolt_ServerStepMs(void);

// ---- the handlers' side ----

// What arrived, as the engine takes it, for the slot `s`.
p2pconn::Arrival zolt_Arrival(const ZoltMessage &m, const ZoltSessionRecord &s);

// The connect's process-wide part: the shared driver over this library's
// slots, the stop of the connects that take the process-wide one, the
// start of the latest connect and the sequence of client random IDs.
struct ZoltClassicConnect {
    ZoltClassicConnect();
    p2pconn::Driver driver;
    std::atomic<uint8_t> gbStopConnect{0};
    std::atomic<uint32_t> start_ms{0};  // monotonic ms of the latest connect start
    uint32_t snClientRandomID = 0;      // under gConnectLock
};
ZoltClassicConnect &zolt_ClassicConnect(void);

// The network detection alone on slot `sid` (its test entry), and the close
// of a slot's detection connections.
void _DetectNetworkStart(int sid);
void CloseAllDetectNetworkSocket(ZoltSessionRecord *s);

// Reports to the servers and the time report.
void SendConnectResult(int sid, int result, int mode, const sockaddr_in *peer, int tcp_flag);
void SendConnectSuccess(ZoltSessionRecord *s);
void SendConnectErrorCodeBySID(int sid, int code, const char *function, const char *detail, int detail_length);
void SendConnectErrorCodeBySession(ZoltSessionRecord *s, int code, const char *function, const char *detail,
                                   int detail_length);
void GenerateConnectTimeConsumptionReport(const char *uid, const ZoltConnectTimes *t);
int LogTimeReport(const char *label, const p2pconn::Stamp *first, const p2pconn::Stamp *second);
// Takes a stamp once (logging build only).
void zolt_StampOnce(ZoltTimeStamp *t);
void zolt_StampOnce(p2pconn::Stamp *t);

// Codec of the reports (after the 16-byte header):
//   success 0x801, 40 bytes: zolt_report_msg.h
//   result  0x804, 528 bytes: as success (mode signed), then result, peer
//           version, library version, random ID, partial MAC, 4 local
//           addresses, 8 public addresses, punch lists and parameters,
//           relay address (508), milliseconds since the connect start (524)
//   error   0x805, 152 + detail: UID 20, code (20), function name 128, detail
enum {
    MSG_CONNECT_RESULT = 0x804,
    MSG_ERROR_CODE = 0x805,
    ZOLT_RESULT_REPORT_LEN = 528,
    ZOLT_ERROR_REPORT_BASE_LEN = 152,
    ZOLT_ERROR_DETAIL_MAX = 1248,
};

#endif
