// Path and release operations of the session layer, in their minimal form
// for the local connect. Weak: the session layer's own definitions replace
// them when linked in.

#include <string.h>

#include "pelk_log.h"
#include "zolt_lan.h"
#include "zolt_state.h"

__attribute__((weak)) void _SetSendPath(int path, int sid, int sock, const sockaddr_in *addr) {
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || !addr || path < 0 || path >= ZOLT_PATH_COUNT) return;
    s->path_socket[path] = sock;
    s->path_addr[path] = *addr;
    if (s->path_kind != ZOLT_PATH_NONE && path > s->path_kind) return;
    LogFile(0, "[_SetSendPath] connection mode change from Mode(%d) to Mode(%d)\n", s->path_kind, path);
    s->current_socket = sock;
    s->path_kind = path;
    s->addr = *addr;
    if (path == ZOLT_PATH_LAN) s->peer_nat_type = (uint8_t)gMyNatType.load();
    if (gConnModeChangeCB) gConnModeChangeCB(sid, path);
}

__attribute__((weak)) void _ReleaseSession(ZoltSessionRecord *s) {
    if (!s) return;
    s->releasing = 1;
    zolt_FreeSessionResources(s);
    InitSessionInfo(s);
    s->state = ZOLT_SESSION_FREE;
}
