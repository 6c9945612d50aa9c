// Relay: the UDP relay task of a connect, and the relay server's knock,
// request answer and session information.
//
// NOT BUILT YET. The task starter marks the step as failed at once and the
// handlers drop their message; see zolt_connect_tasks.cpp.

#include "zolt_connect.h"
#include "zolt_handlers.h"
#include "zolt_locks.h"
#include "zolt_state.h"

void AddUDPRelayConnectTask(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = zolt_ConnectStateOf(sid)) c->udp_relay_state = RLY_TIMEOUT;
}

void Handle_RelayKnock(const ZoltMessage &) {}
void Handle_RelayRequestR(const ZoltMessage &) {}
void Handle_RelaySessionInfo(const ZoltMessage &) {}
