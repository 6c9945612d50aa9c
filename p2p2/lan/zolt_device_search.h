#ifndef ZOLT_DEVICE_SEARCH_H
#define ZOLT_DEVICE_SEARCH_H

// The background device search (the LAN engine's, gDeviceSearchTaskLock).

#include <stdint.h>

// Searches that ended by their lifetime.
uint64_t zolt_DeviceSearchLifetimesEnded(void);

#endif
