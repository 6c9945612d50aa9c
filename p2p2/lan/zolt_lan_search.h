#ifndef ZOLT_LAN_SEARCH_H
#define ZOLT_LAN_SEARCH_H

// Local-network search over the shared LAN engine: the library's engine
// record with its traits, the blocking searches, the device's search
// socket, and the task that runs the engine's timers.

#include <stdint.h>

#include "lan_engine.h"
#include "zolt_message_codec.h"

struct TConnection;

// The library's LAN engine (zolt2_Lib().lan) takes gDeviceSearchTaskLock for
// its search part and gSendLANSearchTaskLock for its send table; a caller that
// holds gSessionLock takes it first. Its device-side calls run under
// gSessionLock.
// The engine's timers changed: its task-manager entry runs at their next
// deadline, or goes. False when the entry cannot be made.
bool zolt_LanArm(uint32_t now);

// The library's traits of the LAN engine.
const p2plan::Traits &zolt2_LanTraits(void);
// A search message (header h, msg: header and payload) as the device takes
// it: false when it leaves it (undecodable, or another device's broadcast
// round). The caller fills in `from` and `arrival`.
bool zolt2_LanRequestOf(p2plan::Lan &l, const ZoltPacketHeader &h, const uint8_t *msg, p2plan::Request *r);
// A decoded answer of `len` payload bytes as the engine reads it.
p2plan::Answer zolt2_LanAnswerOf(const zolt2::LanSearchR &m, size_t len);

// What a device-side request arrived with (p2plan::Request::arrival).
struct Zolt2LanArrival {
    const ZoltPacketHeader *h;  // null for a data or keep-alive message's check
    TConnection *conn;
};
// Engine handles of device-side records: session ids, and pre-sessions
// from ZOLT_LAN_PRE_HANDLE on.
enum { ZOLT_LAN_PRE_HANDLE = 1 << 20 };

// Opens the device's socket on the search port; 0 or -6.
int ZOLT_OpenUDP_LANSocket(void);

// Ends every search, empties the send table and closes the search socket
// (the library stops).
void zolt_LanSearchStop(void);
// Ends the rounds of a running blocking search (the library stops).
void zolt_LanSearchWake(void);
// Rounds that blocking searches waited out whole.
uint64_t zolt_LanSearchRounds(void);

// Whether host (text) is a private IPv4 address (zolt_private_ip.cpp).
int IsPrivateIP(const char *host);
// Queues a ready-made connect search for after `rounds` ticks of the
// engine's send table; a pre-session's repeated answer.
void AddSendLANSearch(const uint8_t *msg, int length, const char *host, uint16_t port_n, int rounds);
void AddLanSearchPrecheckRTask(int pre_session);
// Forgets the task of the engine's timers (the library stops).
void zolt_LanTaskEnd(void);

#endif
