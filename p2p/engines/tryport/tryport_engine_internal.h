#ifndef P2P_TRYPORT_ENGINE_INTERNAL_H
#define P2P_TRYPORT_ENGINE_INTERNAL_H

// What the engine's files share.

#include "engine_log.h"
#include "tryport_engine.h"

namespace p2ptryport {

inline bool has(const TryPort &t, Rule r) { return (t.traits->rules & r) != 0; }
// Two identities are the same peer's (by the traits' rule).
bool sameId(const TryPort &t, const ZoltRandomID &a, const ZoltRandomID &b);
int targetCount(const Node &n);

// Node i goes; the cursor stays on the node after it.
void removeNode(TryPort &t, size_t i, const char *why);
// One step of a node: its knocks, and its counters moved on. Answers the
// pause before the runner's next step.
uint32_t serve(TryPort &t, Node &n);

// The machinery takes its hold on every extra socket (making the missing
// ones), and lets it go (closing those no session holds).
void makeSockets(TryPort &t);
void dropSockets(TryPort &t);

}  // namespace p2ptryport

#endif
