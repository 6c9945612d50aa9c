#include "zolt_library_state.h"

#include "ozk_object.h"
#include "tconn_manager.h"

Zolt2Library::Zolt2Library() : lan(zolt2_WiredLan())
{
    zolt2_WireLogin(*this);
    zolt2_WireServers(*this);
    zolt2_WireNat(*this);
    zolt2_WireTryPort(*this);
    zolt2_WireLanTask(*this);
}

// Never destroyed: library threads may still run while the process exits.
Zolt2Library &zolt2_Lib(void)
{
    static Zolt2Library *const lib = new Zolt2Library();
    return *lib;
}

// The look at the state and the count are one step under gWaitingLock, and
// the stop changes the state before it takes that lock to wait: a call either
// is counted before the stop waits or sees the stop and stays out.
ZoltWaitingCall::ZoltWaitingCall()
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gWaitingLock);
    entered_ = zolt_Running();
    if (entered_) ++lib.gWaitingCalls;
}

ZoltWaitingCall::~ZoltWaitingCall()
{
    Zolt2Library &lib = zolt2_Lib();
    if (!entered_) return;
    std::lock_guard<std::mutex> l(lib.gWaitingLock);
    if (--lib.gWaitingCalls == 0) lib.gWaitingLeft.notify_all();
}

void zolt_WaitForWaitingCalls(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::unique_lock<std::mutex> l(lib.gWaitingLock);
    if (lib.gWaitingCalls == 0) return;
    lib.gStopsThatWaited.fetch_add(1);
    lib.gWaitingLeft.wait(l, [&] { return lib.gWaitingCalls == 0; });
}

uint64_t zolt_StopsThatWaitedForCalls(void) { return zolt2_Lib().gStopsThatWaited.load(); }

TConnection *zolt_SetP2PConn(TConnection *c)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gP2PConnLock);
    TConnection *old = lib.gP2PConn;
    lib.gP2PConn = c;
    return old;
}

ZoltP2PConnHold::ZoltP2PConnHold()
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gP2PConnLock);
    c_ = lib.gP2PConn && TObject_tryIncRef(&lib.gP2PConn->base) ? lib.gP2PConn : nullptr;
}

ZoltP2PConnHold::~ZoltP2PConnHold()
{
    if (c_) TObject_decRef(&c_->base);
}

ZoltSessionRecord *zolt_Record(int sid)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!lib.gSessionInfo || sid < 0 || sid >= lib.gSessionCount) return nullptr;
    return &lib.gSessionInfo[sid];
}

void zolt2_LogDropV(const char *fmt, va_list ap)
{
    pelk_drop_logv(zolt2_Lib().gDropLog, pelk_platform_NowMs(), pelk_platform_LogV, fmt, ap);
}

void zolt2_LogDrop(std::atomic<uint64_t> &counter, const char *fmt, ...)
{
    ++counter;
    va_list ap;
    va_start(ap, fmt);
    zolt2_LogDropV(fmt, ap);
    va_end(ap);
}
