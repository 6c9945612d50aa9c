/*
 * Integer arithmetic for the sender. A bit-by-bit cube root feeds the cubic window update, which
 * grows the window from the window at the last loss and bounds it by the send list and a floor
 * shared between channels. StartEpoch resets that growth on a loss. RttSample smooths round-trip
 * samples into the resend time-out, and PauseUs turns the next wait into the send thread's rest.
 */
#include "rdt_congestion.h"

namespace rdt {

// Three bits of x per step, one result bit per step; x is reduced by each accepted (2y+1)^3 -
// (2y)^3 term. Example: x = 27 stays 0 until the step at s = 3, which gives y = 1 and leaves 19;
// the step at s = 0 takes b = 19, giving 3.
uint32_t CubeRoot(uint64_t x)
{
    uint64_t y = 0;
    for (int s = 30; s >= 0; s -= 3) {
        y *= 2;
        uint64_t b = 3 * y * (y + 1) + 1;
        if ((x >> s) >= b) {
            x -= b << s;
            ++y;
        }
    }
    return static_cast<uint32_t>(y);
}

void UpdateWindow(Cubic *c, uint64_t nowUs, uint32_t listCount, uint32_t channels)
{
    if (c->capped) return;
    if (nowUs < c->epochUs) {
        c->epochUs = nowUs;
        return;
    }
    // K in tenths of a second: lastLoss 1000 gives cbrt(500000) = 79, so 7.9 s; d is then
    // microseconds past K, negative before it.
    int64_t k = CubeRoot(static_cast<uint64_t>(c->lastLoss / 2) * 1000);  // tenths of a second
    int64_t d = static_cast<int64_t>(nowUs - c->epochUs) - k * 100000;
    int64_t ms = d / 1000;
    // 0.4 t^3 in whole seconds times milliseconds squared, truncated at each step. Example: d = 2
    // s gives 2*2000/1000 = 4, *2000/1000 = 8, *400/1000 = 3 packets over lastLoss.
    int64_t w = c->lastLoss + ((((d / 1000000) * ms) / 1000 * ms) / 1000 * 400) / 1000;
    if (w >= kWindowCap + 1) {
        c->capped = true;
        c->window = kWindowCap;
        return;
    }
    if (w > static_cast<int64_t>(listCount)) {
        c->window = static_cast<uint16_t>(listCount);
        return;
    }
    int64_t floor = kWindowFloor / (channels ? channels : 1);
    if (floor == 0) floor = 1;
    c->window = static_cast<uint16_t>(w < floor ? floor : w);
}

void StartEpoch(Cubic *c, uint64_t nowUs, uint16_t windowAtSend, uint32_t listCount, uint32_t channels)
{
    c->lastLoss = windowAtSend;
    c->epochUs = nowUs;
    c->capped = false;
    UpdateWindow(c, nowUs, listCount, channels);
}

void RttSample(Rtt *r, int64_t sampleUs)
{
    if (sampleUs < 0) return;
    if (sampleUs > 3600000000ll) sampleUs = 3600000000ll;  // keeps the products in range
    if (!r->have) {
        r->have = true;
        r->srtt = sampleUs;
        r->var = sampleUs / 2;
    } else {
        int64_t diff = r->srtt > sampleUs ? r->srtt - sampleUs : sampleUs - r->srtt;
        r->var = (r->var * 750 + diff * 250) / 1000;
        r->srtt = (sampleUs * 125 + r->srtt * 875) / 1000;
    }
    int64_t spread = 4 * r->var;
    if (spread < kRtoGranularityUs) spread = kRtoGranularityUs;
    r->rto = r->srtt + spread;
    if (r->rto > kMaxRtoUs) r->rto = kMaxRtoUs;
}

uint64_t PauseUs(uint32_t waitMs)
{
    uint64_t k = 1;
    while (10 * k * (k + 1) < waitMs) ++k;
    return k * 20000;
}

}  // namespace rdt
