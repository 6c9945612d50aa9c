#ifndef RUXLINK2_RUNTIME_RUX_LIBRARY_H
#define RUXLINK2_RUNTIME_RUX_LIBRARY_H

// The single instances of one RUX library: configuration record, library
// reference, timer thread, tools object and the sixteen packet-buffer pools.
// Each transport generation owns one RuxLibrary; the classes of the runtime
// take the library they belong to, so a second generation runs on the same
// code with instances of its own.
//
// Life cycle: the library reference counts 1 with no engine. The engine
// creation that raises it to 2 initialises (defaults, pools, timer thread);
// the destruction that brings it back to 1 stops the timer and empties the
// pools. Both run under one start-up lock, so a rebuild of an engine on one
// thread cannot race a teardown on another.

#include <stdarg.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "packet/rux_wire.h"
#include "ref_pool.h"
#include "rux_buff.h"
#include "tools_object.h"
#include "service_traits.h"
#include "stream/stream_cfg.h"
#include "timer_tick.h"

namespace RUX2 {

struct RuxTraits {
    int majorVersion;
    int minorVersion;
    const char *logPrefix;  // "rux** " or ""
    bool banner;
    const PacketLayout *layout;
    const ServiceTraits *services;                 // relay, hole punching, media push
    const CfgLayout *cfgLayout = &kRux2CfgLayout;  // numbering and defaults of the stream configuration
    // The first generation's work model: per-stream FIFOs and busy flags,
    // jobs placed round-robin (else every job of a stream on its own queue).
    bool streamFifos = false;
    // The first generation's rate controller, round-trip estimator and resend rule.
    bool firstGenWindow = false;
    // Stream pools of an engine, taken round-robin (each pool has 8 sub-pools).
    int streamPools = 1;
    // The first generation's log wording: a connect logs one fixed line, a
    // dropped stream its two ids.
    bool firstGenLog = false;
    // The tools' address key; null: RUX2's ((x << 32) | (port << 16)) ^ address.
    unsigned long long (*addrKey)(const void *sockaddrIn, unsigned long x) = nullptr;
};

// Limits that protect an engine from its peers; environment variables may
// change them (see README).
struct RuxLimits {
    int64_t maxRecordBytes;  // RUX_MAX_RECORD_BYTES: a longer received record breaks the stream
    int maxHalfOpen;         // RUX_MAX_HALF_OPEN: accepted connects not yet complete, per engine
    int servePeers;          // RUX_PEER_SERVICES: 0 = no relay forwarding and no rendezvous server
    int maxRendezvous;       // RUX_MAX_RENDEZVOUS: registrations a rendezvous server keeps, per engine
    int maxRelayChannels;    // RUX_MAX_RELAY_CHANNELS: channels an engine forwards for, per engine
};

class RuxLibrary {
public:
    explicit RuxLibrary(const RuxTraits &traits);
    RuxLibrary(const RuxLibrary &) = delete;
    RuxLibrary &operator=(const RuxLibrary &) = delete;

    IRuxGlobalCfg *Cfg() { return &cfg_; }
    CRef *LibraryRef() { return &ref_; }
    CTimerTick *TimerTick() { return &timer_; }
    CRuxTools *Tools() { return &tools_; }
    const PacketLayout &Layout() const { return *traits_.layout; }
    const ServiceTraits &Services() const { return *traits_.services; }
    const RuxTraits &Traits() const { return traits_; }
    const RuxLimits &Limits() const { return limits_; }
    void SetLimits(const RuxLimits &l) { limits_ = l; }

    CTemplRefPool<CRuxBuff> *GetRuxPool(int family);
    int PoolIndex(CTemplRefPool<CRuxBuff> *pool) const;
    CRuxBuff *GetEmptyRuxBuff(int family);
    void GetEmptyRuxBuffs(int family, CRuxBuff **out, int n) { GetRuxPool(family)->GetNewRefs(out, n); }
    void TrimPools();  // sixteen trimming steps per family
    void ClearPools();
    // Packet buffers that a full pool let go, kept whole (up to a bound) for
    // the pools' next new one: a burst of releases, as when a window is let
    // go after a loss, is not handed back to the heap only to be taken again
    // a round trip later, and a busy read thread takes buffers that a worker
    // released without allocating. Trimmed and cleared with the pools.
    CRuxBuff *TakeParkedBuff();
    bool ParkBuff(CRuxBuff *b);

    // An engine is created / destroyed (library reference and start-up).
    void EngineCreated();
    void EngineDestroyed();
    void GlobalInit();
    bool BannerPrinted() const { return bannerPrinted_; }

    void Log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void VLog(const char *fmt, va_list ap);

private:
    void PrintBanner();

    RuxTraits traits_;
    RuxLimits limits_;
    IRuxGlobalCfg cfg_;
    CRef ref_;
    CTimerTick timer_;
    CRuxTools tools_;
    std::mutex startLock_;
    bool bannerPrinted_ = false;
    CTemplRefPool<CRuxBuff> *pools_[16];
    std::atomic<uint8_t> counters_[2];
    // 32 MiB of packet room and the buffers around it: a first-generation
    // sender's live packets swing by more than its window of 8192 between
    // acknowledgements, and a smaller stash sent every other new packet to the
    // heap.
    static constexpr size_t kStashMax = 16384;
    static constexpr size_t kStashTrim = 160;  // per trim, as the pools' sixteen steps of ten
    std::mutex stashLock_;
    std::vector<CRuxBuff *> stash_;  // room reserved once: parking allocates nothing
    void FreeParked(size_t keep);
};

// Fresh packet buffers for a run of packets, taken from the pools a batch at a
// time (one pool lock per batch); what is left goes back at the end.
class CBuffStock {
public:
    explicit CBuffStock(RuxLibrary *lib) : lib_(lib) {}
    ~CBuffStock()
    {
        while (n_ > 0) stock_[--n_]->Release();
    }
    CBuffStock(const CBuffStock &) = delete;
    CBuffStock &operator=(const CBuffStock &) = delete;
    CRuxBuff *Take()
    {
        if (n_ == 0) {
            CTemplRefPool<CRuxBuff> *pool = lib_->GetRuxPool(0);
            // Between a round trip's reads idle buffers alone while there are
            // any: a new one in every refill kept making buffers (and touching
            // fresh memory) long after the pools held enough.
            if (fresh_ < kMax) n_ = pool->GetRefs(stock_, kMax, 0);
            if (n_ == 0) n_ = pool->GetRefs(stock_, kMax, fresh_);
        }
        return stock_[--n_];
    }
    // Between the reads of a round trip new buffers are made one at a time
    // (idle ones still come a batch at a time): sixteen made at once cost one
    // read all their first touches, and while a stream starts the pools are
    // still filling (in a round trip's first hundred, every fourteenth read
    // paid some 150 us). A stream's bursts take them sixteen at a time.
    void RoundTrips(bool on) { fresh_ = on ? 1 : kMax; }

private:
    static constexpr int kMax = 16;
    RuxLibrary *lib_;
    CRuxBuff *stock_[kMax];
    int n_ = 0;
    int fresh_ = kMax;
};

}  // namespace RUX2

#endif
