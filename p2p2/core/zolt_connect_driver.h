#ifndef ZOLT_CONNECT_DRIVER_H
#define ZOLT_CONNECT_DRIVER_H

// The client's connect by UID runs the shared connect engine; this is its
// window on the library. The engine of a record lives in the record (under
// gSessionLock); one task-manager entry per connect runs it at its
// deadlines; the packet handler hands it what arrives for it.

#include <netinet/in.h>
#include <stdint.h>

#include "connect_engine.h"
#include "pelk_platform.h"
#include "zolt_library_state.h"

struct TConnection;
struct ZoltRx;

// Engine socket numbers: the P2P socket and the connections the engine or
// the handler names (TCP connections, try-port sockets).
enum { ZOLT_P2P_HANDLE = 1 };
int zolt_ConnHandle(TConnection *c);
TConnection *zolt_HandleConn(int handle);
// A connection that goes loses its number.
void zolt_ForgetConnHandle(TConnection *c);

// Wires the record's engine (without starting a connect).
void zolt_ConnectWire(int sid, bool parallel, uint32_t bound_ms);
// Runs the engine of `sid` to now and schedules its next run.
void zolt_ConnectSettle(int sid, uint32_t now);
// Hands an input to the running engine of `sid`; false when the record has
// none (the handler then does what it does for records without one).
template <class Fn>
bool zolt_ConnectInput(int sid, Fn fn)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s || !s->connect.ops || !s->connect.started) return false;
    const uint32_t now = pelk_platform_NowMs();
    fn(s->connect, now, *s);
    zolt_ConnectSettle(sid, now);
    return true;
}

// Handler hooks: before the handler's own case (true: the message was the
// engine's) and after it (answers whose tables the handler fills first).
bool zolt_ConnectTakes(ZoltRx &rx);
void zolt_ConnectAfter(ZoltRx &rx);

// Wakes the blocking connects: an outcome came.
void zolt_ConnectDecided(void);

// A record goes: its connect's routes end and its connections close.
void zolt_ConnectRelease(ZoltSessionRecord *s);
// The master names are resolved (or failed): the connects waiting for them
// start their server steps now.
void zolt_ConnectMastersSettled(void);
// The library stops: every connect ends.
void zolt_ConnectEndAll(void);

// IPv4 text and port of an address, and back (false for another family).
void zolt_AddrTextOf(const sockaddr_in &a, char text[INET_ADDRSTRLEN]);
bool zolt_SockaddrOf(const char *host, uint16_t port_n, sockaddr_in *out);

#endif
