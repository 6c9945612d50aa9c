#ifndef P2P_LOGIN_ENGINE_INTERNAL_H
#define P2P_LOGIN_ENGINE_INTERNAL_H

// What the engine's files share.

#include "engine_log.h"
#include "login_engine.h"

namespace p2plogin {

using p2pengine::logf;
inline bool has(const Login &l, Rule r) { return (l.traits->rules & r) != 0; }

}  // namespace p2plogin

#endif
