#ifndef ZOLT_PUNCH_GATE_H
#define ZOLT_PUNCH_GATE_H

// This library's side of the shared connect gate (connect_gate.h): which
// punch messages it takes, and which knocks a device expects. The calls are
// made under gSessionLock (the packet handler holds it), the reset before
// the library's threads start.

#include <stddef.h>
#include <stdint.h>

#include "connect_engine.h"
#include "zolt_random_id.h"

struct ZoltRx;
struct ZoltSessionRecord;
namespace zolt2 {
struct Knock;
}

// The datagram came from a server of list `list`: its address and, when
// `same_port`, its port.
bool zolt_FromListedServer(int list, const ZoltRx &rx, bool same_port);

// Whether the punch message `p` is taken: from a server of the list of the
// UID it names, or (short form, on a device) from a local client naming
// itself. A refused one is counted and logged; `*server` tells which.
bool zolt_PunchTaken(const ZoltRx &rx, const p2pconn::PunchTarget &p, bool *server);
// A punch message of a server that the device acts on (`payload`/`len` as
// received): it expects the knocks of the peers it names.
void zolt_ArrangePunch(const uint8_t *payload, size_t len);
// The device answered a search of a client on its local network.
void zolt2_ArrangeLanPeer(const char *host, uint16_t port_n);
// Whether a device takes knock-family message `k` for no connected session;
// one it does not is counted and logged.
bool zolt_KnockExpected(const ZoltRx &rx, const zolt2::Knock &k);
// Whether knock-family message `k` for connected session `s` comes from the
// session's peer: from an address a server's punch for it named, or one its
// peer holds. Only then may a confirmation move the session to its sender,
// or a knock be answered. One that does not is counted and logged.
bool zolt_FromSessionPeer(const ZoltRx &rx, const zolt2::Knock &k, const ZoltSessionRecord &s);
// Whether a relay server's word to this device is taken (its knock, and the
// relay session information that completes the record the knock made
// ready): from a server of this device's own list (any port) or over a TCP
// connection the library made. One that is not is counted and logged.
bool zolt_FromOwnServer(const ZoltRx &rx);
// Forgets what a server's punch for client `id` arranged (the device gave
// that client's pre-session to another): its knocks are no longer expected.
void zolt2_ForgetArrangement(const ZoltRandomID &id);
// Forgets every arrangement (the library starts).
void zolt2_ResetArrangements(void);

#endif
