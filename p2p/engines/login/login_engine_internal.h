#ifndef P2P_LOGIN_ENGINE_INTERNAL_H
#define P2P_LOGIN_ENGINE_INTERNAL_H

// What the engine's files share.

#include "login_engine.h"

namespace p2plogin {

void logf(const Login &l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
inline bool has(const Login &l, Rule r) { return (l.traits->rules & r) != 0; }

}  // namespace p2plogin

#endif
