/*
 * Builds and runs one library's shared instances. The constructor reads the peer limits from the
 * environment and creates sixteen buffer pools, eight per family. EngineCreated and
 * EngineDestroyed start and stop the timer as the library reference crosses 2 and 1, both under
 * the start-up lock. Pools are handed out round-robin per family, and packet buffers that full
 * pools let go are parked in a bounded stash that family 0's pools draw from first. Every log line
 * goes through VLog to standard output and the configured sink.
 */
#include "rux_library.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace RUX2 {

static int64_t EnvInt(const char *name, int64_t def, int64_t lo, int64_t hi)
{
    const char *v = getenv(name);
    // A variable that is unset, empty, not wholly decimal, or outside [lo, hi] yields the default:
    // "12x", or 0 against a minimum of 1, both give def.
    if (v == nullptr || *v == '\0') return def;
    char *end = nullptr;
    long long n = strtoll(v, &end, 10);
    if (end == v || *end != '\0' || n < lo || n > hi) return def;
    return n;
}

RuxLibrary::RuxLibrary(const RuxTraits &traits) : traits_(traits), ref_(1), timer_(this), tools_(this)
{
    memset(&cfg_, 0, sizeof(cfg_));
    // 64LL << 20 is 64 MiB.
    limits_.maxRecordBytes = EnvInt("RUX_MAX_RECORD_BYTES", 64LL << 20, 1, 0x7FFFFFFF);
    limits_.maxHalfOpen = static_cast<int>(EnvInt("RUX_MAX_HALF_OPEN", 1024, 1, 65536));
    limits_.servePeers = static_cast<int>(EnvInt("RUX_PEER_SERVICES", 1, 0, 1));
    limits_.maxRendezvous = static_cast<int>(EnvInt("RUX_MAX_RENDEZVOUS", 4096, 1, 1000000));
    limits_.maxRelayChannels = static_cast<int>(EnvInt("RUX_MAX_RELAY_CHANNELS", 4096, 1, 1000000));
    // Packet buffers (family 0) come with room for a whole packet, so a
    // buffer that carried an acknowledgement never regrows for data.
    stash_.reserve(kStashMax);
    // Pools 0 to 7 make family-0 packet buffers, preferring a parked buffer over a new allocation;
    // pools 8 to 15 make plain buffers for family 1.
    for (int i = 0; i < 16; ++i) {
        const bool packet = i < 8;
        pools_[i] = new CTemplRefPool<CRuxBuff>([this, packet] {
            if (!packet) return new CRuxBuff(this);
            CRuxBuff *b = TakeParkedBuff();
            return b != nullptr ? b : CRuxBuff::NewPacket(this);
        });
    }
    counters_[0].store(0);
    counters_[1].store(0);
}

CTemplRefPool<CRuxBuff> *RuxLibrary::GetRuxPool(int family)
{
    int f = family != 0 ? 1 : 0;
    // The uint8_t counter wraps at 256, which 8 divides, so the rotation stays even: family 1 at
    // count 13 gets pool 8 + 5 = 13.
    uint8_t c = counters_[f].fetch_add(1, std::memory_order_relaxed);
    return pools_[f * 8 + (c % 8)];
}

int RuxLibrary::PoolIndex(CTemplRefPool<CRuxBuff> *pool) const
{
    for (int i = 0; i < 16; ++i) {
        if (pools_[i] == pool) return i;
    }
    return -1;
}

CRuxBuff *RuxLibrary::GetEmptyRuxBuff(int family) { return GetRuxPool(family)->GetNewRef(); }

void RuxLibrary::TrimPools()
{
    for (int family = 0; family < 2; ++family) {
        // Sixteen calls per family walk the rotation, so each pool of eight is checked twice
        // unless other threads take pools meanwhile.
        for (int i = 0; i < 16; ++i) GetRuxPool(family)->CheckPool();
    }
    // Kept storage drains at the pools' pace once it is no longer taken.
    size_t n;
    {
        std::lock_guard<std::mutex> g(stashLock_);
        n = stash_.size();
    }
    // At most kStashTrim parked buffers are freed per trim: with 500 parked, 340 stay.
    FreeParked(n > kStashTrim ? n - kStashTrim : 0);
}

void RuxLibrary::ClearPools()
{
    for (int i = 0; i < 16; ++i) pools_[i]->Clear();
    // Keep 0: every parked buffer is freed.
    FreeParked(0);
}

CRuxBuff *RuxLibrary::TakeParkedBuff()
{
    std::lock_guard<std::mutex> g(stashLock_);
    if (stash_.empty()) return nullptr;
    CRuxBuff *b = stash_.back();
    stash_.pop_back();
    return b;
}

bool RuxLibrary::ParkBuff(CRuxBuff *b)
{
    std::lock_guard<std::mutex> g(stashLock_);
    // A full stash refuses, and the caller then deletes the buffer itself.
    if (stash_.size() >= kStashMax) return false;
    stash_.push_back(b);
    return true;
}

void RuxLibrary::FreeParked(size_t keep)
{
    // Buffers are moved out under the lock and deleted after it is released, so deletion never
    // holds up parking or taking.
    std::vector<CRuxBuff *> out;
    {
        std::lock_guard<std::mutex> g(stashLock_);
        while (stash_.size() > keep) {
            out.push_back(stash_.back());
            stash_.pop_back();
        }
    }
    for (CRuxBuff *b : out) delete b;
}

void RuxLibrary::GlobalInit()
{
    // Pools exist from construction; the defaults are rewritten every time,
    // the initialised flag last.
    cfg_.majorVersion = traits_.majorVersion;
    cfg_.minorVersion = traits_.minorVersion;
    cfg_.timerTick = 5;
    cfg_.tuning1 = 50;
    cfg_.tuning2 = 150;
    cfg_.rttLimit = 1500;
    cfg_.reserved1 = 0;
    cfg_.reserved2 = 1;
    cfg_.reserved3 = 0;
    memset(cfg_.tempSuffix, 0, sizeof(cfg_.tempSuffix));
    // Copies five characters; the memset leaves the rest as terminators.
    memcpy(cfg_.tempSuffix, ".TRUX", 5);
    cfg_.logSink = nullptr;
    cfg_.logOff = 0;
    cfg_.initialised = 1;
}

void RuxLibrary::EngineCreated()
{
    std::lock_guard<std::mutex> g(startLock_);
    // Only the call that takes the reference from 1 to 2 initialises and starts the timer; the
    // banner prints at most once in the library's life, even across restarts.
    if (ref_.AddRef() == 2) {
        GlobalInit();
        if (traits_.banner && !bannerPrinted_) {
            bannerPrinted_ = true;
            PrintBanner();
        }
        timer_.Start();
    }
}

void RuxLibrary::EngineDestroyed()
{
    std::lock_guard<std::mutex> g(startLock_);
    // Keeps a destroy with no engine from releasing the library's own base reference.
    if (ref_.GetRef() <= 1) return;  // no engine left to account for
    if (ref_.Release() == 1) {
        timer_.Stop();
        cfg_.initialised = 0;
        ClearPools();
    }
}

void RuxLibrary::PrintBanner()
{
    // A 96-star frame around the version text centred on a blank line: a 10-character text starts
    // at column 43.
    char stars[97];
    memset(stars, '*', 96);
    stars[96] = 0;
    char blank[97];
    memset(blank, ' ', 96);
    blank[0] = blank[95] = '*';
    blank[96] = 0;
    char ver[32];
    snprintf(ver, sizeof(ver), "Ver: %d.%03d", cfg_.majorVersion, cfg_.minorVersion);
    char line[97];
    memcpy(line, blank, sizeof(line));
    size_t vl = strlen(ver);
    memcpy(line + (96 - vl) / 2, ver, vl);
    Log("%s\n", stars);
    Log("%s\n", blank);
    Log("%s\n", line);
    Log("%s\n", blank);
    Log("%s\n", stars);
}

// Everything the RUX libraries print leaves here, on standard output.
static void ConsoleWrite(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

// The consistency report has no library behind it and no prefix.
void RuxReportLine(const char *file, int line)
{
    // Only the base name after the last slash is printed.
    const char *base = strrchr(file, '/');
    char text[512];
    snprintf(text, sizeof(text), "file: %s line: %d\n", base != nullptr ? base + 1 : file, line);
    ConsoleWrite(text);
}

void RuxLibrary::Log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    VLog(fmt, ap);
    va_end(ap);
}

void RuxLibrary::VLog(const char *fmt, va_list ap)
{
    // With logging off, the line is dropped before formatting; longer texts are cut to 2047
    // characters, and the prefix shares the same 2048 bytes.
    if (cfg_.logOff != 0) return;
    char text[2048];
    vsnprintf(text, sizeof(text), fmt, ap);
    char line[2048];
    memset(line, 0, sizeof(line));
    snprintf(line, sizeof(line), "%s%s", traits_.logPrefix, text);
    ConsoleWrite(line);
    // The sink gets the prefixed line after the console does.
    if (cfg_.logSink != nullptr) cfg_.logSink->OnLog(line);
}

}  // namespace RUX2
