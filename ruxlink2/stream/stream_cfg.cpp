#include "stream_cfg.h"

#include <stddef.h>

#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

#define W(f) static_cast<int8_t>(offsetof(RuxCfg, f) / sizeof(int32_t))

// RUX2's 22 words; every setting has one, the round-trip divisor excepted
// (word 18 is read by no RUX2 rule).
const CfgLayout kRux2CfgLayout = {
    22,
    {W(apply), W(msgWindow), W(dataWindow), W(packetSize), W(lossTolerance), W(fixedRate), W(maxRate), W(minRate),
     W(coalesce), W(gatherWhole), W(fileMode), W(reorderDistance), W(ackInterval), W(ackDelay), -1, W(msgEnabled),
     W(writeReport)},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 1, 1},
    {0, 256, 4096, 1024, 50, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 50, 50, 1, 1, 0},
};

#undef W

}  // namespace RUX2
