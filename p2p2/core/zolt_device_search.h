#ifndef ZOLT_DEVICE_SEARCH_H
#define ZOLT_DEVICE_SEARCH_H

// The background device search's result list (gDeviceSearchTaskLock).

#include <stdint.h>

// True while a device search holds a result list.
bool zolt_DeviceSearchListExists(void);
// Files one answering device (port in host order): a new record with the
// new-device flag, unless the same UID, address and port is listed.
void zolt_DeviceSearchFile(const char *uid, const char *host, uint16_t port, const char *name);
// Frees the list and ends the search task.
void zolt_DeviceSearchRelease(void);
// Searches that ended by their lifetime.
uint64_t zolt_DeviceSearchLifetimesEnded(void);

#endif
