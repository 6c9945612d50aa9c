#ifndef ZOLT_LAN_H
#define ZOLT_LAN_H

// LAN search internals: sending searches and answers, the delayed-send
// table, the answer lists of the searches, the device's answers and the
// client's local connect. Handlers and tasks run with gSessionLock held.

#include <netinet/in.h>
#include <stdint.h>

#include "pelk_taskmng.h"
#include "zolt_session.h"
#include "zolt_session_io.h"  // _SetSendPath, _ReleaseSession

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

enum {
    ZOLT_LAN_DELAYED_SENDS = 100,
    ZOLT_LAN_SEND_TICK_MS = 10,
    ZOLT_LAN_TASK_PERIOD_MS = 100,
    ZOLT_LAN_TASK_DEFAULT_LIFETIME_MS = 60000,
    ZOLT_LAN_SEQUENTIAL_TIMEOUT_MS = 1500,
    ZOLT_LAN_REANSWER_PERIOD_MS = 100,
    ZOLT_LAN_REANSWER_LIFETIME_MS = 30000,
};

// Sends one search from the P2P socket, to `dst` or to every subnet
// broadcast address at the search port.
void _ZOLT_Send_Search(uint8_t search_flag, const char *uid, const ZoltRandomID *id, uint32_t connect_flag,
                       const sockaddr_in *dst, uint32_t bcast_index);
// Sends the current-form answer from the P2P socket.
void _ZOLT_Send_Search_R(const sockaddr_in *dst, const ZoltRandomID *id, uint32_t result);

// Queues a send after `delay` ticks of 10 ms: kind 0 a search (flag =
// connect flag), kind 1 an answer (flag = result). A full table drops it.
void AddSendLANSearch(const char *uid, const ZoltRandomID *id, uint32_t flag, const sockaddr_in *dst, int delay,
                      int kind, uint32_t bcast_index);

// Files one answering device into the running searches.
void UpdateLanSearchInfoList(const char *uid, const sockaddr_in *src, const char *name);
// 1 while a blocking or a background search collects answers.
int zolt_LanSearchCollecting(void);
// 1 while a blocking search runs (its answers go nowhere else).
int zolt_LanBlockingSearchRunning(void);

// True while the client session of this identity still looks for its device.
bool zolt_LanConnectSearching(const ZoltRandomID &id);
void AddLanSearchPrecheckRTask(int sid);
int __Search_OnConnectSessionByUID(const char *uid);
void _ZOLT_LAN_Connection_Check(int sid, int sock, const sockaddr_in *src, const ZoltRandomID *id);

// Device-side answers (from the dispatcher).
void zolt_LanDeviceHandleSearch(const uint8_t *msg, const uint8_t *payload, uint16_t len, uint16_t type,
                                const sockaddr_in *src, int sock);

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

// Dotted text of an address into 17 bytes.
void zolt_AddrText(const sockaddr_in *a, char out[17]);

#endif
