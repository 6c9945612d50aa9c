// Paths of a session (local network, P2P, UDP relay, TCP relay), the choice
// between them, and how a received session message finds its session.

#include <arpa/inet.h>
#include <string.h>

#include "zolt_log_file.h"
#include "zolt_events.h"
#include "zolt_locks.h"
#include "zolt_session_io.h"
#include "zolt_sock.h"
#include "zolt_state.h"

// Compares only the IPv4 address and port, both in network byte order. sin_family and padding are
// ignored.
bool zolt_SameAddr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

ZoltSessionWire zolt_SessionWire(const ZoltSessionRecord &s)
{
    ZoltSessionWire w;
    w.path = s.path_kind;
    w.role = s.role;
    w.id_kind = s.random_id.kind;
    w.random_id = s.random_id.value;
    w.partial_mac = s.random_id.value2;
    w.relay_sid = s.relay_session_id;
    // Any nonzero secure or partial_on value becomes true on the wire.
    w.secure = s.secure != 0;
    w.partial = s.partial_on != 0;
    return w;
}

int zolt_SendOnCurrentPath(const ZoltSessionRecord &s, uint8_t *msg, int length)
{
    sockaddr_in to = s.addr;
    // The address is copied so the send gets a non-const pointer. The last argument is 1 only when
    // the current path is the TCP relay.
    return zolt_SendMessage(s.current_socket, msg, length, &to, 0, s.path_kind == ZOLT_PATH_TCP_RELAY ? 1 : 0);
}

void _SetSendPath(int path, int sid, int sock, const sockaddr_in *addr)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    // The range check treats LAN as the lowest path number and TCP relay as the highest.
    if (!s || !addr || path < ZOLT_PATH_LAN || path > ZOLT_PATH_TCP_RELAY) return;
    s->path_socket[path] = sock;
    s->path_addr[path] = *addr;
    // Every path's socket and address are recorded, but the current path changes only when none is
    // set or the new number is not higher. For example, with LAN current, a later TCP relay path
    // is stored but not used. Setting the current path again re-logs it and fires the callback
    // again.
    if (s->path_kind != ZOLT_PATH_NONE && path > s->path_kind) return;
    LogFile(0, "[_SetSendPath] connection mode change from Mode(%d) to Mode(%d)\n", s->path_kind, path);
    s->current_socket = sock;
    s->path_kind = path;
    s->addr = *addr;
    // On a LAN path the peer is given this side's own NAT type.
    if (path == ZOLT_PATH_LAN) s->peer_nat_type = (uint8_t)lib.gNat.type.load();
    // The callback runs with gSessionLock held.
    if (ZoltConnModeChangeCallback cb = lib.gConnModeChangeCB) cb(sid, path);
    zolt_ServerEventPulse();  // a listen waits for connected sessions
}

void zolt_UpdateSendPathAddress(int sid, const sockaddr_in *addr)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || !addr) return;
    // Only the P2P slot is updated. The current address follows it only while P2P is the current
    // path.
    s->path_addr[ZOLT_PATH_P2P] = *addr;
    if (s->path_kind == ZOLT_PATH_P2P) s->addr = *addr;
}

int __Search_Session(const sockaddr_in *addr)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!addr) return -1;
    ZoltLockGuard g(lib.gSessionLock);
    // Returns the first CONNECTED slot whose current send address matches; a session in any other
    // state is skipped.
    for (int i = 0; i < lib.gSessionNum && lib.gSessionInfo; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        if (s.state == ZOLT_SESSION_CONNECTED && zolt_SameAddr(s.addr, *addr)) return i;
    }
    return -1;
}

int __Search_Session_ByRelaySID(const sockaddr_in *addr, uint16_t relay_sid, int kind)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // Kind 0 looks at the UDP relay path and kind 1 at the TCP relay path. Any other kind, or a
    // null address, gives -1.
    if (!addr || (kind != 0 && kind != 1)) return -1;
    const int path = kind == 0 ? ZOLT_PATH_UDP_RELAY : ZOLT_PATH_TCP_RELAY;
    ZoltLockGuard g(lib.gSessionLock);
    for (int i = 0; i < lib.gSessionNum && lib.gSessionInfo; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        // This matches the address recorded for that relay path, not the current one, so it works
        // before the relay becomes current. Any state but FREE qualifies.
        if (s.state != ZOLT_SESSION_FREE && s.relay_session_id == relay_sid && zolt_SameAddr(s.path_addr[path], *addr))
            return i;
    }
    return -1;
}

namespace {

bool isRelayed(uint16_t type)
{
    switch (type) {
    case MSG_RLY_PACKET_S2D:
    case MSG_RLY_PACKET_S2C:
    case MSG_RLY_CLOSE_S2D:
    case MSG_RLY_CLOSE_S2C:
    case MSG_RLY_ALIVE_S2D:
    case MSG_RLY_ALIVE_S2C: return true;
    default: return false;
    }
}

// Messages a device receives (client to device); the others go to clients.
bool toDevice(uint16_t type)
{
    switch (type) {
    case MSG_P2P_PACKET_C2D:
    case MSG_P2P_CLOSE_C2D:
    case MSG_P2P_ALIVE_C2D:
    case MSG_RLY_PACKET_S2D:
    case MSG_RLY_CLOSE_S2D:
    case MSG_RLY_ALIVE_S2D: return true;
    default: return false;
    }
}

// A connected slot wins over one that is only reserved or already ended,
// so that a stale slot with the same identity does not take new traffic.
template <typename Match>
int findSlot(int role, Match match)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // The first match that is not connected is kept in case no connected one follows.
    int other = -1;
    for (int i = 0; i < lib.gSessionNum && lib.gSessionInfo; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        if (s.state == ZOLT_SESSION_FREE || s.role != role || !match(s)) continue;
        if (s.state == ZOLT_SESSION_CONNECTED) return i;
        if (other < 0) other = i;
    }
    return other;
}

}  // namespace

int zolt_FindSessionOfMessage(const ZoltMessage &m, const uint32_t *identity)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    // Only a session of the role the message is meant for may take it.
    const int role = toDevice(m.h.type) ? 1 : 0;
    // The lookups are tried in a fixed order: an explicit identity, then the relay session id for
    // relayed types, then the session word, then the source address.
    if (identity) {
        ZoltRandomID id{identity[0], identity[1], 0};
        return findSlot(role, [&](const ZoltSessionRecord &s) { return RandomIDCompare(&s.random_id, &id); });
    }
    if (isRelayed(m.h.type)) {
        // A message that arrived over a stream is looked up on the TCP relay path.
        int sid = __Search_Session_ByRelaySID(m.src, m.h.session_word, m.stream ? 1 : 0);
        // A session with the wrong role gives -1 without searching further.
        return (sid >= 0 && lib.gSessionInfo[sid].role == role) ? sid : -1;
    }
    if (m.h.session_word != 0) {
        const uint16_t word = m.h.session_word;
        // Matches the session word against the low 16 bits of random_id.value.
        int sid = findSlot(role, [&](const ZoltSessionRecord &s) { return (uint16_t)s.random_id.value == word; });
        // When the session word finds nothing, only MSG_P2P_ALIVE_C2D falls through to the address
        // search; any other type returns -1.
        if (sid >= 0 || m.h.type != MSG_P2P_ALIVE_C2D) return sid;
    }
    int sid = __Search_Session(m.src);
    return (sid >= 0 && lib.gSessionInfo[sid].role == role) ? sid : -1;
}
