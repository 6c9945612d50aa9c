// Keep-alive of connected sessions: the once-a-second task that sends alive
// messages and times a silent peer out, and the receive side of the alive
// messages (0x427, 0x428, 0x521, 0x523).

#include "byte_io.h"
#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_keyed.h"
#include "zolt_session_io.h"
#include "zolt_state.h"

// Answers 0 when the session has no current path or the message cannot be encoded. The buffer
// holds two headers plus the identity block. After the keyed exchange, only the last header is
// enciphered.
int _ZOLT_SendAlive(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->current_socket < 0 || s->path_kind == ZOLT_PATH_NONE) return 0;
    uint8_t msg[2 * ZOLT_HEADER_SIZE + ZOLT_IDENTITY_SIZE];
    ZoltBuiltMessage built;
    int n = zolt_EncodeControlMessage(msg, sizeof msg, ZOLT_CONTROL_ALIVE, zolt_SessionWire(*s), &built);
    if (n < 0) return 0;
    LogFile(0, "_ZOLT_SendAlive with type[%u] RandomID[%u] CorD[%u] Path[%d]\n", (unsigned)cms::load_le16(msg + 8),
            s->random_id.value, s->role, s->path_kind);
    if (s->secure) zolt_SecureEncipherHeader(sid, msg + built.last_header);
    return zolt_SendOnCurrentPath(*s, msg, n);
}

// Runs under gSessionLock for every connected slot. A session whose silence count has passed
// gnSessionAliveTimeout is marked timed out and reported ended.
int _ZOLT_Task_Session_Alive(PelkTaskEntry *, uint32_t, uint16_t, void *, int)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    for (int sid = 0; sid < lib.gSessionNum; ++sid) {
        ZoltSessionRecord *s = zolt_SessionAt(sid);  // a callback may have closed slots
        if (!s || s->state != ZOLT_SESSION_CONNECTED) continue;
        // The count is compared before this tick's increment. With timeout 10, the close comes on
        // the tick that finds silence at 11.
        if ((int)s->silence > lib.gnSessionAliveTimeout.load()) {
            LogFile(0, "  [_ZOLT_thread_Session_Alive] Timeout close session, SID=%d\n", sid);
            s->state = ZOLT_SESSION_TIMED_OUT;
            zolt_ReportSessionEnd(sid, ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT);
            continue;
        }
        // In debug mode silence never grows, so sessions there never time out.
        if (!lib.gbFlagOnDebug) s->silence++;  // 8 bits: wraps after 255
        // While the peer is heard, alive messages go out every other tick: toggle 0 becomes 1, and
        // the next tick sends and resets it. Once silence reaches 5, one is sent every tick.
        if (s->silence >= 5 || s->alive_toggle >= 1) {
            s->alive_toggle = 0;
            if (s->role == 1)
                LogFile(0, "  [_ZOLT_thread_Session_Alive] Device SID=%d, AliveTimeoutCnt=%d\n", sid, s->silence);
            else
                LogFile(0, "  [_ZOLT_thread_Session_Alive] Client SID=%d, AliveTimeoutCnt=%d\n", sid, s->silence);
            _ZOLT_SendAlive(sid);
        } else {
            s->alive_toggle++;
        }
    }
    return 0;
}

void Handle_SessionAlive(const ZoltMessage &m)
{
    uint32_t identity[2] = {0, 0};
    // A result of 0 means the message carried a client random ID and partial MAC. These identity
    // words are then used to find the session.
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
    // A client's keep-alive naming a device session that accepted a local
    // connect confirms it like the confirmation message would.
    if (id == 0 && m.h.type == MSG_P2P_ALIVE_C2D && s->role == 1 && s->state == ZOLT_SESSION_RESERVED) {
        ZoltRandomID rid{identity[0], identity[1], 0};
        _ZOLT_LAN_Connection_Check(sid, m.sock, m.src, &rid);
    }
    // Any alive message of a found session resets its silence, whatever its type or transport.
    s->silence = 0;
    const bool direct = m.h.type == MSG_P2P_ALIVE_C2D || m.h.type == MSG_P2P_ALIVE_D2C;
    // Only direct alive types over datagrams move a connected session's send path to the new
    // source; relay and stream arrivals leave it.
    if (direct && !m.stream && s->state == ZOLT_SESSION_CONNECTED && !zolt_SameAddr(s->addr, *m.src))
        zolt_UpdateSendPathAddress(sid, m.src);
}
