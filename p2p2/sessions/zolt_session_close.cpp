// Closing a session.

#include <vector>

#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_reliance.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

namespace {

// Tells the peer: five relay closes or three direct ones.
void sendClose(ZoltSessionRecord &s)
{
    if (s.send_path == ZOLT_PATH_NONE || !s.send_conn) return;
    const bool relay = s.send_path >= ZOLT_PATH_UDP_RELAY;
    const bool device = s.h.role == 1;
    const bool two_words = s.h.random_id.kind == ZOLT_ID_TWO_WORDS;
    uint16_t type =
        relay ? (device ? MSG_RLY_CLOSE_D2S : MSG_RLY_CLOSE_C2S) : (device ? MSG_P2P_CLOSE_D2C : MSG_P2P_CLOSE_C2D);
    uint8_t route =
        relay ? (device ? ZOLT_ROUTE_DEVICE : ZOLT_ROUTE_CLIENT) : (device ? ZOLT_ROUTE_D2C : ZOLT_ROUTE_C2D);
    // Relay paths carry relay_sid. Direct paths with a short ID carry its low 16 bits, while
    // two-word IDs carry 0 here and send both words instead.
    uint16_t word12 = relay ? s.relay_sid : (two_words ? 0 : (uint16_t)s.h.random_id.value);
    const uint32_t id[2] = {s.h.random_id.value, s.h.random_id.value2};
    uint8_t msg[64];
    int len = zolt2::EncodeSessionControl(msg, sizeof msg, type, route, word12, two_words ? id : nullptr);
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    if (len < 0 || !zolt2_AddrText(s.send_addr, host, sizeof host, &port)) return;
    // The same encoded buffer is sent 5 times on relay paths and 3 times on direct ones. Each send
    // only re-sets a flag that is already set.
    for (int i = 0, n = relay ? 5 : 3; i < n; ++i) zolt_SendMessage(s.send_conn, msg, len, host, port);
}

}  // namespace

void ZOLT_Session_Close(int sid)
{
    if (!zolt_Running()) return;
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    // Free or unknown sessions are ignored.
    if (!s || s->h.state == ZOLT_STATE_FREE) return;
    // Only connected sessions tell the peer they are closing.
    if (s->h.state == ZOLT_STATE_CONNECTED) sendClose(*s);
    for (int ch = 0; ch < ZOLT_CHANNELS; ++ch)
        if (s->close_cb[ch]) s->close_cb[ch](sid, (unsigned char)ch, 2);
    // In TCP relay mode a client session (role 0) also drops the device information kept for its
    // UID.
    if (zolt2_Lib().gbTcpRelayMode && s->h.role == 0) zolt_ForgetDeviceInfo(s->h.uid);
    _ReleaseSession(s);
}
