/*
 * Holds sent packets in a ring of slots_ slots indexed by sequence mod slots_, with each slot
 * keeping one reference, and tracks held bytes, acked-but-still-held counts and loss marks.
 * Storage is allocated by the first Add after InitPTSize, and GetBuff checks the stored sequence
 * so a slot holding another sequence is not returned.
 */
#include "buff_map.h"

#include "runtime/rux_library.h"
#include "seq16.h"

namespace RUX2 {

void CBuffMapLists::InitPTSize(int n)
{
    Clear();
    if (n < 1) n = 1;
    if (n > 32768) n = 32768;  // the window must stay inside half the 16-bit sequence space
    slot_.clear();
    slot_.shrink_to_fit();
    slots_ = n;
    packets_ = 0;
    bytesHeld = bytesAckedNotRemoved = 0;
    ackedNotRemoved = 0;
    lostBytes = sentBytes = 0;
    highestSent = lastAdded = 0;
}

int CBuffMapLists::Add(CRuxBuff *p)
{
    if (slots_ <= 0) return 0;
    if (slot_.empty()) slot_.assign(static_cast<size_t>(slots_), Slot());
    uint16_t seq = p->GetIndex();
    Slot &s = slot_[seq % slots_];
    // An occupied slot refuses the packet with 0, even when it holds a different sequence that
    // maps to the same slot.
    if (s.p != nullptr) return 0;
    lastAdded = seq;
    p->AddRef();
    s.p = p;
    s.seq = seq;
    s.acked = p->acked.load(std::memory_order_relaxed) != 0;
    ++packets_;
    bytesHeld += p->GetDataLen();
    return 1;
}

CRuxBuff *CBuffMapLists::GetBuff(uint16_t seq) const
{
    if (slot_.empty() || packets_ == 0) return nullptr;
    const Slot &e = slot_[seq % slots_];
    return e.seq == seq ? e.p : nullptr;
}

void CBuffMapLists::SetAcked(uint16_t seq)
{
    if (slot_.empty()) return;
    Slot &e = slot_[seq % slots_];
    if (e.p != nullptr && e.seq == seq) e.acked = true;
}

int CBuffMapLists::Remove(uint16_t seq)
{
    CRuxBuff *p = Take(seq);
    if (p == nullptr) return 0;
    CReleaseBatch::Release(p);
    return 1;
}

CRuxBuff *CBuffMapLists::Take(uint16_t seq)
{
    CRuxBuff *p = GetBuff(seq);
    if (p == nullptr) return nullptr;
    int len = p->GetDataLen();
    // The counters are adjusted by the packet's own acked flag, not by the slot's copy.
    if (p->acked.load(std::memory_order_relaxed) != 0) {
        --ackedNotRemoved;
        bytesAckedNotRemoved -= len;
    }
    --packets_;
    bytesHeld -= len;
    // The map's reference passes to the caller, who must release it; Remove does so through
    // CReleaseBatch.
    slot_[seq % slots_] = Slot();
    return p;
}

void CBuffMapLists::Clear()
{
    for (Slot &e : slot_) {
        if (e.p != nullptr) e.p->Release();
        e = Slot();
    }
    bytesHeld = 0;
    packets_ = 0;
    bytesAckedNotRemoved = 0;
    ackedNotRemoved = 0;
}

void CBuffMapLists::OnCheckedBuff(int len)
{
    bytesAckedNotRemoved += len;
    ++ackedNotRemoved;
    firstSendUnacked -= len;
}

int64_t CBuffMapLists::NoCheckBuff(uint16_t first, int64_t limit)
{
    int64_t bytes = 0;
    if (packets_ == 0) return 0;
    int span = DistanceSegment2(first, highestSent);
    if (span < 0) return 0;
    // Capped so the walk never visits a slot twice: with first 100 and highestSent 104, it checks
    // sequences 100 to 104.
    if (span >= slots_) span = slots_ - 1;
    for (int j = 0; j <= span && bytes < limit; ++j) {
        CRuxBuff *p = GetBuff(static_cast<uint16_t>(first + j));
        if (p == nullptr || p->acked.load(std::memory_order_relaxed) != 0) continue;
        if (p->lossMark.load(std::memory_order_relaxed) != 0) continue;
        // Skips packets that are acked, already marked lost, or never sent, and the loop stops
        // once bytes reaches limit, possibly passing it by the last packet.
        if (p->sendState.load(std::memory_order_acquire) == kSendNew && p->firstSends == 0) continue;
        p->lossMark.store(1, std::memory_order_relaxed);
        bytes += p->GetDataLen();
    }
    return bytes;
}

void CBuffMapLists::PrintBuffs() const
{
    for (const Slot &e : slot_) {
        if (e.p != nullptr) e.p->Library()->Log("buff seg:%d - %d\n", e.p->GetIndex(), e.p->acked.load());
    }
}

}  // namespace RUX2
