#ifndef RUXLINK2_STREAM_BUFF_MAP_H
#define RUXLINK2_STREAM_BUFF_MAP_H

// Sequence-keyed packet map of a channel: a fixed number of slots, a packet
// lives in slot (sequence mod slots). Every lookup checks that the slot really
// holds the sequence asked for, so a sequence a whole map ahead can never
// stand in for another. Slots are allocated on first use, so a stream that
// never carries data costs no slot memory.

#include <stdint.h>

#include <vector>

#include "runtime/rux_buff.h"

namespace RUX2 {

class CBuffMapLists {
public:
    CBuffMapLists() {}
    ~CBuffMapLists() { Clear(); }
    CBuffMapLists(const CBuffMapLists &) = delete;
    CBuffMapLists &operator=(const CBuffMapLists &) = delete;

    void InitPTSize(int n);
    int Add(CRuxBuff *p);
    int Remove(uint16_t seq);
    // Removes seq's packet and hands its reference to the caller (null: none).
    CRuxBuff *Take(uint16_t seq);
    CRuxBuff *GetBuff(uint16_t seq) const;
    bool Exist(uint16_t seq) const { return GetBuff(seq) != nullptr; }
    void Clear();
    bool IsFullBuffs() const { return packets_ >= slots_; }
    void OnCheckedBuff(int len);
    // Marks outstanding packets (from first up to the highest sent) loss-counted;
    // answers their bytes, stopping at limit.
    int64_t NoCheckBuff(uint16_t first, int64_t limit);
    void PrintBuffs() const;

    int Slots() const { return slots_; }
    // For walks: the slot of seq, and the packet in slot idx when it holds seq.
    int SlotOf(uint16_t seq) const { return slots_ > 0 ? seq % slots_ : 0; }
    CRuxBuff *At(int idx, uint16_t seq) const
    {
        if (slot_.empty()) return nullptr;
        const Slot &e = slot_[static_cast<size_t>(idx)];
        return e.seq == seq ? e.p : nullptr;
    }
    // Whether the packet in slot idx was acknowledged; a walk skips it without
    // touching the packet itself (a cache miss each in a large window).
    bool AckedAt(int idx) const { return slot_[static_cast<size_t>(idx)].acked; }
    void SetAcked(uint16_t seq);
    int Packets() const { return packets_; }

    int64_t bytesHeld = 0;
    int64_t bytesAckedNotRemoved = 0;
    int ackedNotRemoved = 0;
    int64_t lostBytes = 0;
    int64_t sentBytes = 0;
    int64_t firstSendUnacked = 0;
    uint16_t highestSent = 0;
    uint16_t lastAdded = 0;

private:
    // The sequence and acknowledgement are kept beside the pointer, so that
    // looking a sequence up reads the slot alone.
    struct Slot {
        CRuxBuff *p = nullptr;
        uint16_t seq = 0;
        bool acked = false;
    };
    std::vector<Slot> slot_;
    int slots_ = 0;
    int packets_ = 0;
};

}  // namespace RUX2

#endif
