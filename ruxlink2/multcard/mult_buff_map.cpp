/*
 * Keeps a multi-card stream's buffers keyed by 16-bit sequence number, each entry holding one
 * reference, with a count and a payload total that leave out the 3-byte data header; every method
 * takes the map's own lock.
 */
#include "mult_buff_map.h"

#include "runtime/rux_buff.h"
#include "runtime/rux_library.h"

namespace RUX2 {

static const int kDataHead = 3;

int CMultCardBuffMap::AddBuff(uint16_t seq, CRuxBuff *b)
{
    CSubLock g(*this);
    // A number already present is refused without taking a reference or changing the count and
    // total.
    if (!map_.emplace(seq, b).second) return 0;
    b->AddRef();
    ++count_;
    total_ += b->GetLen() - kDataHead;
    return 1;
}

CRuxBuff *CMultCardBuffMap::GetBuff(uint16_t seq)
{
    CSubLock g(*this);
    auto it = map_.find(seq);
    if (it == map_.end()) return nullptr;
    it->second->AddRef();
    return it->second;
}

void CMultCardBuffMap::RemoveBuff(uint16_t seq)
{
    CRuxBuff *b = nullptr;
    {
        CSubLock g(*this);
        auto it = map_.find(seq);
        if (it == map_.end()) {
            lib_->Log("remove buff faild %d\n", seq);
            return;
        }
        b = it->second;
        map_.erase(it);
        --count_;
        total_ -= b->GetLen() - kDataHead;
    }
    b->Release();
}

int CMultCardBuffMap::GetBuffSize()
{
    CSubLock g(*this);
    return total_;
}

int CMultCardBuffMap::GetCount()
{
    CSubLock g(*this);
    return count_;
}

void CMultCardBuffMap::Clear()
{
    std::map<uint16_t, CRuxBuff *> out;
    {
        CSubLock g(*this);
        out.swap(map_);
        count_ = 0;
        total_ = 0;
    }
    // References are dropped only after the lock is let go, as in RemoveBuff.
    for (auto &e : out) e.second->Release();
}

}  // namespace RUX2
