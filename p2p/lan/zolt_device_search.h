#ifndef ZOLT_DEVICE_SEARCH_H
#define ZOLT_DEVICE_SEARCH_H

// The background device search: a periodic broadcast and a growing list of
// the devices that answered. Guarded by gDeviceSearchLock.

#include <stdint.h>

// 1 while the list exists (a search runs, or ended and was not yet read).
int zolt_DeviceSearchListExists(void);
// Files one answer into the list (duplicates skipped); call with
// gDeviceSearchLock free or held.
void zolt_DeviceSearchFile(const char *uid, const char *ip, uint16_t port, const char *name);
// Forgets the search at deinitialisation.
void zolt_DeviceSearchReset(void);

#endif
