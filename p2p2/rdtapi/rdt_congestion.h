#ifndef RDT_CONGESTION_H
#define RDT_CONGESTION_H

// The sender's arithmetic: the cubic congestion window (in packets), the
// retransmission time-out from round-trip samples, and the send thread's
// pause. Integer arithmetic in microseconds, as peers of this protocol do it.

#include <stdint.h>

namespace rdt {

const int64_t kDefaultRtoUs = 500000;
const int64_t kRtoGranularityUs = 500000;
const int64_t kMaxRtoUs = 1500000;
const uint16_t kInitialWindow = 1000;
const uint16_t kWindowCap = 65000;
const uint32_t kWindowFloor = 80;

// Integer cube root, three bits per step over 33 bits.
uint32_t CubeRoot(uint64_t x);

struct Cubic {
    uint16_t window = 0;    // packets
    uint16_t lastLoss = 0;  // window at the last loss
    bool capped = false;
    uint64_t epochUs = 0;
};

// Recomputes the window at now: lastLoss + 0.4 (t - K)^3 with
// K = cbrt(lastLoss / 2) seconds, at most the items in the send list and at
// least the floor shared by `channels` (at least 1 packet).
void UpdateWindow(Cubic *c, uint64_t nowUs, uint32_t listCount, uint32_t channels);

// A loss of an item sent while the window was `windowAtSend`: a new epoch.
void StartEpoch(Cubic *c, uint64_t nowUs, uint16_t windowAtSend, uint32_t listCount, uint32_t channels);

struct Rtt {
    bool have = false;
    int64_t srtt = 0;
    int64_t var = 0;
    int64_t rto = kDefaultRtoUs;
};

void RttSample(Rtt *r, int64_t sampleUs);

// How long the send thread rests after a round whose next wait is waitMs:
// it sleeps 20 ms steps and adds the time since the round ended after each,
// so the rest ends at the first k with 20 + 40 + ... + 20k >= waitMs.
uint64_t PauseUs(uint32_t waitMs);

}  // namespace rdt

#endif
