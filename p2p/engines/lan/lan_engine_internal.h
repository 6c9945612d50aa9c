#ifndef P2P_LAN_ENGINE_INTERNAL_H
#define P2P_LAN_ENGINE_INTERNAL_H

// What the engine's files share.

#include <arpa/inet.h>

#include "engine_log.h"
#include "lan_engine.h"

namespace p2plan {

using p2pengine::logf;
inline int port(const Peer &p) { return ntohs(p.port_n); }
inline bool has(const Lan &l, Rule r) { return (l.traits->rules & r) != 0; }

// The library's lock of a part, for a scope.
class Hold {
public:
    Hold(const Lan &l, Part part) : l_(l), part_(part) { lock(true); }
    ~Hold() { lock(false); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    void lock(bool on)
    {
        if (l_.ops->lock) l_.ops->lock(l_.ctx, part_, on);
    }
    const Lan &l_;
    Part part_;
};

// A search now: to `to`, or to every broadcast address (null).
void sendSearch(const Lan &l, const SearchOut &s, const Peer *to);
void sendAnswer(const Lan &l, const Peer &to, const AnswerOut &a);
// The same answer now and once more after a few ticks.
void answerTwice(Lan &l, uint32_t now, const Peer &to, const ZoltRandomID *id, uint32_t result);
// A send the table took out.
void sendQueued(const Lan &l, const Send &s);
// Copies text into a field of `size` bytes, NUL-terminated.
void copyText(uint8_t *to, size_t size, const char *text);

// The search part (PART_SEARCH held): the device search's round due at
// `now`, and its deadline; a device search that ended: its list goes.
bool searchUpdate(Lan &l, uint32_t now, uint32_t *round);
bool listing(const Lan &l);
void releaseList(Lan &l);
// Files an answer into the device list unless it is listed: 0, or -1 out
// of memory (the answer is dropped).
int fileListed(Lan &l, const char *uid, const char *host, uint16_t port, const char *name);
// The table (PART_SENDS held): the sends due at `now` into out.
int sendsTake(Lan &l, uint32_t now, Send *out);

}  // namespace p2plan

#endif
