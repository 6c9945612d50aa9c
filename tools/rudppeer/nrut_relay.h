#ifndef RUDPPEER_NRUT_RELAY_H
#define RUDPPEER_NRUT_RELAY_H

// The SDK's relay server, for tests: a peer asks for a channel with a 0x3001
// request carrying its enciphered id and gets two tokens (0x4001); the two
// latest peers that asked with the same id make a channel, and traffic one
// of them sends under its head (0x3002, its tokens) reaches the other with
// the head taken off. Anything else is dropped and counted. Pure logic:
// datagrams in, datagrams out through a callback.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <random>
#include <string>

namespace rudppeer {

class NrutRelay {
public:
    using Output = std::function<void(uint64_t to, const uint8_t *data, size_t length)>;
    using Log = std::function<void(const std::string &line)>;

    NrutRelay(Output output, uint64_t seed, Log log = nullptr);
    void Input(uint64_t from, const uint8_t *data, size_t length);

    uint64_t forwarded() const { return forwarded_; }
    uint64_t dropped() const { return dropped_; }
    uint64_t requests() const { return requests_; }

private:
    struct Member {
        std::string id;
        uint32_t token1 = 0, token2 = 0;
        uint64_t joined = 0;  // order of the latest request
    };
    void log(const std::string &line);

    Output output_;
    Log log_;
    std::mt19937_64 rng_;
    std::map<uint64_t, Member> members_;
    uint64_t order_ = 0;
    uint64_t forwarded_ = 0, dropped_ = 0, requests_ = 0;
};

}  // namespace rudppeer

#endif
