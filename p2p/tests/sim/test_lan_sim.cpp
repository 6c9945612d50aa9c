// The LAN engine with the classic library's traits and message readers on
// the simulated network (the cases are lan_sim_cases.cpp).

#include "kestrix.h"
#include "sim_lan.h"
#include "zolt_lan.h"
#include "zolt_lan_codec.h"

namespace {

bool answer(const uint8_t *payload, size_t len, p2plan::Answer *a)
{
    ZoltLanAnswerMsg m;
    if (zolt_DecodeLanAnswer(payload, len, m) != 0) return false;
    *a = zolt_LanAnswerOf(m);
    return true;
}

}  // namespace

namespace sim {

const LanGeneration &TestedLan()
{
    static const LanGeneration g = {
        "classic", &zolt_ClassicLanTraits(), zolt_LanRequestOf, answer,
        2,      // 100 ms by 50: a send while any time is left
        false,  // the first acceptance goes once
        true,   // a search's answer names the searcher
        true,   // the device list takes answers until it is read
        true,   // any library answers a search
        true,   // a search for all naming another device is answered too
        true,   // a stopped connect's queued requests are dropped
        false,  // equal sends queue twice
        " ",
    };
    return g;
}

}  // namespace sim
