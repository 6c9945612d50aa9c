// Bodies of the calls into the connect, hole-punching and try-port code
// while that code is not part of the library (see zolt_later_parts.h).
// With none of it present no connect is ever running, so each call has
// nothing to do; the device side starts and stops from here.

#include "zolt_later_parts.h"

#include "zolt_library_state.h"
#include "zolt_device.h"

void _Check_Nat_Type(const uint8_t *, int) { gbUDPBlocked = 1; }
void _Check_WAN_Addr(const uint8_t *) {}
void zolt_ResetNatKnowledge(void) {}
void zolt_ClearOwnWanAddrs(void) {}

int creatingDeviceSessionRecycling(int, int) { return 0; }
void zolt_TryPortConnected(int, TConnection *) {}
void zolt_ReleaseTryPort(ZoltSessionRecord *) {}
void zolt_ResetTryPort(void) {}

void zolt_LaterPartsInit(int internal, const char *const masters[4]) { zolt_DeviceInit(internal, masters); }
void zolt_LaterPartsStop(void) { zolt_DeviceStop(); }
