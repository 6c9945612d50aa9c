#ifndef ZOLT_TRY_PORT_H
#define ZOLT_TRY_PORT_H

// This library's side of the try-port engine (p2p/engines/tryport): its
// traits, the one engine record, the extra sockets as connections of the
// connection manager, and the task-manager entry that runs the engine at
// its deadlines.
//
// Locks: the task runs under gSessionLock (the task manager's lock); the
// engine record is under gTryPortLock, taken after gSessionLock.

#include <netinet/in.h>
#include <stdint.h>

#include "tryport_engine.h"
#include "zolt_random_id.h"

enum {
    ZOLT_TRY_PORT_SOCKETS = p2ptryport::kSockets,
    ZOLT_TRY_PORT_GUESSES = p2ptryport::kGuesses,
    ZOLT_TRY_PORT_MODE_SOCKETS = p2ptryport::MODE_SOCKETS,
    ZOLT_TRY_PORT_MODE_GUESS = p2ptryport::MODE_GUESS,
    ZOLT_TRY_PORT_SIDE_CLIENT = p2ptryport::SIDE_CLIENT,
    ZOLT_TRY_PORT_SIDE_DEVICE = p2ptryport::SIDE_DEVICE,
};

// Adds (or refreshes) the node of a peer and starts the task with
// `period_ms` unless it runs. Nothing when the first target has no port.
void AddTryPortNode(const ZoltRandomID *id, uint32_t round_limit, uint32_t side, const sockaddr_in *targets, int count,
                    uint32_t mode, const char *uid, uint32_t period_ms);
// The node of this random ID goes (its session connected or ended).
void ReleaseTryPortNode(const ZoltRandomID *id);
// Nodes and try-port sockets that exist (for tests and logs).
int zolt2_TryPortNodeCount(void);
int zolt_TryPortSocketCount(void);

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

const p2ptryport::Traits &zolt2_TryPortTraits(void);

#endif
