// libzentoa.so is made of the subsystems' static libraries, linked whole;
// this unit gives the shared library a source of its own and wires what only
// the whole library decides.

#include "cross_log.h"
#include "pelk_platform.h"

namespace {

// The layers this library shares with kestrix keep their own copy in here
// and log through the SDK's log, installed when the library loads.
struct SharedLayerLog {
    SharedLayerLog() { pelk_platform_SetLogSink(zentoa::SharedLayerLine); }
} gSharedLayerLog;

}  // namespace
