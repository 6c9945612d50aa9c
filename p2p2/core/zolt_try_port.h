#ifndef ZOLT_TRY_PORT_H
#define ZOLT_TRY_PORT_H

// Try-port knocking between a port-preserving NAT (type 2) and one that
// maps every destination to a new port (type 3): the type-2 side guesses
// the peer's ports around the one the server saw (mode 1, from the P2P
// socket); the type-3 side knocks from 230 extra sockets with a short
// time-to-live (mode 0), each opening a mapping of its own that a guess may
// hit. One task of the task manager works through the peers in turn.
//
// Locks: the task runs under gSessionLock (the task manager's lock); the
// node list and the socket table are under gTryPortLock, taken after
// gSessionLock.

#include <netinet/in.h>
#include <stdint.h>

#include "zolt_random_id.h"

enum {
    ZOLT_TRY_PORT_SOCKETS = 230,
    ZOLT_TRY_PORT_TTL = 12,
    ZOLT_TRY_PORT_DEFAULT_TTL = 128,
    ZOLT_TRY_PORT_GUESSES = 1024,  // port guesses of a round
    ZOLT_TRY_PORT_SWEEP_PAUSE_MS = 5001,
    ZOLT_TRY_PORT_LIFETIME_MS = 60000,
    ZOLT_TRY_PORT_RECV_SIZE = 1416,
    ZOLT_TRY_PORT_MODE_SOCKETS = 0,
    ZOLT_TRY_PORT_MODE_GUESS = 1,
    ZOLT_TRY_PORT_SIDE_CLIENT = 0,
    ZOLT_TRY_PORT_SIDE_DEVICE = 1,
};

// Adds (or refreshes) the node of a peer and starts the task with
// `period_ms` unless it runs. Nothing when the first target has no port.
void AddTryPortNode(const ZoltRandomID *id, uint32_t round_limit, uint32_t side, const sockaddr_in *targets, int count,
                    uint32_t mode, const char *uid, uint32_t period_ms);
// The node of this random ID goes (its session connected or ended).
void ReleaseTryPortNode(const ZoltRandomID *id);
// Nodes and try-port sockets that exist (for tests and logs).
int zolt_TryPortNodeCount(void);
int zolt_TryPortSocketCount(void);

// The port a guess at counter n knocks around base port p: p - n/3,
// a random port (1025..65535, from `random`), p + n/3, by n mod 3 (1, 2, 0).
// The sum wraps within 1..65535, so no base and counter give port 0 or an
// overflow.
uint16_t zolt_TryPortGuess(uint32_t base, uint32_t n, uint32_t random);
uint16_t zolt_TryPortRandomPort(uint32_t random);

struct TConnection;
struct ZoltSessionRecord;
// The session reached the peer through try-port socket `conn`.
void zolt_TryPortConnected(int sid, TConnection *conn);
// A record goes: its node and its hold on a try-port socket go with it.
void zolt_ReleaseTryPort(ZoltSessionRecord *s);
// A knock answer for the client `id` went out through `conn`: when that is
// a try-port socket, the client's session holds it once made.
void zolt_TryPortAnswered(TConnection *conn, const ZoltRandomID *id);
// Ends the task and frees the nodes and sockets (the library stops).
void zolt_ResetTryPort(void);

#endif
