#ifndef ZOLT_TRY_PORT_H
#define ZOLT_TRY_PORT_H

// The classic library's side of the try-port engine (p2p/engines/tryport):
// its traits, the one engine record, the extra sockets as this library
// makes them, and the try-port thread that runs the engine at its
// deadlines. The engine record is under gTryPortLock, which comes after
// gSessionLock; the thread never takes gSessionLock.

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "tryport_engine.h"
#include "zolt_random_id.h"
#include "zolt_session.h"

// The engine record (under gTryPortLock) and the thread that runs it; one
// in the library object.
struct ZoltClassicTryPort {
    ZoltClassicTryPort();
    p2ptryport::TryPort tp;
    // Start and end of the thread.
    std::mutex thread_lock;
    pthread_t thread{};
    bool thread_started = false;
    // Its waits, which deinitialisation cuts short.
    std::mutex sleep_lock;
    std::condition_variable sleep_cv;
    bool wake = false;
};

void AddTryPortNode(const ZoltRandomID *id, uint32_t round_limit, const sockaddr_in *addrs, int count, uint32_t mode,
                    const char *uid);
// Starts the thread unless it runs (the receive thread is its only starter).
void zolt_StartTryPortThread(void);
// Session sid reached its peer through `sock`: a try-port socket stays with
// it, and its node is done (gSessionLock held).
void zolt_TryPortReached(int sid, int sock);
// A session record goes: its node, and the socket it kept (gSessionLock
// held).
void zolt_TryPortRelease(ZoltSessionRecord *s);
// Deinitialisation: wakes the thread and waits for it.
void zolt_TryPortStop(void);
// Every extra socket closes (the library starts or stops, its P2P socket
// moves).
void zolt_TryPortCloseSockets(void);
int zolt_ClassicTryPortNodeCount(void);

const p2ptryport::Traits &zolt_ClassicTryPortTraits(void);

#endif
