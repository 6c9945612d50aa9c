#ifndef P2P_CONNECT_ENGINE_INTERNAL_H
#define P2P_CONNECT_ENGINE_INTERNAL_H

// What the engine's files share: timers, logging and sending through the
// Ops, and each route's steps.

#include <arpa/inet.h>
#include <string.h>

#include "connect_engine.h"
#include "engine_log.h"

namespace p2pconn {

// ---- plumbing ----
using p2pengine::logf;
void consolef(const Engine &e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int send(Engine &e, int sock, const sockaddr_in &to, uint8_t *msg, int len, int stream);
void stampOnce(Engine &e, Stamp &t);
Config config(const Engine &e);
void text(const sockaddr_in &a, char out[17]);
inline int port(const sockaddr_in &a) { return ntohs(a.sin_port); }
bool same(const sockaddr_in &a, const sockaddr_in &b);
inline bool usable(const sockaddr_in &a) { return a.sin_addr.s_addr != 0 && a.sin_port != 0; }
// The TCP connection's close, the handle forgotten first.
void closeTcp(Engine &e, int32_t &fd);

// ---- timers: the first run comes at once, then every period; the run at
// start + lifetime or later is the last (expired) ----
void timerStart(Engine &e, Timer t, uint32_t now, uint32_t period, uint32_t lifetime);
void timerStop(Engine &e, Timer t);
void timerAt(Engine &e, Timer t, uint32_t due);
inline bool timerOn(const Engine &e, Timer t) { return e.timers[t].on != 0; }
// A step's last run, or a run with nothing left to do, stops its timer.
inline bool stepEnds(Engine &e, Timer t, bool expired, bool done)
{
    if (!expired && !done) return false;
    timerStop(e, t);
    return true;
}

// A proof of a path by what arrived on it.
Proof proofOf(const Arrival &a, int kind);

// ---- the checks (connect_engine.cpp) ----
void evaluate(Engine &e, uint32_t now);

// ---- server steps (connect_servers.cpp) ----
void queryStart(Engine &e, uint32_t now);
void helloStart(Engine &e, uint32_t now);
void precheckStart(Engine &e, uint32_t now);
void tcpStart(Engine &e, uint32_t now);
void detectStart(Engine &e, uint32_t now);
void queryRun(Engine &e, uint32_t now, bool expired);
void helloRun(Engine &e, uint32_t now, bool expired);
void precheckRun(Engine &e, uint32_t now, bool expired);
void tcpRun(Engine &e, uint32_t now);
void detectRun(Engine &e, uint32_t now, bool expired);
// The TCP route's next step is due now (a state it must act on).
void tcpKick(Engine &e, uint32_t now);
void tcpFailed(Engine &e, Timer t);
bool allServersNotLoggedIn(const Engine &e);
void serverVersion(Engine &e, const sockaddr_in &sender, uint8_t version, int tcp);

// ---- hole punching (connect_punch.cpp) ----
void p2pStart(Engine &e, uint32_t now, uint32_t default_lifetime);
void p2pRun(Engine &e, uint32_t now, bool expired);
// A knock (two opening datagrams and the knock) from the UDP socket; level
// below 10 names the first connecting slot of the UID.
void sendKnock(Engine &e, const sockaddr_in &to, const ZoltRandomID *id, int level);

// ---- relay (connect_relay.cpp) ----
int relayStart(Engine &e, uint32_t now);
void relayRun(Engine &e, uint32_t now, bool expired);
void infoRun(Engine &e, uint32_t now, bool expired);
void tcpRelayStart(Engine &e, uint32_t now);
void tcpRelayRun(Engine &e, uint32_t now);

// ---- local network (connect_lan.cpp) ----
void lanStart(Engine &e, uint32_t now);
void lanRun(Engine &e, uint32_t now, bool expired);

}  // namespace p2pconn

#endif
