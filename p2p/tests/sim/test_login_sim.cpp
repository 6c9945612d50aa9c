// The login engine with the classic library's traits on the simulated
// internet (the cases are login_sim_cases.cpp).

#include "sim_login.h"
#include "zolt_device_login.h"

namespace sim {

const LoginGeneration &TestedLogin()
{
    static const LoginGeneration g = {
        "classic", &zolt_ClassicLoginTraits(),
        true,   // the first keep-NAT run is at once
        false,  // the failed count goes up per run that sent
        false,  // one miss at 1 s keeps 1 s
        false,  // the sockets and tasks bits stay quiet
        1,      // serial numbers from 1
    };
    return g;
}

}  // namespace sim
