#ifndef BENCH_ZENTOA_SCRIPTED_SDK_H
#define BENCH_ZENTOA_SCRIPTED_SDK_H

// The SDK over scripted protocols for the client benchmarks: stcp follows
// the given script, every other route fails at once.

#include <string.h>

#include "fake_protocol.h"
#include "qv_p2p.h"

inline bool StartScriptedSdk(const zentoa::fake::Script &stcp, const P2PSDKClientCallBack &table)
{
    qv_p2p_set_debug_level(1);
    zentoa::fake::Bench::Install();
    zentoa::fake::Services::Install();
    zentoa::fake::Bench::SetScript(Protocol::PROTOCOL_SOUP_OVER_TCP, stcp);
    return qv_p2p_init(&table) == 0;
}

#endif
