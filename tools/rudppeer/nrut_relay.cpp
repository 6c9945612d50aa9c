/*
 * Pairs peers for the relay tests. A request whose id decodes registers its sender, or registers
 * it again, with a fresh random token pair and a new join order. A traffic datagram carrying the
 * sender's current tokens goes, with its head stripped, to the other member with the latest join
 * under the same id. Anything that fails decoding or the token check, or finds no partner, only
 * increments dropped_.
 */
#include "nrut_relay.h"

#include "nrut_head.h"

namespace rudppeer {

NrutRelay::NrutRelay(Output output, uint64_t seed, Log log)
    : output_(std::move(output)), log_(std::move(log)), rng_(seed)
{
}

void NrutRelay::log(const std::string &line)
{
    if (log_) log_(line);
}

void NrutRelay::Input(uint64_t from, const uint8_t *data, size_t length)
{
    zentoa::NrutHead h;
    if (zentoa::NrutDecode(data, length, h) != 0) {
        ++dropped_;
        return;
    }
    if (h.command == zentoa::kNrutRequest) {
        char id[16] = {0};
        if (zentoa::NrutRequestId(data, length, zentoa::NrutRelayKey(), id) != 0) {
            ++dropped_;
            return;
        }
        ++requests_;
        Member &m = members_[from];
        m.id = id;
        m.token1 = static_cast<uint32_t>(rng_());
        m.token2 = static_cast<uint32_t>(rng_());
        // Join numbers start at 1, so latest == 0 below means no partner was found; a repeated
        // request makes its sender the newest member.
        m.joined = ++order_;
        log("nrutreq id=" + m.id + " nonce=" + std::to_string(h.nonce));
        uint8_t answer[zentoa::kNrutHeadSize];
        zentoa::NrutEncodeAnswer(answer, m.token1, m.token2);
        output_(from, answer, sizeof answer);
        return;
    }
    auto self = members_.find(from);
    if (h.command != zentoa::kNrutTraffic || self == members_.end() || self->second.token1 != h.token1 ||
        self->second.token2 != h.token2) {
        ++dropped_;
        log("badtoken");
        return;
    }
    // The other end: the latest other peer that asked with the same id.
    uint64_t to = 0, latest = 0;
    for (const auto &m : members_) {
        if (m.first != from && m.second.id == self->second.id && m.second.joined > latest) {
            to = m.first;
            latest = m.second.joined;
        }
    }
    if (latest == 0) {
        ++dropped_;
        return;
    }
    ++forwarded_;
    output_(to, data + zentoa::kNrutHeadSize, length - zentoa::kNrutHeadSize);
}

}  // namespace rudppeer
