// The session layer as the RDT layer asks for it (rdt_session_port.h of
// rdtapi/): a table of this library's session calls, handed to RDT at every
// start of the library, before RDT can be initialised. Built only when the
// RDT layer is part of the tree.

#include "zolt_rdt_port.h"

#if __has_include("rdt_session_port.h")

#include <atomic>
#include <type_traits>

#include "rdt_session_port.h"
#include "zentoa_p2p.h"
#include "zolt_library_state.h"
#include "zolt_sessions.h"

namespace {

// RDT registers one receive, one idle and one close function for all its
// channels (the library's gRdtRecv, gRdtIdle, gRdtClose); the session
// records hold these trampolines in their place.
static_assert(std::is_same<decltype(zolt2_Lib().gRdtRecv.load()), rdt::SessionRecvFn>::value &&
                  std::is_same<decltype(zolt2_Lib().gRdtIdle.load()), rdt::SessionIdleFn>::value &&
                  std::is_same<decltype(zolt2_Lib().gRdtClose.load()), rdt::SessionCloseFn>::value,
              "the RDT layer's calls");

void recvTrampoline(int sid, unsigned char ch, char *data, int length, int status)
{
    if (rdt::SessionRecvFn f = zolt2_Lib().gRdtRecv.load())
        f(sid, ch, reinterpret_cast<const unsigned char *>(data), length, status);
}

void idleTrampoline(int sid, unsigned char ch, char *data, int length, int status)
{
    if (rdt::SessionIdleFn f = zolt2_Lib().gRdtIdle.load())
        f(sid, ch, reinterpret_cast<const unsigned char *>(data), length, status);
}

void closeTrampoline(int sid, unsigned char ch, int reason)
{
    if (rdt::SessionCloseFn f = zolt2_Lib().gRdtClose.load()) f(sid, ch, reason);
}

int inTable(int sid)
{
    ZoltSessionGuard g;
    return zolt_Record(sid) ? 0 : ZOLT_ER_SESSION_ID_INVALID;
}

int write(int sid, const void *data, uint32_t length, unsigned char ch)
{
    return ZOLT_Session_Write(sid, static_cast<const char *>(data), length, ch);
}

int setRecv(int sid, unsigned char ch, rdt::SessionRecvFn fn)
{
    if (fn) zolt2_Lib().gRdtRecv = fn;
    ZOLT_Session_Set_Channel_RcvCb(sid, ch, fn ? recvTrampoline : nullptr, ZOLT_CALL_GUARD);
    return inTable(sid);
}

int setIdle(int sid, unsigned char ch, rdt::SessionIdleFn fn)
{
    if (fn) zolt2_Lib().gRdtIdle = fn;
    ZOLT_Session_Set_Channel_RcvIdleCb(sid, ch, fn ? idleTrampoline : nullptr, ZOLT_CALL_GUARD);
    return inTable(sid);
}

int setClose(int sid, unsigned char ch, rdt::SessionCloseFn fn)
{
    if (fn) zolt2_Lib().gRdtClose = fn;
    ZOLT_Session_Set_CloseCb(sid, ch, fn ? closeTrampoline : nullptr, ZOLT_CALL_GUARD);
    return inTable(sid);
}

// Differs between two sessions that used one record: the record's count of
// releases and the session's random ID.
uint64_t sessionTag(int sid)
{
    ZoltSessionGuard g;
    const ZoltSessionRecord *s = zolt_Record(sid);
    return s ? (uint64_t)s->generation << 32 | s->h.random_id.value : 0;
}

const rdt::SessionPort kPort = {
    write,
    ZOLT_Check_Session_Status,
    ZOLT_Get_Remote_ProtocolVersion,
    ZOLT_Session_Channel_OFF,
    ZOLT_Session_Channel_ON,
    setRecv,
    setIdle,
    setClose,
    ZOLT_Session_Lock,
    ZOLT_Session_unLock,
    sessionTag,
    zolt_SessionWriteMany,
    zolt_SessionWaitWritable,
};

}  // namespace

void zolt_BindRdtPort(void) { rdt::SetSessionPort(&kPort); }

void zolt_RdtDelivery(bool begin)
{
    if (begin)
        rdt::BeginDelivery();
    else
        rdt::EndDelivery();
}

#else

void zolt_BindRdtPort(void) {}
void zolt_RdtDelivery(bool) {}

#endif
