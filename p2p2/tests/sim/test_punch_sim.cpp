// The try-port and NAT engines with this library's traits on the simulated
// internet (the cases are p2p/tests/sim/punch_sim_cases.cpp).

#include "sim_punch.h"
#include "zolt_nat_type.h"
#include "zolt_try_port.h"

namespace sim {

const PunchGeneration &TestedPunch()
{
    static const PunchGeneration g = {
        "second", &zolt2_TryPortTraits(), &zolt2_NatTraits(),
        true,   // port guessing makes the extra sockets too
        0,      // a sweep after the pause starts at socket 0
        true,   // the last socket's step pauses
        1,      // a client's task runs every 1 ms
        true,   // a session keeps the sockets that answered its client too
        true,   // the task's lifetime is a minute
        false,  // no log lines of these
        false,  // equal answers make a UDP-blocked host's type 2
        false,  // the refresh's 25 s count from the last refresh
        false,  // an unmoved port is compared with the last report alone
    };
    return g;
}

}  // namespace sim
