// Hole punching: the punch task of a connect, the knocks a device answers,
// and the knocking at a device that answered a search in the short form.
//
// NOT BUILT YET. The task starter marks the step as failed at once and the
// handlers drop their message; see zolt_connect_tasks.cpp.

#include "zolt_connect.h"
#include "zolt_handlers.h"
#include "zolt_locks.h"
#include "zolt_state.h"

void AddUDPP2PConnectTask(int sid, uint32_t) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = zolt_ConnectStateOf(sid)) c->UDPP2PConnectState = P2P_TIMEOUT;
}

void zolt_StartLanKnock(int, const sockaddr_in *) {}

void Handle_PunchTo(const ZoltMessage &) {}
void Handle_Knock(const ZoltMessage &) {}
void Handle_KnockR(const ZoltMessage &) {}
void Handle_KnockRR(const ZoltMessage &) {}
