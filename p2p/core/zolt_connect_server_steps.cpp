// Server-side steps of a connect: device query, hello and pre-check, TCP
// connect and relay, hole punching and UDP relay.
//
// NOT BUILT YET. Each starter marks its step as failed at once, so that a
// connect is decided by the local network alone: a device that answers on
// the LAN connects, and without a local answer the state checks end the
// connect with the code they give for unreachable servers (-33, -41 or
// -60 depending on the network detection). Replace each starter with its
// task when the step is built.

#include "zolt_connect.h"
#include "zolt_locks.h"
#include "zolt_state.h"

namespace {

ZoltConnectState *connectOf(int sid) {
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    return s ? &s->connect : nullptr;
}

}  // namespace

void AddUDPQueryDeviceInfoTask(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = connectOf(sid)) c->eUDPPreConnectState = UDP_QUERY_DEVICE_TIMEOUT;
}

void AddUDPHelloTask(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = connectOf(sid)) c->eUDPPreConnectState = UDP_HELLO_TIMEOUT;
}

void AddUDPPrecheckTask(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = connectOf(sid)) c->eUDPPreConnectState = UDP_PRECHECK_TIMEOUT;
}

void _TcpConnectStart(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = connectOf(sid)) c->eTCPConnectState = TCP_NO_MASTER;
}

void _TcpRelayRequestStart(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = connectOf(sid)) c->eTCPConnectState = TCP_RELAY_REQUEST_TIMEOUT;
}

void AddUDPP2PConnectTask(int sid, uint32_t) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = connectOf(sid)) c->UDPP2PConnectState = P2P_TIMEOUT;
}

void AddUDPRelayConnectTask(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = connectOf(sid)) c->udp_relay_state = RLY_TIMEOUT;
}

void zolt_StartLanKnock(int, const sockaddr_in *) {}
