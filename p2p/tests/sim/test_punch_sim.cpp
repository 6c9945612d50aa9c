// The try-port and NAT engines with the classic library's traits on the
// simulated internet (the cases are punch_sim_cases.cpp).

#include "sim_punch.h"
#include "zolt_network.h"
#include "zolt_try_port.h"

namespace sim {

const PunchGeneration &TestedPunch()
{
    static const PunchGeneration g = {
        "classic", &zolt_ClassicTryPortTraits(), &zolt_ClassicNatTraits(),
        false,  // port guessing makes no extra sockets
        1,      // a sweep after the pause starts at socket 1
        false,  // an empty step after the last socket, then the pause
        20,     // a guess every 20 ms
        false,  // a session keeps only the socket it reached its peer through
        false,  // the thread runs while nodes are left
        true,   // logs
        true,   // a UDP-blocked answer's type 1 stays against equal answers
        true,   // the refresh's 25 s count from the last try that found them
        true,   // an unmoved port must also be the newest WAN address's
    };
    return g;
}

}  // namespace sim
