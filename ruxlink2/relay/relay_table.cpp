/*
 * Holds a relay server's forwarding entries, keyed by the channel id in a packet's tail: side A is
 * the first sender of a register, side B the next different one. CA2s2bList is one locked map;
 * CA2s2bListEX spreads ids over buckets that share one entry total and counts refused
 * registrations and dropped forwards. Register creates or completes entries, TransBuff forwards a
 * packet to the other side and refreshes its life, and ClearTimeOutNode ages entries and removes
 * spent ones.
 */
#include "relay_table.h"

#include "packet/rux_wire.h"
#include "runtime/rux_buff.h"
#include "runtime/service_traits.h"
#include "udp/udp_set.h"

namespace RUX2 {

static bool Same(const TransSide &s, const sockaddr_in &a)
{
    return s.set && s.addr.sin_addr.s_addr == a.sin_addr.s_addr && s.addr.sin_port == a.sin_port;
}

static void Fill(TransSide &s, CRuxBuff *b)
{
    s.sock = b->recvSock;
    s.addr = b->FromAddr();
    s.set = true;
}

bool CA2s2bList::Register(CRuxBuff *b, int cap)
{
    uint32_t id = b->GetTail();
    const sockaddr_in &from = b->FromAddr();
    int life = traits_->relayEntryLife;
    CSubLock g(*this);
    auto it = map_.find(id);
    if (it == map_.end()) {
        // The shared total is raised before inserting and lowered again on refusal, so buckets
        // working at once cannot both pass the cap; e.g. cap 100 with total 100 gets 100 back and
        // is refused.
        if (total_ != nullptr && total_->fetch_add(1) >= cap) {
            total_->fetch_sub(1);
            return false;
        }
        TransInfo &e = map_[id];
        e.id = id;
        Fill(e.a, b);
        e.life = life;
        return true;
    }
    TransInfo &e = it->second;
    if (Same(e.a, from)) return true;  // side A's registrations do not refresh the entry
    // A different sender when B is already set either resets the entry or, by default, replaces B.
    if (e.b.set && !Same(e.b, from)) {
        if (traits_->thirdSenderTakesSideA) {
            // A third sender starts the entry over as its side A, with no life left.
            e = TransInfo();
            e.id = id;
            Fill(e.a, b);
            return true;
        }
        Fill(e.b, b);
    } else if (!e.b.set) {
        Fill(e.b, b);
    }
    e.life = life;
    return true;
}

bool CA2s2bList::TransBuff(CRuxBuff *b, CUdp *udp)
{
    uint32_t id = b->GetTail();
    const sockaddr_in &from = b->FromAddr();
    TransSide to;
    {
        CSubLock g(*this);
        auto it = map_.find(id);
        if (it == map_.end()) return false;
        TransInfo &e = it->second;
        // The sender decides the direction: from A to B, from B to A.
        if (Same(e.a, from)) {
            to = e.b;
        } else if (Same(e.b, from)) {
            to = e.a;
        } else {
            return false;  // only the two registered sides talk through an entry
        }
        // An entry with only side A forwards nothing yet.
        if (!to.set) return false;
        e.life = traits_->relayEntryLife;
    }
    const PacketLayout &L = b->Layout();
    // Sending happens after the lock is released; the to-forward flag is cleared and the forwarded
    // flag set.
    b->SetFlags(static_cast<uint16_t>((b->GetFlags() & ~L.toForwardBit) | L.forwardedBit));
    b->SetToAddr(reinterpret_cast<const sockaddr *>(&to.addr));
    // The packet leaves through the socket the target side registered on.
    udp->__DSendRuxBuff(to.sock, b);
    return true;
}

void CA2s2bList::ClearTimeOutNode()
{
    CSubLock g(*this);
    for (auto it = map_.begin(); it != map_.end();) {
        // The decrement follows the test: life 2 survives two sweeps and is erased on the third,
        // lowering the shared total with it.
        if (it->second.life-- <= 0) {
            it = map_.erase(it);
            if (total_ != nullptr) total_->fetch_sub(1);
        } else {
            ++it;
        }
    }
}

void CA2s2bList::ClearAllNodes()
{
    CSubLock g(*this);
    // The bucket's size is taken off the shared total before clearing, so the total keeps matching
    // the entries.
    if (total_ != nullptr) total_->fetch_sub(static_cast<int>(map_.size()));
    map_.clear();
}

bool CA2s2bList::Find(uint32_t id, TransInfo &out)
{
    CSubLock g(*this);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    out = it->second;
    return true;
}

int CA2s2bList::Count()
{
    CSubLock g(*this);
    return static_cast<int>(map_.size());
}

CA2s2bListEX::CA2s2bListEX(const ServiceTraits *traits)
{
    // Every bucket gets the same traits and the address of the one total_, so the cap counts
    // entries across all buckets.
    for (auto &b : buckets_) b.SetTraits(traits, &total_);
}

void CA2s2bListEX::Register(CRuxBuff *b, int cap)
{
    if (!Bucket(b->GetTail()).Register(b, cap)) refused_.fetch_add(1, std::memory_order_relaxed);
}

bool CA2s2bListEX::TransBuff(CRuxBuff *b, CUdp *udp)
{
    bool sent = Bucket(b->GetTail()).TransBuff(b, udp);
    if (!sent) dropped_.fetch_add(1, std::memory_order_relaxed);
    return sent;
}

void CA2s2bListEX::ClearTimeOutNode()
{
    for (auto &b : buckets_) b.ClearTimeOutNode();
}

void CA2s2bListEX::ClearAllNodes()
{
    for (auto &b : buckets_) b.ClearAllNodes();
}

int CA2s2bListEX::Count()
{
    int n = 0;
    // Each bucket is locked in turn, so the sum is not taken at a single instant.
    for (auto &b : buckets_) n += b.Count();
    return n;
}

}  // namespace RUX2
