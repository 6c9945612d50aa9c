// The order of a blocking login's steps: the query over UDP, then the TCP
// fall-back (TCP to the masters, or the network's reachability; the masters
// resolved again; TCP to the masters again), each followed by the query;
// then the list, the server check (UDP) or a relay connection (TCP), and
// the periodic runs.

#include "login_engine_internal.h"

namespace p2plogin {

namespace {

enum At {
    AT_QUERY1,
    AT_TCP1,
    AT_REACH,
    AT_QUERY2,
    AT_RESOLVE,
    AT_QUERY3,
    AT_TCP2,
    AT_QUERY4,
    AT_LIST,
    AT_SERVERS,
    AT_TASKS
};

const int kNoAnswer = -60;  // the query's code: no master answered

int go(Flow &f, int at, int step)
{
    f.at = at;
    f.step = step;
    return step;
}

int fail(Flow &f, int code, bool close = false, bool query = false)
{
    f.step = STEP_FAILED;
    f.code = code;
    f.close = close;
    f.query = query;
    return STEP_FAILED;
}

// A query ended: with the list, the fall-back's next step on no answer (if
// any), or the login fails with its code.
int queried(Login &l, Flow &f, int r, int at, int step)
{
    if (r >= 0) return go(f, AT_LIST, STEP_LIST);
    if (r == kNoAnswer && step != STEP_FAILED) return go(f, at, step);
    logf(l, "[ZOLT_Device_Login] Error: _ZOLT_Check_Master error[%d]!!!\n", r);
    return fail(f, r, false, true);
}

}  // namespace

int flow_start(Login &l, Flow &f, bool relay_mode)
{
    f = Flow{};
    go(f, AT_QUERY1, STEP_QUERY);
    if (!relay_mode) return f.step;
    logf(l, "@[ZOLT_Device_Login] on TCP relay mode\n");
    return flow_next(l, f, kNoAnswer);
}

int flow_next(Login &l, Flow &f, int r)
{
    const bool close = has(l, RULE_CLOSE_ON_FALLBACK);
    switch (f.at) {
    case AT_QUERY1:
        if (r == kNoAnswer) logf(l, "@[ZOLT_Device_Login] Error: ZOLT_ER_MASTER_NOT_RESPONSE\n");
        return queried(l, f, r, AT_TCP1, STEP_TCP_MASTERS);
    case AT_TCP1: return r == 1 ? go(f, AT_QUERY2, STEP_QUERY) : go(f, AT_REACH, STEP_REACH);
    case AT_REACH: return r == 0 ? go(f, AT_QUERY2, STEP_QUERY) : fail(f, r);
    case AT_QUERY2: return queried(l, f, r, AT_RESOLVE, STEP_RESOLVE);
    case AT_RESOLVE: return r == 0 ? go(f, AT_QUERY3, STEP_QUERY) : fail(f, -2, close);
    case AT_QUERY3: return queried(l, f, r, AT_TCP2, STEP_TCP_MASTERS);
    case AT_TCP2: return r == 1 ? go(f, AT_QUERY4, STEP_QUERY) : fail(f, -32, close);
    case AT_QUERY4: return queried(l, f, r, AT_QUERY4, STEP_FAILED);
    case AT_LIST:
        if (r != 0) return fail(f, r);
        return go(f, AT_SERVERS, l.env->tcp_mode(l.ctx) ? STEP_RELAY : STEP_CHECK);
    case AT_SERVERS:
        if (r == 0) return go(f, AT_TASKS, STEP_TASKS);
        if (f.step == STEP_RELAY) return fail(f, -33);
        logf(l, "[ZOLT_Device_Login] Check Server no response.\n");
        return fail(f, -1);
    case AT_TASKS: return r == 0 ? go(f, AT_TASKS, STEP_DONE) : fail(f, r);
    default: return f.step;
    }
}

}  // namespace p2plogin
