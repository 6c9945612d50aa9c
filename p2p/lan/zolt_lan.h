#ifndef ZOLT_LAN_H
#define ZOLT_LAN_H

// LAN search internals: the library's LAN engine (its record, traits and
// task), the answer lists of the searches, the device's answers and the
// client's local connect. Handlers and tasks run with gSessionLock held.

#include <netinet/in.h>
#include <stdint.h>

#include "lan_engine.h"
#include "zolt_lan_codec.h"
#include "zolt_packet_header.h"
#include "pelk_taskmng.h"
#include "zolt_session.h"
#include "zolt_session_io.h"  // _SetSendPath, _ReleaseSession

struct ZoltMessage;

// Local-network states of a session (the connect engine's words).
enum {
    ZOLT_LAN_ENDED = LAN_ENDED,
    ZOLT_LAN_IDLE = LAN_IDLE,
    ZOLT_LAN_SEARCHING = LAN_SEARCHING,
    ZOLT_LAN_OFF = LAN_OFF,
    ZOLT_LAN_KNOCKING = LAN_KNOCKING,
    ZOLT_LAN_ACCEPTED = LAN_ACCEPTED,
    ZOLT_LAN_CONNECTED = LAN_CONNECTED,
};

// The library's LAN engine. It takes gDeviceSearchLock for its search part
// and gLanSearchTaskLock for its send table; a caller that holds
// gSessionLock takes it first.
p2plan::Lan &zolt_ClassicLan(void);
// An address as the engine names it.
p2plan::Peer zolt_LanPeer(const sockaddr_in *a);

// What a device-side request arrived with (p2plan::Request::arrival).
struct ZoltLanArrival {
    const uint8_t *msg;  // header and payload; null for a keep-alive's check
    const sockaddr_in *src;
    int sock;
    const ZoltMessage *message;  // the search as received; null for a keep-alive's check
};

// The library's traits of the LAN engine.
const p2plan::Traits &zolt_ClassicLanTraits(void);
// A search message (header h, msg: header and payload) as the device takes
// it: false when it leaves it (too short, or another device's broadcast
// round). The caller fills in `from` and `arrival`.
bool zolt_LanRequestOf(p2plan::Lan &l, const ZoltPacketHeader &h, const uint8_t *msg, p2plan::Request *r);
// A decoded answer as the engine reads it.
p2plan::Answer zolt_LanAnswerOf(const ZoltLanAnswerMsg &m);
// 1 while a blocking search runs (its answers go nowhere else).
int zolt_LanBlockingSearchRunning(void);

// True while the client session of this identity still looks for its device.
bool zolt_LanConnectSearching(const ZoltRandomID &id);
void AddLanSearchPrecheckRTask(int sid);
int __Search_OnConnectSessionByUID(const char *uid);
void _ZOLT_LAN_Connection_Check(int sid, int sock, const sockaddr_in *src, const ZoltRandomID *id);

// A session id as a task's argument and back.
inline void *zolt_SidArg(int sid) { return reinterpret_cast<void *>(static_cast<intptr_t>(sid)); }
inline int zolt_ArgSid(void *arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

// The session a task's run works for, or null when the slot was freed or
// reused (the task is then ended).
ZoltSessionRecord *zolt_TaskSession(int sid, PelkTaskEntry *task);

// Ends a session's task: unlinks it from the list when it is there and
// deletes it in any case (the slot may have been reset under it).
void zolt_SessionTaskEnd(int sid, PelkTaskEntry *task);
// True while `task` is on the session's list (a reused slot has a new list).
bool zolt_SessionOwnsTask(ZoltSessionRecord *s, PelkTaskEntry *task);

// Clears the search state at deinitialisation (the task manager is gone).
void zolt_LanSearchReset(void);

#endif
