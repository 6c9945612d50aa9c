#include "sonvix.h"

// FFmpeg 4.0 and later register every codec, format and protocol on their
// own; there is nothing left to do here.
SONVIX_API void avsdk_init(void) {}
