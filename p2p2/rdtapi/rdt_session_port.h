#ifndef RDT_SESSION_PORT_H
#define RDT_SESSION_PORT_H

// What RDT needs of the session layer, and nothing more. Each entry is one
// session call of the library (named beside it); the session layer fills the
// table once and hands it to SetSessionPort before RDT_Initialize. Tests fill
// it with a fake session layer.
//
// Threads and locks:
// - RDT calls `write`, `waitWritable`, `check`, `remoteProtocolVersion` and
//   `sessionTag` from its send threads, from the callers of the RDT calls and from inside
//   its receive callback, never while it holds a lock of its own.
// - `lock`/`unlock` are the session lock (recursive). RDT takes it only
//   around attaching to and detaching from a channel (switching it off and
//   on, setting the callbacks), so that no packet lands between those steps;
//   it never takes it while holding its own lock.
// - The session layer may call the callbacks with the session lock held, on
//   any thread (its packet handler, its alive task). RDT copes with a
//   callback that arrives after it detached.

#include <stdint.h>

namespace rdt {

// A packet of the channel: (sid, channel, packet, length, session status).
// The same callback reports a session error with data null, length 0 and the
// status -22 (closed by the peer) or -23 (alive time-out); the session layer
// calls it so for every channel that has a receive callback when its session
// leaves the connected state.
typedef void (*SessionRecvFn)(int sid, unsigned char channel, const unsigned char *data, int length, int status);
// The session's receive socket went idle after packets of this channel were
// delivered: (sid, channel, null, 0, 0).
typedef SessionRecvFn SessionIdleFn;
// The session or the library is being closed by this side: (sid, channel, reason).
typedef void (*SessionCloseFn)(int sid, unsigned char channel, int reason);

struct SessionPort {
    // ZOLT_Session_Write: payload bytes sent, 0 when the send failed, or a
    // negative session error. Packets are at most 1300 bytes.
    int (*write)(int sid, const void *data, uint32_t length, unsigned char channel);
    // ZOLT_Session_Check's answer: 0 connected, -22, -23, -14, -12.
    int (*check)(int sid);
    // ZOLT_Get_Remote_ProtocolVersion: the peer's header version byte or a
    // session error. Below 6 the handshake ends at the first packet.
    int (*remoteProtocolVersion)(int sid);
    // ZOLT_Session_Channel_OFF / ZOLT_Session_Channel_ON.
    int (*channelOff)(int sid, unsigned char channel);
    int (*channelOn)(int sid, unsigned char channel);
    // ZOLT_Session_Set_Channel_RcvCb / ZOLT_Session_Set_Channel_RcvIdleCb /
    // ZOLT_Session_Set_CloseCb with the call guard; null clears.
    int (*setRecvCallback)(int sid, unsigned char channel, SessionRecvFn fn);
    int (*setIdleCallback)(int sid, unsigned char channel, SessionIdleFn fn);
    int (*setCloseCallback)(int sid, unsigned char channel, SessionCloseFn fn);
    // ZOLT_Session_Lock / ZOLT_Session_unLock.
    void (*lock)();
    void (*unlock)();
    // A value that differs between two sessions that used the same id (the
    // session's random id, or a count of connects of its record). May be
    // null; then a record's leftover memory holds only within one id.
    uint64_t (*sessionTag)(int sid);
    // Several packets of one channel in a row, as write would send them one
    // by one but with fewer system calls. Answers how many went (the first
    // ones; 0 when none could) or a negative session error. May be null.
    int (*writeMany)(int sid, const uint8_t *const *packets, const uint32_t *lengths, int count, unsigned char channel);
    // Waits until a write of the session would find room in its socket's
    // send buffer, at most timeoutUs, without the session lock: 1 when it
    // would, 0 at the time-out, or a negative session error. May be null;
    // then a write that answered 0 is tried again at once.
    int (*waitWritable)(int sid, int timeoutUs);
};

// Before RDT_Initialize; the table must outlive RDT's use of it.
void SetSessionPort(const SessionPort *port);

// The session layer's receive thread may hand packets over in batches:
// between BeginDelivery and EndDelivery (on that thread, with no lock held at
// either call) the receive callback collects what the packets ask of RDT
// (callers to wake, acknowledgements to write) and EndDelivery does it once.
// Outside a batch every packet is dealt with at once.
void BeginDelivery();
void EndDelivery();

}  // namespace rdt

#endif
