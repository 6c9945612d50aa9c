#include "rux2_runtime.h"

#include <stdarg.h>

#include "linux/rux_clock.h"
#include "linux/rux_thread.h"
#include "packet/rux2_packet.h"
#include "engine/ruxlink_imp.h"
#include "runtime/fifo_array.h"

namespace RUX2 {

RuxLibrary &Rux2Library()
{
    // Never destroyed: engines a host leaves running at exit keep a valid library.
    static RuxLibrary *lib = new RuxLibrary(RuxTraits{2, 1, "rux** ", true, &kRux2Layout});
    return *lib;
}

IRuxGlobalCfg *GetRuxGlobalCfg() { return Rux2Library().Cfg(); }
CRef *GetRuxRefInstance() { return Rux2Library().LibraryRef(); }
CTimerTick *GetTimerTick() { return Rux2Library().TimerTick(); }
CRuxTools *GetRuxTools() { return Rux2Library().Tools(); }
CTemplRefPool<CRuxBuff> *GetRuxPool(int family) { return Rux2Library().GetRuxPool(family); }
CRuxBuff *GetEmptyRuxBuff(int family) { return Rux2Library().GetEmptyRuxBuff(family); }
int Revision() { return 5; }

void DebugStr(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Rux2Library().VLog(fmt, ap);
    va_end(ap);
}

IRuxlink *CreateRuxlink() { return CreateRuxlinkIn(Rux2Library()); }

IRuxLock *CreateRuxLock() { return new CRuxLock(); }
IRuxEvent *CreateRuxEvent() { return new CRuxEvent(); }
IRuxFifoList *CreateRuxList() { return new CRuxFifoList(&Rux2Library()); }
IRuxTime *CreateRuxTime() { return new CRuxTime(); }
IRuxThread *CreateRuxThread() { return new CRuxThread(); }
IRuxBuff *CreateRuxBuff(int family) { return Rux2Library().GetEmptyRuxBuff(family); }
IRuxRef *CreateRuxRef()
{
    // Counted like any reference object: the caller's Release frees it.
    CRuxRef *r = new CRuxRef();
    r->CRef::AddRef();
    return r;
}

}  // namespace RUX2
