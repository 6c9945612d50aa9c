#ifndef ZOLT_SESSION_IO_H
#define ZOLT_SESSION_IO_H

// Internal session operations shared by the connect, listen and receive
// code: status check, paths, lookups, queuing, close and keep-alive. All may
// be called with gSessionLock held (it is recursive); those that need it take
// it themselves.

#include <netinet/in.h>
#include <stdint.h>

#include "wake_board.h"
#include "zolt_dispatch.h"
#include "zolt_session.h"
#include "zolt_session_msg.h"

// 0 for a connected session, else -12, -14, -22 or -23 (logged).
int __Check_Session_Status(int sid);

// ---- paths (zolt_session_path.cpp) ----
// Records a path a connect step has proven and switches the session to it
// when it is at least as good as the current one (lower number is better).
void _SetSendPath(int path, int sid, int sock, const sockaddr_in *addr);
// A known session's message came from a new address: it becomes the P2P
// path address, and the current one while the session is on the P2P path.
void zolt_UpdateSendPathAddress(int sid, const sockaddr_in *addr);
// The connected session whose current peer address is `addr`, or -1.
int __Search_Session(const sockaddr_in *addr);
// The session with this relay session id whose relay path address is `addr`
// (kind 0 UDP relay, 1 TCP relay), or -1.
int __Search_Session_ByRelaySID(const sockaddr_in *addr, uint16_t relay_sid, int kind);
// The session a data, close or keep-alive message belongs to, or -1.
// `identity` is the decoded identity when the message carries one.
int zolt_FindSessionOfMessage(const ZoltMessage &m, const uint32_t *identity);
// The wire parameters of a session's messages.
ZoltSessionWire zolt_SessionWire(const ZoltSessionRecord &s);
// Same IPv4 address and port.
bool zolt_SameAddr(const sockaddr_in &a, const sockaddr_in &b);

// ---- reads (zolt_session_io.cpp) ----
// Queues a received packet for ZOLT_Session_Read: 0 queued, -1 channel off,
// -2 out of memory. Resets the silence count in every case.
int __Fill_ReadBuf(int sid, const uint8_t *payload, uint16_t length, uint16_t number, uint8_t channel);
// Wakes the reads whose packets the receive thread queued in its last batch.
void zolt_WakeOwedReaders(void);
// Frees one channel's read queue with its packets.
void zolt_FreeReadQueue(ZoltSessionRecord *s, int channel);

// ---- end of a session (zolt_session_close.cpp) ----
void __RemoteSiteClose_Session(int sid);
void _ReleaseSession(ZoltSessionRecord *s);
int _ZOLT_Send_P2PClose(int sid);
int _ZOLT_Send_RLYClose(int sid);
// Calls the status callback, then every channel's receive callback, with
// `code` (-22 or -23). The callbacks are taken before the first call.
void zolt_ReportSessionEnd(int sid, int code);

// ---- keep-alive (zolt_session_alive.cpp) ----
int _ZOLT_SendAlive(int sid);
// Keep-alive and time-out of every session: the task the initialisation
// starts (period 1000 ms, no lifetime).
int _ZOLT_Task_Session_Alive(PelkTaskEntry *task, uint32_t period, uint16_t flag, void *arg, int expired);

// Sends a built session message on the session's current path. Answers the
// result of zolt_SendMessage.
int zolt_SendOnCurrentPath(const ZoltSessionRecord &s, uint8_t *msg, int length);

#endif
