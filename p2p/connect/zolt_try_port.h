#ifndef ZOLT_TRY_PORT_H
#define ZOLT_TRY_PORT_H

// Try-port hole punching between a cone NAT (type 2) and a symmetric one
// (type 3): the cone side knocks at guessed ports of the peer (mode 1), the
// symmetric side knocks from 230 extra sockets with a short time-to-live
// (mode 0). One thread works through the peers of a list; the list lock
// comes after gSessionLock and the thread never takes gSessionLock.

#include <netinet/in.h>
#include <stdint.h>

#include "zolt_random_id.h"
#include "zolt_session.h"

enum {
    ZOLT_TRY_PORT_GUESS = 1,
    ZOLT_TRY_PORT_SOCKETS = 0,
    ZOLT_TRY_PORT_STEPS = 1024,  // guesses per round
    ZOLT_TRY_PORT_STEP_MS = 20,  // pause between guesses
    ZOLT_TRY_PORT_SWEEP_PAUSE_MS = 5001,
    ZOLT_TRY_PORT_NODE_AGE_MS = 60000,
    ZOLT_PASS_PORT_TTL = 12,
    ZOLT_DEFAULT_TTL = 128,
};

void AddTryPortNode(const ZoltRandomID *id, uint32_t round_limit, const sockaddr_in *addrs, int count, uint32_t mode,
                    const char *uid);
// Starts the thread unless it runs (the receive thread is its only starter).
void zolt_StartTryPortThread(void);
// A knock answer arrived on try-port socket `sock`: the session keeps it.
void RefTryPortSkt(int sock);
// The node of a session that connected (or is released) goes.
void ReleaseTryPortNode(const ZoltSessionRecord *s);
// Deinitialisation: wakes the thread and waits for it.
void zolt_TryPortStop(void);
int zolt_TryPortNodeCount(void);

// The port guessed at `step` around `base`: base + step/3, base - step/3
// and a random port in turn. The random port lies in 1025..65535.
uint16_t zolt_TryPortGuess(uint32_t base, uint32_t step, int (*rnd)(void));
uint16_t zolt_TryPortRandomPort(int (*rnd)(void));

#endif
