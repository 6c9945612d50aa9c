#ifndef RUXLINK2_RELAY_RELAY_TABLE_H
#define RUXLINK2_RELAY_RELAY_TABLE_H

// The relay side: every engine forwards relayed packets between the two
// peers that registered the same channel id with it. The first registration
// of an id makes its sender side A, a second sender becomes side B; from then
// on a packet marked for forwarding goes from one side to the other. Entries
// age on the engine's upkeep and vanish once their life has run out.
//
// Sides are told apart by address, port and channel id compared as they are,
// and a packet from a sender that is neither side is dropped. The table holds
// at most a set number of channels: registrations of further new ids are
// refused, those of channels it holds are served as before.

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <map>

#include "linux/rux_lock.h"

namespace RUX2 {

class CRuxBuff;
class CSubUdp;
class CUdp;
struct ServiceTraits;

struct TransSide {
    CSubUdp *sock = nullptr;  // the relay's socket the side registered on
    sockaddr_in addr{};
    bool set = false;
};

struct TransInfo {
    uint32_t id = 0;
    TransSide a;
    TransSide b;
    int life = 0;  // upkeep passes left
};

// One bucket of the forwarding table.
class CA2s2bList : public CLockBase {
public:
    explicit CA2s2bList(const ServiceTraits *traits = nullptr) : CLockBase(1), traits_(traits) {}
    ~CA2s2bList() override { ClearAllNodes(); }
    void SetTraits(const ServiceTraits *t, std::atomic<int> *total)
    {
        traits_ = t;
        total_ = total;
    }

    // false: a new channel refused, the table being full (cap entries in all).
    bool Register(CRuxBuff *b, int cap);
    // Forwards to the other side; false when dropped (no entry, unknown sender).
    bool TransBuff(CRuxBuff *b, CUdp *udp);
    void ClearTimeOutNode();
    void ClearAllNodes();
    bool Find(uint32_t id, TransInfo &out);
    int Count();

private:
    const ServiceTraits *traits_;
    std::atomic<int> *total_ = nullptr;  // entries of all buckets
    std::map<uint32_t, TransInfo> map_;
};

// The engine's 50 buckets, chosen by channel id modulo 50.
class CA2s2bListEX {
public:
    static const int kBuckets = 50;
    explicit CA2s2bListEX(const ServiceTraits *traits);
    // cap: channels the table may hold (RUX_MAX_RELAY_CHANNELS).
    void Register(CRuxBuff *b, int cap);
    bool TransBuff(CRuxBuff *b, CUdp *udp);
    void ClearTimeOutNode();
    void ClearAllNodes();
    bool Find(uint32_t id, TransInfo &out) { return Bucket(id).Find(id, out); }
    int Count();
    uint64_t Dropped() const { return dropped_.load(); }
    uint64_t Refused() const { return refused_.load(); }

private:
    CA2s2bList &Bucket(uint32_t id) { return buckets_[id % kBuckets]; }
    CA2s2bList buckets_[kBuckets];
    std::atomic<int> total_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> refused_{0};
};

}  // namespace RUX2

#endif
