#include "rux1_runtime.h"

#include <stddef.h>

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

#define W(f) static_cast<int8_t>(offsetof(::RuxCfg, f) / sizeof(int32_t))

// The first generation's 18 words: no message-enable or written-report word
// (messages always flow, written events are always raised), no file-mode word.
const RUX2::CfgLayout kRux1CfgLayout = {
    18,
    {W(apply), W(msgWindow), W(dataWindow), W(packetSize), W(lossTolerance), W(fixedRate), W(maxRate), W(minRate),
     W(coalesce), W(gatherWhole), -1, W(resendDistance), W(ackInterval), W(ackDelay), W(rttDivisor), -1, -1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
    {0, 256, 8192, 1024, 50, 0, 0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 50, 50},
};

#undef W

static unsigned long long AddrKey(const void *a, unsigned long x) { return Addr2Int64(a, x); }

RUX2::RuxLibrary &Rux1Library()
{
    // Never destroyed, like the RUX2 library: engines left running at exit stay valid.
    static RUX2::RuxLibrary *lib = [] {
        RUX2::RuxTraits t{1, 999, "", false, &kRux1Layout, &kRux1Services};
        t.cfgLayout = &kRux1CfgLayout;
        t.addrKey = AddrKey;
        t.streamFifos = true;
        t.firstGenWindow = true;
        t.streamPools = 8;
        t.firstGenLog = true;
        return new RUX2::RuxLibrary(t);
    }();
    return *lib;
}

RUX2::IRuxlink *CreateEngine() { return RUX2::CreateRuxlinkIn(Rux1Library()); }

}  // namespace RUX1

using RUX1::Rux1Library;

// The global classes share their slots with the RUX2 classes the objects
// implement: the pointers are handed over as they are.
template <typename G, typename R>
static G *Global(R *p)
{
    return reinterpret_cast<G *>(p);
}

IRuxlink *CreateRuxlink() { return Global<IRuxlink>(RUX2::CreateRuxlinkIn(Rux1Library())); }
IRuxLock *CreateRuxLock() { return Global<IRuxLock>(static_cast<RUX2::IRuxLock *>(new RUX2::CRuxLock())); }
IRuxEvent *CreateRuxEvent() { return Global<IRuxEvent>(static_cast<RUX2::IRuxEvent *>(new RUX2::CRuxEvent())); }
IRuxFifoList *CreateRuxList()
{
    return Global<IRuxFifoList>(static_cast<RUX2::IRuxFifoList *>(new RUX2::CRuxFifoList(&Rux1Library())));
}
IRuxTime *CreateRuxTime() { return Global<IRuxTime>(static_cast<RUX2::IRuxTime *>(new RUX2::CRuxTime())); }
IRuxThread *CreateRuxThread() { return Global<IRuxThread>(static_cast<RUX2::IRuxThread *>(new RUX2::CRuxThread())); }
IRuxFile *CreateRuxFile() { return Global<IRuxFile>(static_cast<RUX2::IRuxFile *>(new RUX2::CRuxFile())); }
IRuxBuff *CreateRuxBuff(int family)
{
    return Global<IRuxBuff>(static_cast<RUX2::IRuxBuff *>(Rux1Library().GetEmptyRuxBuff(family)));
}

IRuxRef *CreateRuxRef()
{
    // Counted like any reference object: the caller's Release frees it.
    RUX2::CRuxRef *r = new RUX2::CRuxRef();
    r->CRef::AddRef();
    return Global<IRuxRef>(static_cast<RUX2::IRuxRef *>(r));
}
