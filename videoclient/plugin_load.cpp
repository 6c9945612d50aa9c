// Load-time set-up of the plug-in library: bind the codec wrapper (and let it
// register its codecs) before the host's first call arrives.
#include "sonvix_binding.h"

namespace {

__attribute__((constructor)) void OnPluginLoad() { orvane::sonvix::avsdk_init(); }

}  // namespace
