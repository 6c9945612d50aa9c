// Connect tasks that ask the servers: device query, hello and pre-check
// over UDP, the TCP connect to the servers and the TCP relay request, and
// the handlers of their answers.
//
// NOT BUILT YET. Each starter marks its step as failed at once, so that a
// connect is decided by the local network alone: a device that answers on
// the LAN connects, and without a local answer the state checks end the
// connect with the code they give for unreachable servers (-33, -41 or
// -60 depending on the network detection). The answer handlers drop their
// message. Replace each starter with its task, and each handler with its
// handling, when the step is built.

#include "zolt_connect.h"
#include "zolt_handlers.h"
#include "zolt_locks.h"
#include "zolt_state.h"

ZoltConnectState *zolt_ConnectStateOf(int sid) {
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    return s ? &s->connect : nullptr;
}

void AddUDPQueryDeviceInfoTask(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = zolt_ConnectStateOf(sid)) c->eUDPPreConnectState = UDP_QUERY_DEVICE_TIMEOUT;
}

void AddUDPHelloTask(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = zolt_ConnectStateOf(sid)) c->eUDPPreConnectState = UDP_HELLO_TIMEOUT;
}

void AddUDPPrecheckTask(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = zolt_ConnectStateOf(sid)) c->eUDPPreConnectState = UDP_PRECHECK_TIMEOUT;
}

void _TcpConnectStart(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = zolt_ConnectStateOf(sid)) c->eTCPConnectState = TCP_NO_MASTER;
}

void _TcpRelayRequestStart(int sid) {
    ZoltLockGuard g(gSessionLock);
    if (ZoltConnectState *c = zolt_ConnectStateOf(sid)) c->eTCPConnectState = TCP_RELAY_REQUEST_TIMEOUT;
}

void Handle_NoTcpSupport(const ZoltMessage &) {}
void Handle_QueryDevice2R(const ZoltMessage &) {}
void Handle_PrecheckR(const ZoltMessage &) {}
void Handle_MultiLoginR(const ZoltMessage &) {}
void Handle_DeviceNotLogin(const ZoltMessage &) {}
void Handle_Hello1R(const ZoltMessage &) {}
void Handle_Hello1ROther(const ZoltMessage &) {}
