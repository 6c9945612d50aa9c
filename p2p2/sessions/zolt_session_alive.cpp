// Keeping sessions open: the once-a-second alive task and the receive-idle
// callback of the connection manager.

#include "pelk_taskmng.h"
#include "tconn_manager.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

namespace {

void sendAlive(ZoltSessionRecord &s)
{
    if (s.send_path == ZOLT_PATH_NONE || !s.send_conn) return;
    // Relay paths use the server-bound message types and carry relay_sid. Direct paths use the
    // peer-bound types with 0. Two-word IDs add both words; short IDs add none. A failed send is
    // ignored.
    const bool relay = s.send_path >= ZOLT_PATH_UDP_RELAY;
    const bool device = s.h.role == 1;
    uint16_t type =
        relay ? (device ? MSG_RLY_ALIVE_D2S : MSG_RLY_ALIVE_C2S) : (device ? MSG_P2P_ALIVE_D2C : MSG_P2P_ALIVE_C2D);
    uint8_t route =
        relay ? (device ? ZOLT_ROUTE_DEVICE : ZOLT_ROUTE_CLIENT) : (device ? ZOLT_ROUTE_D2C : ZOLT_ROUTE_C2D);
    const uint32_t id[2] = {s.h.random_id.value, s.h.random_id.value2};
    const bool two_words = s.h.random_id.kind == ZOLT_ID_TWO_WORDS;
    uint8_t msg[64];
    int len =
        zolt2::EncodeSessionControl(msg, sizeof msg, type, route, relay ? s.relay_sid : 0, two_words ? id : nullptr);
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    if (len > 0 && zolt2_AddrText(s.send_addr, host, sizeof host, &port))
        zolt_SendMessage(s.send_conn, msg, len, host, port);
}

}  // namespace

// Runs on the task manager's thread with gSessionLock held.
int _ZOLT_thread_Session_Alive(PelkTaskEntry *, uint32_t, uint16_t, void *, int)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!zolt_Running()) return 0;
    ZoltSessionGuard g;
    const uint32_t limit = lib.gnSessionAliveTimeout.load();
    for (int sid = 0; sid < lib.gSessionCount; ++sid) {
        ZoltSessionRecord &s = lib.gSessionInfo[sid];
        if (s.h.state != ZOLT_STATE_CONNECTED) continue;
        // Once the counter passes the limit the session becomes timed out, its end is reported,
        // and it gets no more alive messages.
        if (s.alive > limit) {
            s.h.state = ZOLT_STATE_TIMED_OUT;
            zolt_NotifySessionEnd(sid, ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT);
            continue;
        }
        // In debug mode the counter is frozen, so sessions never reach the time-out here.
        if (!lib.gbFlagOnDebug) ++s.alive;
        // Every second tick while the peer was heard lately, then every tick.
        bool send = true;
        // With alive_send starting at 0, ticks that reach alive 1 and 3 send and ticks that reach
        // 2 and 4 skip. From alive 5 every tick sends, until an arriving packet resets alive to 0.
        if (s.alive <= 4) {
            s.alive_send = !s.alive_send;
            send = s.alive_send;
        }
        if (send) sendAlive(s);
    }
    return 0;
}

void breakTimeCallBack(TConnManager *, void *)
{
    Zolt2Library &lib = zolt2_Lib();
    // The exchange clears the idle flag atomically, so each flagged idle period is handled by one
    // callback run. The 50 ms time-out is set again each time.
    if (!zolt_Running() || !lib.__gZoltRcvIdleFlag.exchange(0)) return;
    setIdleTimeOut(50);
    ZoltSessionGuard g;
    for (int sid = 0; sid < lib.gSessionCount; ++sid) {
        ZoltSessionRecord &s = lib.gSessionInfo[sid];
        for (int ch = 0; ch < ZOLT_CHANNELS; ++ch) {
            if (!s.idle_cb[ch] || !s.idle_flag[ch]) continue;
            // Each channel's flag is cleared before its callback, so the callback fires once per
            // flag. It receives null data and zero length.
            s.idle_flag[ch] = 0;
            s.idle_cb[ch](sid, (unsigned char)ch, nullptr, 0, 0);
        }
    }
}
