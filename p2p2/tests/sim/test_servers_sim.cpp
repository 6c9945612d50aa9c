// The servers engine with this library's traits on the simulated internet
// (the cases are p2p/tests/sim/servers_sim_cases.cpp).

#include "sim_servers.h"
#include "zentoa_p2p.h"
#include "zolt_server_lists.h"

namespace sim {

const ServersGeneration &TestedServers()
{
    static const ServersGeneration g = {
        "second",
        &zolt2_ServersTraits(),
        false,                     // a master without a port is not asked
        true,                      // a master 0.0.0.0 with a port is
        ZOLT_ER_SERVER_NO_ANSWER,  // a stopped query
        4900,                      // the check: 49 rounds
        0,                         // lists grow without a bound
        64,                        // an answer gives at most 64 servers
        true,                      // a port change leaves the stored WAN address
        false,                     // a forgotten device keeps its record, its ids -1
        true,                      // a forced query's answer replaces the list
    };
    return g;
}

}  // namespace sim
