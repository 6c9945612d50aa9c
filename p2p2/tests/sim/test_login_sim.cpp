// The login engine with this library's traits on the simulated internet
// (the cases are p2p/tests/sim/login_sim_cases.cpp).

#include "sim_login.h"
#include "zolt_device.h"

namespace sim {

const LoginGeneration &TestedLogin()
{
    static const LoginGeneration g = {
        "second", &zolt2_LoginTraits(),
        false,  // the first keep-NAT run is a period after the start
        true,   // the failed count goes up every run
        true,   // one miss slows even a device at 1 s to 10 s
        true,   // the sockets and tasks bits reach the callback
        0,      // serial numbers from 0
    };
    return g;
}

}  // namespace sim
