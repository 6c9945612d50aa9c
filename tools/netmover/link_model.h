#ifndef NETMOVER_LINK_MODEL_H
#define NETMOVER_LINK_MODEL_H

// One direction of an impaired link: packets go in with their arrival time
// and come out when due, after loss, duplication, rate limit, delay with
// jitter, and reordering. Pure logic: time comes from the caller.

#include <stddef.h>
#include <stdint.h>

#include <queue>
#include <random>
#include <string>
#include <vector>

namespace netmover {

struct LinkSpec {
    double delayMs = 0;     // fixed one-way delay
    double jitterMs = 0;    // uniform in [-jitter, +jitter] on top of the delay (reorders too)
    double loss = 0;        // probability a packet is dropped
    double reorder = 0;     // probability a packet skips the delay and overtakes the ones held
    double duplicate = 0;   // probability a packet goes out twice
    uint64_t rateKbit = 0;  // serialisation rate; 0 = unlimited
    size_t queue = 1000;    // packets held at most; more are dropped
};

// "delay=50,jitter=5,loss=0.01,reorder=0.1,dup=0.01,rate=10000,queue=500"
// (any subset, any order). False with a message on a bad key or value.
bool ParseLinkSpec(const std::string &text, LinkSpec *spec, std::string *error);

struct LinkStats {
    uint64_t in = 0;
    uint64_t out = 0;
    uint64_t lost = 0;
    uint64_t overflow = 0;
    uint64_t reordered = 0;
    uint64_t duplicated = 0;
};

class LinkModel {
public:
    LinkModel(const LinkSpec &spec, uint64_t seed);

    void Push(uint64_t nowUs, const uint8_t *packet, size_t length);
    // Due time of the earliest packet held, or UINT64_MAX.
    uint64_t NextDueUs() const;
    // The next packet due at or before now, if any.
    bool PopDue(uint64_t nowUs, std::vector<uint8_t> *packet);
    size_t held() const { return heap_.size(); }
    const LinkStats &stats() const { return stats_; }

private:
    struct Held {
        uint64_t due;
        uint64_t seq;
        std::vector<uint8_t> data;
        bool operator>(const Held &o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    bool chance(double p);
    void schedule(uint64_t due, const uint8_t *packet, size_t length);

    LinkSpec spec_;
    std::mt19937_64 rng_;
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> heap_;
    uint64_t seq_ = 0;
    uint64_t linkFreeUs_ = 0;
    LinkStats stats_;
};

}  // namespace netmover

#endif
