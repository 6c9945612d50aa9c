#ifndef CMS_TEST_MASTER_LOG_H
#define CMS_TEST_MASTER_LOG_H

// What the test master (tools/kestrix/kx_server, either generation) holds of
// a device's login, read from its output. The master prints
//   <ms> LOGGEDIN <uid> <udp|tcp> <from>   when it records a login of the device
//   <ms> LOGGEDOUT <uid>                   when the record goes with its TCP connection
// A client that connects by UID asks the master first (the pre-check): it
// must start only once the master holds the device's login. The device's own
// "logged in" line (READY, LOGIN 0) comes when its login call returns, which
// can be before its first login message reached the master or while the
// master lost it; the client then hears "device not logged in" (-90).

#include <string>

#include "ns_processes.h"
#include "wait.h"

namespace cms {
namespace test {

// Far above what a login takes on a loaded machine (a login over TCP after
// the UDP query gave up, or after lost logins, takes a few seconds).
constexpr int kMasterLoginLimitMs = 120000;

struct MasterLogins {
    int recorded = 0;   // LOGGEDIN lines of the UID
    bool held = false;  // the last of its LOGGEDIN and LOGGEDOUT lines is a LOGGEDIN
};

inline MasterLogins MasterLoginsOf(const std::string &log, const std::string &uid)
{
    MasterLogins m;
    const std::string in = " LOGGEDIN " + uid + " ", out = " LOGGEDOUT " + uid;
    for (const std::string &l : Lines(log)) {
        if (Contains(l, in)) {
            ++m.recorded;
            m.held = true;
        } else if (l.size() >= out.size() && l.compare(l.size() - out.size(), out.size(), out) == 0) {
            m.held = false;
        }
    }
    return m;
}

// Waits (bounded) until the master running as `server` in `set` holds a
// login of `uid` recorded after the first `before` (MasterLoginsOf(...).recorded
// read before the device started: a device started again under a UID the
// master knows must have logged in itself).
inline bool WaitMasterHoldsLogin(ProcessSet &set, const std::string &server, const std::string &uid, int before = 0,
                                 int timeout_ms = kMasterLoginLimitMs)
{
    return WaitFor(
        [&] {
            const MasterLogins m = MasterLoginsOf(set.Read(server), uid);
            return m.held && m.recorded > before;
        },
        timeout_ms, 20);
}

}  // namespace test
}  // namespace cms

#endif
