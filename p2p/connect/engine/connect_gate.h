#ifndef P2P_CONNECT_GATE_H
#define P2P_CONNECT_GATE_H

// Who may make a peer-to-peer end send to others, for both generations.
//
// A punch message makes a device knock at every address it names and log in
// again towards its sender: a device takes it from its own servers only (the
// short form also from a client on its local network that names itself).
// A knock, knock answer or confirmation for no connected session makes a
// device answer and, for the answers, a session: it takes one only where an
// instruction it took expects it, that is from an address such a punch named
// (or from a local client its own search answer reached), within
// kArrangedMs of that instruction. A relay server's knock is taken from the
// device's own servers only; a confirmation that would move a connected
// session's path, only from an address that session's punch named or its
// peer holds. Anything else is dropped (and counted) by the caller.
//
// The table is plain data; a library keeps one and makes every call under
// the lock that guards its sessions. Times are monotonic milliseconds,
// compared modulo 2^32.

#include <netinet/in.h>
#include <stdint.h>

#include "connect_engine.h"

namespace p2pconn {

// The sender is one of `servers`: its address (and its port, when
// `same_port`), or the message came over a TCP connection the library made
// (`stream`), which reaches servers only. A server may send from more ports
// than the one it is listed with, so a device matches the address alone.
// A relay server's knock (it announces a client: the device makes a record
// ready and answers) comes from a server the device logs in to, over UDP
// or over the device's TCP connection to it: a device takes it only so.
bool from_server(const sockaddr_in &src, int stream, const sockaddr_in *servers, int n, bool same_port);

enum PunchSender { PUNCH_REFUSED = 0, PUNCH_FROM_SERVER = 1, PUNCH_FROM_LAN_PEER = 2 };
// Whether a device takes punch message `p` from `src`: from its servers, or
// the short form from a local sender (pelk_addr_class.h) that names itself
// (a client on the local network that found the device by its short search
// answer asks it to knock back at the client).
int punch_sender(bool from_server, const PunchTarget &p, const sockaddr_in &src, bool src_local);

// What servers arranged and what local peers' searches arranged are kept
// apart: the local network's searchers take turns in slots of their own and
// never push out a client whose punch a server arranged.
enum { kArrangedSlots = 32, kLocalPeerSlots = 16, kArrangedAddrs = 13, kArrangedMs = 60000 };
struct Arranged {
    uint32_t until;
    uint8_t used;
    uint8_t has_id;  // 0: answers with any identity (a short-form instruction)
    uint8_t count;
    uint32_t random_id, partial_mac;
    uint32_t ip[kArrangedAddrs];  // network order
};
struct Arrangements {
    Arranged slot[kArrangedSlots];         // a server's punch messages
    Arranged local_peer[kLocalPeerSlots];  // local peers the device answered
};

// A punch message the device took: knocks from every address it names
// (public and local) are expected, with its identity (the short form has
// none). A repeated message for the same identity renews the time.
void arrange_punch(Arrangements &t, const PunchTarget &p, uint32_t now);
// The device answered a search from `peer` on its local network: that
// client's knocks are expected, with any identity (in the local peers'
// slots: a new one there pushes out the local peer that ends first).
void arrange_lan_peer(Arrangements &t, const sockaddr_in &peer, uint32_t now);
// Whether a knock-family message `k` from `src` is expected now. A short
// form carries the low 16 bits of the client's ID only.
bool arranged(const Arrangements &t, const KnockIn &k, const sockaddr_in &src, uint32_t now);
// A confirmation `k` for a session that is connected already moves the
// session's send path to its sender `src`: a better path found after the
// connect (a direct one after the relay, a local one after a public one, the
// socket a peer that knocked from many settled on). Taken only from an
// address a server's punch for this session named, or one the session knows
// its peer by (any port): `t` holds a device's arrangements (null on a
// client, whose connect keeps its punch's addresses in `known`), `known` the
// peer's addresses the session holds.
bool path_move_expected(const Arrangements *t, const KnockIn &k, const sockaddr_in &src, const sockaddr_in *known,
                        int n, uint32_t now);
// Forgets what a server's punch for client (rid, pmac) arranged: that
// client's knocks are no longer expected.
void arrangement_forget(Arrangements &t, uint32_t rid, uint32_t pmac);
void arrangements_clear(Arrangements &t);

}  // namespace p2pconn

#endif
