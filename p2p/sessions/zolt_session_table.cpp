/*
 * Keeps the fixed array of session records, with every lookup and change made under gSessionLock.
 * __Get_Free_Session claims the first FREE slot and resets it to RESERVED through InitSessionInfo.
 * A slot that is connected or has ended stays unclaimed until __GetNotYetReturnConnectedSession
 * hands it to a listener by setting returned_to_listener. __IsExceedSession counts such a slot as
 * still available. zolt_FreeSessionResources releases a slot's read queues and wipes its keys.
 */
#include <stdlib.h>
#include <string.h>

#include "zolt_log_file.h"
#include "zolt_keyed.h"
#include "zolt_locks.h"
#include "zolt_session.h"
#include "zolt_session_io.h"
#include "zolt_state.h"

void InitSessionInfo(ZoltSessionRecord *s)
{
    // Zeroing first makes every field not set below start at 0, including returned_to_listener and
    // the key pointers.
    memset(s, 0, sizeof *s);
    s->state = ZOLT_SESSION_RESERVED;
    // Only channel 0 starts open.
    s->channel_on[0] = 1;
    // Socket fields start at -1 rather than 0, because 0 is a valid descriptor and would look like
    // an open socket.
    for (int i = 0; i < ZOLT_TCP_MASTER_SOCKETS; ++i) s->tcp_master_socket[i] = -1;
    for (int i = 0; i < ZOLT_PATH_COUNT; ++i) s->path_socket[i] = -1;
    s->current_socket = -1;
    s->path_kind = ZOLT_PATH_NONE;
    s->connect.tcp_socket = -1;
    s->connect.vpg_index = -1;
    s->connect.found_server_index = -1;
    for (int i = 0; i < ZOLT_DETECT_SOCKETS; ++i) s->connect.detect_sockets[i] = -1;
}

ZoltSessionRecord *zolt_SessionAt(int sid)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // Takes no lock itself; callers hold gSessionLock while they use the returned pointer. Null
    // comes back for a negative or too-large sid, or when no table exists.
    if (!lib.gSessionInfo || sid < 0 || sid >= lib.gSessionNum) return nullptr;
    return &lib.gSessionInfo[sid];
}

int __Get_Free_Session(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    if (!lib.gSessionInfo || lib.gSessionNum <= 0) return -1;
    for (int i = 0; i < lib.gSessionNum; ++i) {
        ZoltSessionRecord &s = lib.gSessionInfo[i];
        switch (s.state) {
        // A FREE slot is reset before it is returned, so the caller gets a RESERVED record with no
        // leftover sockets or keys.
        case ZOLT_SESSION_FREE: InitSessionInfo(&s); return i;
        case ZOLT_SESSION_RESERVED: LogFile(0, "[__Get_Free_Session] SID[%d] occupied\n", i); break;
        case ZOLT_SESSION_CONNECTED: LogFile(0, "[__Get_Free_Session] SID[%d] connected\n", i); break;
        case ZOLT_SESSION_REMOTE_CLOSED:
            LogFile(0, "[__Get_Free_Session] SID[%d] Connected[%d] remote close  \n", i, s.returned_to_listener);
            break;
        case ZOLT_SESSION_TIMED_OUT:
            LogFile(0, "[__Get_Free_Session] SID[%d] Connected[%d] alive timeout\n", i, s.returned_to_listener);
            break;
        default: break;
        }
    }
    return -1;
}

static bool handedOrBusy(const ZoltSessionRecord &s)
{
    if (s.state == ZOLT_SESSION_FREE) return false;
    // Connected or ended slots not yet handed to a listener count as not busy, because a listen
    // may still take them. This relies on the states from CONNECTED to TIMED_OUT being numbered in
    // one range.
    if (s.state >= ZOLT_SESSION_CONNECTED && s.state <= ZOLT_SESSION_TIMED_OUT && !s.returned_to_listener) return false;
    return true;
}

int __IsExceedSession(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    // No table, or a count of 0 (the loop never runs), reports the limit as reached.
    if (!lib.gSessionInfo) return 1;
    for (int i = 0; i < lib.gSessionNum; ++i)
        if (!handedOrBusy(lib.gSessionInfo[i])) return 0;
    return 1;
}

int __GetNotYetReturnConnectedSession(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    if (!lib.gSessionInfo) return -1;
    for (int i = 0; i < lib.gSessionNum; ++i) {
        ZoltSessionRecord &s = lib.gSessionInfo[i];
        if (s.state >= ZOLT_SESSION_CONNECTED && s.state <= ZOLT_SESSION_TIMED_OUT && !s.returned_to_listener) {
            // The flag makes each slot in this range come back once only. A slot that closed
            // remotely before any listen took it is still handed out once.
            s.returned_to_listener = 1;
            return i;
        }
    }
    return -1;
}

// Takes no lock. Nulling the pointers at the end lets a second call skip the wipe, and
// free(nullptr) does nothing.
void zolt_FreeSessionResources(ZoltSessionRecord *s)
{
    for (int c = 0; c < ZOLT_CHANNELS; ++c) zolt_FreeReadQueue(s, c);
    // Key material does not outlive its session in freed memory.
    if (s->session_key) explicit_bzero(s->session_key, sizeof(ZoltSessionKey));
    // The wipe length assumes user_key was allocated with ZOLT_KEY_LEN + 1 bytes.
    if (s->user_key) explicit_bzero(s->user_key, ZOLT_KEY_LEN + 1);
    free(s->session_key);
    free(s->user_key);
    s->session_key = s->user_key = nullptr;
}
