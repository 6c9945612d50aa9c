// The servers engine with the classic library's traits on the simulated
// internet (the cases are servers_sim_cases.cpp).

#include "kestrix.h"
#include "sim_servers.h"
#include "zolt_servers.h"

namespace sim {

const ServersGeneration &TestedServers()
{
    static const ServersGeneration g = {
        "classic",
        &zolt_ClassicServersTraits(),
        true,                     // a master without a port is asked (it has an address)
        false,                    // a master 0.0.0.0 is not
        ZOLT_ER_CONNECT_STOPPED,  // a stopped query
        5000,                     // the check: 50 rounds
        32,                       // a list holds as many servers as a session has entries
        32,                       // ... and takes as many of an answer
        false,                    // a port change stores the new WAN address
        true,                     // a forgotten device's record is cleared
        false,                    // a forced query's answer joins the list
    };
    return g;
}

}  // namespace sim
