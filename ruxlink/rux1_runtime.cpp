#include "rux1_runtime.h"

#include "engine/ruxlink_imp.h"
#include "file/rux_file.h"
#include "linux/rux_clock.h"
#include "linux/rux_thread.h"
#include "packet/rux1_packet.h"
#include "runtime/fifo_array.h"
#include "ruxlink/ruxlink.h"

namespace RUX1 {

const RUX2::ServiceTraits kRux1Services = {
    ChannelId,         // arithmetic shift
    300,               // registrations per channel
    50,                // ms between registration passes
    600,               // forwarding entry life, upkeep passes
    false,             // a third sender replaces side B
    30000,             // hole-punching channel time-out, ms
    300,               // timer pass, ms
    10,                // keep-alive every tenth pass
    -5,        19, 4,  // port guesses: offsets -5..19, four rounds
    true,              // second introduction, paired guesses
    200,               // audio frames per source
    true,              // one pass per family, blocked passes reported
};

static unsigned long long AddrKey(const void *a, unsigned long x) { return Addr2Int64(a, x); }

RUX2::RuxLibrary &Rux1Library()
{
    // Never destroyed, like the RUX2 library: engines left running at exit stay valid.
    static RUX2::RuxLibrary *lib = [] {
        RUX2::RuxTraits t{1, 999, "", false, &kRux1Layout, &kRux1Services};
        t.dataWindow = 8192;
        t.addrKey = AddrKey;
        t.streamFifos = true;
        t.firstGenWindow = true;
        return new RUX2::RuxLibrary(t);
    }();
    return *lib;
}

}  // namespace RUX1

using RUX1::Rux1Library;

IRuxlink *CreateRuxlink() { return RUX2::CreateRuxlinkIn(Rux1Library()); }
IRuxLock *CreateRuxLock() { return new RUX2::CRuxLock(); }
IRuxEvent *CreateRuxEvent() { return new RUX2::CRuxEvent(); }
IRuxFifoList *CreateRuxList() { return new RUX2::CRuxFifoList(&Rux1Library()); }
IRuxTime *CreateRuxTime() { return new RUX2::CRuxTime(); }
IRuxThread *CreateRuxThread() { return new RUX2::CRuxThread(); }
IRuxFile *CreateRuxFile() { return new RUX2::CRuxFile(); }
IRuxBuff *CreateRuxBuff(int family) { return Rux1Library().GetEmptyRuxBuff(family); }

IRuxRef *CreateRuxRef()
{
    // Counted like any reference object: the caller's Release frees it.
    RUX2::CRuxRef *r = new RUX2::CRuxRef();
    r->CRef::AddRef();
    return r;
}
