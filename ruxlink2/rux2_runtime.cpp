#include "rux2_runtime.h"

#include <stdarg.h>

#include "linux/rux_clock.h"
#include "linux/rux_thread.h"
#include "packet/rux2_packet.h"
#include "engine/ruxlink_imp.h"
#include "file/rux_file.h"
#include "runtime/dek_hash.h"
#include "runtime/fifo_array.h"

namespace RUX2 {

const ServiceTraits kRux2Services = {
    DEKHashText,        // logical shift
    300,                // registrations per channel
    50,                 // ms between registration passes
    60,                 // forwarding entry life, upkeep passes
    true,               // a third sender takes side A over
    10000,              // hole-punching channel time-out, ms
    100,                // timer pass, ms
    3,                  // keep-alive every third pass
    -4,          9, 4,  // port guesses: offsets -4..9, four rounds
    false,              // RUX2's introduction handling and guesses
    500,                // audio frames per source
    false,              // RUX2's send cycle
};

RuxLibrary &Rux2Library()
{
    // Never destroyed: engines a host leaves running at exit keep a valid library.
    static RuxLibrary *lib = new RuxLibrary(RuxTraits{2, 1, "rux** ", true, &kRux2Layout, &kRux2Services});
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
IRuxFile *CreateRuxFile() { return new CRuxFile(); }

IRuxRef *CreateRuxRef()
{
    // Counted like any reference object: the caller's Release frees it.
    CRuxRef *r = new CRuxRef();
    r->CRef::AddRef();
    return r;
}

}  // namespace RUX2
