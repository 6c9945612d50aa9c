#ifndef AV_SESSION_PORT_H
#define AV_SESSION_PORT_H

#include <cstdint>

#include "kestrix.h"

// The session calls the AV layer makes, gathered in one table. By default they
// go to kestrix; a test may put an in-process session pair in their place to
// drive both ends of a channel deterministically.

struct AvSessionInfo {
    int mode;               // 0 peer to peer, 1 relay, 2 local network
    uint32_t peer_version;  // the peer's version word
};

// The layer keeps its own locks (av_channel.h); the session library's lock
// is taken by these calls alone, and held by the layer (lock, unlock) only
// around a run of writes that belong together.
struct AvSessionOps {
    void (*lock)();
    void (*unlock)();
    // 0 for a live session (info filled when given), else the session code.
    int (*check)(int sid, AvSessionInfo *info);
    int (*write)(int sid, const uint8_t *data, int len, uint8_t channel);
    int (*channel_on)(int sid, uint8_t channel);
    int (*channel_off)(int sid, uint8_t channel);
    void (*set_recv_cb)(int sid, uint8_t channel, ZoltRecvCallback cb);
    void (*set_close_cb)(int sid, uint8_t channel, ZoltCloseCallback cb);
    int (*remote_protocol_version)(int sid);
    void (*report_error)(int sid, int code, const char *function);
};

const AvSessionOps &av_session();
// Null puts the kestrix calls back.
void av_session_set_ops(const AvSessionOps *ops);

#endif
