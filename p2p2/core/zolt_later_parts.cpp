// Bodies of the calls into the connect, hole-punching and try-port code
// while that code is not part of the library (see zolt_later_parts.h).
// With none of it present no connect is ever running, so each call has
// nothing to do; the device side starts and stops from here.

#include "zolt_later_parts.h"

#include "zolt_library_state.h"
#include "zolt_device.h"

int creatingDeviceSessionRecycling(int, int) { return 0; }

void zolt_LaterPartsInit(int internal, const char *const masters[4]) { zolt_DeviceInit(internal, masters); }
void zolt_LaterPartsStop(void)
{
    zolt_DeviceStop();
    // While the task manager still runs: the try-port task goes with it.
    zolt_ResetTryPort();
}
