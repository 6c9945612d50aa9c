#ifndef ZOLT_SESSIONS_H
#define ZOLT_SESSIONS_H

// Session-table operations shared by the library's parts. Unless said
// otherwise they take gSessionLock themselves (it is recursive, so callers
// that hold it may call them too).

#include <stdint.h>

#include "wake_board.h"
#include "zolt_random_id.h"
#include "zolt_session_record.h"

struct TConnection;

// 0 connected, -22 closed by the peer, -23 timed out, -14 any other state or
// an id outside the table, -12 when the library is not running.
int ZOLT_Check_Session_Status(int sid);

// Zeroes a record for a new session: channel 0 on with its reliable queue,
// no send path, no chosen server, state 1 (reserved).
void InitSessionInfo(ZoltSessionRecord *s);
// The first free record, made ready with InitSessionInfo; -1 when none.
int __Get_Free_Session(void);
// Who asks for a pre-session: a client that one of the device's servers
// announced (a punch-to, a relay knock), or a connect request from the
// local network.
enum ZoltPreSessionTaker { ZOLT_PRE_ANNOUNCED, ZOLT_PRE_LOCAL };
// The first free pre-session (zeroed, marker and state 1). When none is
// free, one is given back and taken (its tasks ended, its client's try-port
// node and arrangement forgotten): for an announced client the one taken
// longest ago, for a local request the one a local request took longest
// ago. -1 when a local request finds neither, or before the table exists.
int __Get_Free_PreSession(ZoltPreSessionTaker taker);
// Releases a record (state 0 and zeroed, channel 0 on, no send path).
void _ReleaseSession(ZoltSessionRecord *s);
// Moves pre-session p into the free record sid (its type-10 tasks removed,
// the pre-session zeroed).
void zolt_MovePreSession(int pre, int sid);
// Gives a pre-session record back: its tasks end and it is zeroed.
void _ReleasePreSession(ZoltSessionHead *p);
// The head (session or pre-session, *pre tells which) whose task list holds
// `task`; null when none does (its record was released).
ZoltSessionHead *zolt_HeadOfTask(PelkTaskEntry *task, bool *pre);

// kind 0: sessions in state 1, kind 1: state 2, other: any state but 0.
int __Search_SessionByClientRandomID(const ZoltRandomID *id, int kind);
int __Search_PreSessionByClientRandomID(const ZoltRandomID *id);
// The first session in state 2 (ByUID) or state 1 (OnConnect) of that UID.
int __Search_SessionByUID(const char *uid);
int __Search_OnConnectSessionByUID(const char *uid);
// The first connected session whose send-path address is host:port.
int __Search_Session(const char *host, uint16_t port_n);
// A session (any state but 0) of this relay session id and relay address.
int zolt_SearchRelaySession(uint16_t relay_sid, const char *host, uint16_t port_n, bool connected_only);
int __IsExceedSession(void);
int __GetNotYetReturnConnectedSession(void);
int FindSID_BySessionInfo(const ZoltSessionRecord *s);

// The peer closed a connected session: state 3, callbacks with -22.
void __RemoteSiteClose_Session(int sid);

// Appends a received packet to a channel's read buffer and counts it; the
// alive counter is cleared in every case. 0 stored; non-zero when the
// channel is off or beyond 31, or memory ran out.
int __Fill_ReadBuf(int sid, const uint8_t *data, uint16_t length, uint16_t seq, uint8_t channel);
void zolt_FreeReadList(ZoltReadList *l);

// Send paths.
void _SetSendPath(int kind, int sid, TConnection *conn, const char *host, uint16_t port_n);
int _GetSendPath(int sid, TConnection **conn, ZoltNetAddr *addr);
void _ZOLT_LAN_Connection_Check(int sid, TConnection *conn, const char *host, uint16_t port_n);
// The WAN address the peer reported (kept once; zolt_send_path.cpp).
void _ZOLT_Update_RemoteWANIP(int sid, const ZoltNetAddr *addr);

// Waiting reads sleep on zolt2_Lib().gReadWakes, by session (a wake of -1:
// every reader).
// Wakes a waiting ZOLT_Listen: a session connected, its exit was asked or
// the library stops.
void zolt_WakeListen(void);

// Session writes of `count` payloads (at most ZOLT_WRITE_MANY_MAX) on one
// channel, sent with as few system calls as the path allows. Answers how many
// went (the first ones; 0 when none), or the error ZOLT_Session_Write would.
enum { ZOLT_WRITE_MANY_MAX = 64 };
int zolt_SessionWriteMany(int sid, const uint8_t *const *data, const uint32_t *lengths, int count,
                          unsigned char channel);
// Waits until a session write would find room in the socket of the
// session's send path, at most timeout_us, without the session lock. 1 when
// it would or the socket cannot be waited on (the next write tells), 0 at the
// time-out, or the session error a write would answer.
int zolt_SessionWaitWritable(int sid, int timeout_us);

// Channel helpers (under gSessionLock).
int zolt_ChannelOn(ZoltSessionRecord *s, uint8_t channel);
void zolt_ChannelOff(ZoltSessionRecord *s, uint8_t channel);
// Calls each channel's receive callback with (sid, ch, null, 0, code) and
// the status callback with (sid, code).
void zolt_NotifySessionEnd(int sid, int code);

#endif
