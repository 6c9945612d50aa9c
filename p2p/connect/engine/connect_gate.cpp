/*
 * Keeps and checks a device's table of expected senders. A punch message it took, or a local
 * search it answered, records which addresses may knock within kArrangedMs, and for punches also
 * which client identity. The knock handlers ask arranged or path_move_expected before they answer.
 * Punches fill the slot table and local searches the local_peer table, both through note and
 * slotFor. A repeat for a live entry with the same identity (or, without one, the same first
 * address) renews its time and merges its addresses.
 */
#include "connect_gate.h"

#include <string.h>

namespace p2pconn {

namespace {

// The comparison works modulo 2^32: with now 0xFFFFFFF0 and until 5 the signed difference is 21,
// so the entry stays live across a wrap.
bool live(const Arranged &a, uint32_t now) { return a.used && (int32_t)(a.until - now) > 0; }

// The slot of this instruction in `table`: the one with its identity (or,
// without one, naming its first address), else a free or timed-out one,
// else the one that ends first.
template <size_t N>
Arranged &slotFor(Arranged (&table)[N], bool has_id, uint32_t rid, uint32_t pmac, uint32_t first_ip, uint32_t now)
{
    Arranged *pick = nullptr;
    for (Arranged &a : table) {
        if (!live(a, now)) {
            // The first free or expired entry is kept as the pick; live entries can no longer
            // replace it, but the scan goes on in case a live entry matches.
            if (!pick || live(*pick, now)) pick = &a;
            continue;
        }
        const bool same = has_id ? a.has_id && a.random_id == rid && a.partial_mac == pmac
                                 : !a.has_id && a.count > 0 && a.ip[0] == first_ip;
        if (same) return a;
        // With no free entry, the live one whose until comes earliest is the one pushed out.
        if (!pick || (live(*pick, now) && (int32_t)(a.until - pick->until) < 0)) pick = &a;
    }
    // Both a reused and a pushed-out entry start zeroed; only a match keeps its addresses.
    memset(pick, 0, sizeof *pick);
    return *pick;
}

void add(Arranged &a, uint32_t ip)
{
    if (ip == 0) return;
    for (int i = 0; i < a.count; ++i)
        if (a.ip[i] == ip) return;
    // Zero addresses and repeats are skipped; past kArrangedAddrs (13, the most arrange_punch can
    // name) further addresses are dropped.
    if (a.count < kArrangedAddrs) a.ip[a.count++] = ip;
}

template <size_t N>
void note(Arranged (&table)[N], bool has_id, uint32_t rid, uint32_t pmac, const sockaddr_in *named, int n, uint32_t now)
{
    if (n <= 0) return;
    Arranged &a = slotFor(table, has_id, rid, pmac, named[0].sin_addr.s_addr, now);
    a.used = 1;
    a.has_id = has_id;
    a.random_id = rid;
    a.partial_mac = pmac;
    // Every note, repeat or not, moves the end to kArrangedMs from now.
    a.until = now + kArrangedMs;
    for (int i = 0; i < n; ++i) add(a, named[i].sin_addr.s_addr);
}

}  // namespace

bool from_server(const sockaddr_in &src, int stream, const sockaddr_in *servers, int n, bool same_port)
{
    if (stream) return true;
    if (src.sin_addr.s_addr == 0) return false;
    for (int i = 0; i < n; ++i)
        if (servers[i].sin_addr.s_addr == src.sin_addr.s_addr && (!same_port || servers[i].sin_port == src.sin_port))
            return true;
    return false;
}

int punch_sender(bool from_server, const PunchTarget &p, const sockaddr_in &src, bool src_local)
{
    if (from_server) return PUNCH_FROM_SERVER;
    const bool itself = p.target.sin_addr.s_addr == src.sin_addr.s_addr && p.target.sin_port == src.sin_port;
    // Only a short-form punch (form 1) is taken, and only from a local sender whose address and
    // port both equal its target.
    return p.form == 1 && src_local && itself ? PUNCH_FROM_LAN_PEER : PUNCH_REFUSED;
}

void arrange_punch(Arrangements &t, const PunchTarget &p, uint32_t now)
{
    // Every address it names: a generation may knock further ones past an
    // unused entry.
    sockaddr_in named[1 + 8 + 4];
    int n = 0;
    named[n++] = p.target;
    for (int k = 0; p.form == 3 && k < 8; ++k) named[n++] = p.extra[k];
    for (int k = 0; p.form != 1 && k < 4; ++k)
        if (p.local[k].sin_port != 0) named[n++] = p.local[k];
    // A short form carries no identity, so its entry keeps zero for both words and expects knocks
    // with any identity.
    const bool has_id = p.form != 1;
    note(t.slot, has_id, has_id ? p.random_id : 0, has_id ? p.partial_mac : 0, named, n, now);
}

void arrange_lan_peer(Arrangements &t, const sockaddr_in &peer, uint32_t now)
{
    note(t.local_peer, false, 0, 0, &peer, 1, now);
}

namespace {

bool expects(const Arranged &a, const KnockIn &k, const sockaddr_in &src, uint32_t now)
{
    if (!live(a, now)) return false;
    if (a.has_id) {
        const bool id = k.long_form ? a.random_id == k.random_id && a.partial_mac == k.partial_mac
                                    : (a.random_id & 0xFFFFu) == (k.random_id & 0xFFFFu);
        if (!id) return false;
    }
    for (int i = 0; i < a.count; ++i)
        if (a.ip[i] == src.sin_addr.s_addr) return true;
    return false;
}

}  // namespace

bool arranged(const Arrangements &t, const KnockIn &k, const sockaddr_in &src, uint32_t now)
{
    for (const Arranged &a : t.slot)
        if (expects(a, k, src, now)) return true;
    for (const Arranged &a : t.local_peer)
        if (expects(a, k, src, now)) return true;
    return false;
}

bool path_move_expected(const Arrangements *t, const KnockIn &k, const sockaddr_in &src, const sockaddr_in *known,
                        int n, uint32_t now)
{
    if (src.sin_addr.s_addr == 0) return false;
    for (int i = 0; i < n; ++i)
        if (known[i].sin_addr.s_addr == src.sin_addr.s_addr) return true;
    return t && arranged(*t, k, src, now);
}

void arrangement_forget(Arrangements &t, uint32_t rid, uint32_t pmac)
{
    for (Arranged &a : t.slot)
        if (a.used && a.has_id && a.random_id == rid && a.partial_mac == pmac) a = Arranged{};
}

void arrangements_clear(Arrangements &t) { memset(&t, 0, sizeof t); }

}  // namespace p2pconn
