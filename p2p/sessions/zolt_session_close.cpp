// The end of a session: closing it (ZOLT_Session_Close), a close by the peer
// (0x417, 0x418, 0x511, 0x513), the end-of-session callbacks, and the
// release of the slot.

#include <string.h>
#include <unistd.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_handlers.h"
#include "zolt_locks.h"
#include "zolt_connect.h"
#include "zolt_network.h"
#include "zolt_keyed.h"
#include "zolt_servers.h"
#include "zolt_try_port.h"
#include "zolt_session_io.h"
#include "zolt_sock.h"
#include "zolt_state.h"

// All of this runs under gSessionLock, so the callbacks run with the lock held. Each receive
// callback gets null data, length 0 and the end code, whereas data delivery passes 0 as the last
// argument.
void zolt_ReportSessionEnd(int sid, int code)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    zolt_ClassicLib().gReadWakes.wake(-1);  // waiting reads answer the end at once
    // Taken first: a status callback that closes the session must not keep
    // the channels from hearing of the end.
    ZoltSessionStatusCallback status = s->status_cb;
    ZoltRecvCallback recv[ZOLT_CHANNELS];
    memcpy(recv, s->recv_cb, sizeof recv);
    if (status) status(sid, code);
    for (int c = 0; c < ZOLT_CHANNELS; ++c)
        if (recv[c]) recv[c](sid, (unsigned char)c, nullptr, 0, code);
}

void __RemoteSiteClose_Session(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    // Only a connected session moves to remote-closed, so a repeated close message reports the end
    // just once.
    if (!s || s->state != ZOLT_SESSION_CONNECTED) return;
    s->state = ZOLT_SESSION_REMOTE_CLOSED;
    // With the state changed, pending and later reads answer ZOLT_ER_SESSION_CLOSE_BY_REMOTE
    // through the status check.
    memset(s->expected_number, 0, sizeof s->expected_number);
    zolt_ReportSessionEnd(sid, ZOLT_ER_SESSION_CLOSE_BY_REMOTE);
}

namespace {

// The buffer has room for two headers and the identity. When encoding fails, nothing is sent and 0
// is answered.
int sendClose(int sid, ZoltSessionRecord &s)
{
    uint8_t msg[2 * ZOLT_HEADER_SIZE + ZOLT_IDENTITY_SIZE];
    ZoltBuiltMessage built;
    int n = zolt_EncodeControlMessage(msg, sizeof msg, ZOLT_CONTROL_CLOSE, zolt_SessionWire(s), &built);
    if (n < 0) return 0;
    // On relay paths (path kinds from the UDP relay upward) only the last header is enciphered; on
    // direct paths the payload is enciphered instead.
    if (s.secure) {
        if (s.path_kind >= ZOLT_PATH_UDP_RELAY)
            zolt_SecureEncipherHeader(sid, msg + built.last_header);
        else
            zolt_SecureEncipherPacket(sid, msg, msg + built.payload, n - built.payload);
    }
    return zolt_SendOnCurrentPath(s, msg, n);
}

}  // namespace

int _ZOLT_Send_P2PClose(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    // Nothing is sent while the session has no socket or no path; the answer is then 0.
    if (!s || s->current_socket < 0 || s->path_kind < 0) return 0;
    return sendClose(sid, *s);
}

int _ZOLT_Send_RLYClose(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return 0;
    // Sends only on a relay path. Otherwise it logs the path, or -1 when there is no socket, and
    // answers 0.
    if (s->path_kind != ZOLT_PATH_UDP_RELAY && s->path_kind != ZOLT_PATH_TCP_RELAY) {
        LogFile(0, " [_ZOLT_Send_RLYClose] worng path to close the session! (Path: %d)",
                s->current_socket < 0 ? -1 : s->path_kind);
        return 0;
    }
    return sendClose(sid, *s);
}

void _ReleaseSession(ZoltSessionRecord *s)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // Set first: a read that wakes from its wait checks this flag and returns
    // ZOLT_ER_SESSION_ID_INVALID instead of reading a slot being reset.
    s->releasing = 1;
    zolt_FreeSessionResources(s);  // read queues and keys
    // A try-port socket the session kept is shared by count; the last user
    // closes it.
    zolt_TryPortRelease(s);
    InitSessionInfo(s);
    s->state = ZOLT_SESSION_FREE;
    // Wakes every waiting read once the slot is free, so none waits out its time-out on a released
    // session.
    zolt_ClassicLib().gReadWakes.wake(-1);
}

void ZOLT_Session_Close(int sid)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    {
        ZoltLockGuard g(lib.gSessionLock);
        // An id outside the table is rejected, under the lock, before the initialisation check.
        if (sid < 0 || sid >= lib.gSessionNum) return;
    }
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return;
    }
    ZoltLockGuard g(lib.gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    LogFile(0, "[ZOLT_Session_Close] SID[%d] start, bFlag[%d]\n", sid, s->state);
    if (s->state == ZOLT_SESSION_FREE) return;
    // Close messages go only from a connected session. A timed-out or remote-closed session skips
    // them but still runs its close callbacks and is released.
    if (s->state == ZOLT_SESSION_CONNECTED) {
        if (s->current_socket >= 0 && (s->path_kind == ZOLT_PATH_LAN || s->path_kind == ZOLT_PATH_P2P)) {
            // On a direct path three close messages go out back to back. On a relay path five go
            // out with 20 ms between them, about 80 ms spent with the lock held.
            for (int i = 0; i < 3; ++i) _ZOLT_Send_P2PClose(sid);
        } else {
            for (int i = 0; i < 5; ++i) {
                if (i) usleep(20 * 1000);
                _ZOLT_Send_RLYClose(sid);
            }
        }
    }
    // The close callbacks are copied before any runs, and each gets reason 2.
    ZoltCloseCallback close_cb[ZOLT_CHANNELS];
    memcpy(close_cb, s->close_cb, sizeof close_cb);
    for (int c = 0; c < ZOLT_CHANNELS; ++c)
        if (close_cb[c]) close_cb[c](sid, (unsigned char)c, 2);
    if (lib.gbFlagUseTcpSocket && s->role == 0) zolt_ForgetDevice(s->uid);  // the next connect asks again
    SessionTaskCleanAllNodes(&s->tasks);
    s->connect_task = nullptr;  // went with the list
    // The connect driver's hold on the sid is dropped before the slot is reset and marked free.
    p2pconn::driver_release(zolt_ClassicConnect().driver, sid);
    _ReleaseSession(s);
    LogFile(0, "[ZOLT_Session_Close] SID = %d, ...return OK\n", sid);
}

void Handle_SessionClose(const ZoltMessage &m)
{
    uint32_t identity[2] = {0, 0};
    // A negative answer counts a drop. 0 means an identity was decoded and is used to find the
    // session; any other value finds it without one.
    int id = zolt_DecodeControlIdentity(m.h, m.payload, &identity[0], &identity[1]);
    if (id < 0) {
        zolt_CountDrop();
        return;
    }
    int sid = zolt_FindSessionOfMessage(m, id == 0 ? identity : nullptr);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) {
        zolt_LogDrop("  [_ZOLT_thread_UDPrecv] No Such Session, already close?\n");
        return;
    }
    // The log tag follows the message direction: C2D and S2D messages are tagged C2D, all others
    // D2C.
    if (s->state != ZOLT_SESSION_CONNECTED) {
        if (m.h.type == MSG_P2P_CLOSE_C2D || m.h.type == MSG_RLY_CLOSE_S2D)
            zolt_LogDrop("[MSG_P2P_CLOSE_C2D] Session not connected[%d]\n", sid);
        else
            zolt_LogDrop("[MSG_P2P_CLOSE_D2C] Session not connected[%d]\n", sid);
        return;
    }
    __RemoteSiteClose_Session(sid);
}
