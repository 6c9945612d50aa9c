// The LAN engine with this library's traits and message readers on the
// simulated network (the cases are p2p/tests/sim/lan_sim_cases.cpp).

#include "sim_lan.h"
#include "zolt_lan_search.h"
#include "zolt_message_codec.h"

namespace {

bool answer(const uint8_t *payload, size_t len, p2plan::Answer *a)
{
    zolt2::LanSearchR m;
    if (zolt2::DecodeLanSearchR(payload, len, m) != 0) return false;
    *a = zolt2_LanAnswerOf(m, len);
    return true;
}

}  // namespace

namespace sim {

const LanGeneration &TestedLan()
{
    static const LanGeneration g = {
        "second", &zolt2_LanTraits(), zolt2_LanRequestOf, answer,
        1,      // 100 ms by 50: a send while more than an interval is left
        true,   // the first acceptance is repeated too
        false,  // a search's answer carries no identity
        false,  // the device list takes answers only while its search runs
        false,  // only a device answers
        false,  // a search naming another device is not
        false,  // a stopped connect's queued requests still go
        true,   // an equal send waiting is not queued twice
        "",
    };
    return g;
}

}  // namespace sim
