// Bodies of the calls into the connect, hole-punching, server-list,
// LAN-search and device-login code while that code is not part of the
// library (see zolt_later_parts.h). With none of it present no connect,
// search or login is ever running, so each call has nothing to do.

#include "zolt_later_parts.h"

#include "zolt_library_state.h"

void _Check_Nat_Type(const uint8_t *, int) { gbUDPBlocked = 1; }
void _Check_WAN_Addr(const uint8_t *) {}
void zolt_ResetNatKnowledge(void) {}

void __Update_DeviceInfo(const uint8_t *) {}
void __Update_VPGServerList(const uint8_t *, const uint8_t *, int) {}
int zolt_ServerListIndexOfUid(const char *) { return -1; }
void _UpdateUdpServerList(int) {}
void zolt_ClearOwnServerLists(void) {}

int creatingDeviceSessionRecycling(int, int) { return 0; }
void zolt_TryPortConnected(int, TConnection *) {}
void zolt_ReleaseTryPort(ZoltSessionRecord *) {}
void zolt_ResetTryPort(void) {}

void AddSendLANSearch(const uint8_t *, int, const char *, uint16_t, int) {}
void AddLanSearchPrecheckRTask(int) {}
bool zolt_DeviceSearchRunning(void) { return false; }
bool zolt_OnlySearchRunning(void) { return false; }
void UpdateLanSearchInfoList(const char *, const char *, uint16_t, const char *) {}
void _UpdateLanDeviceList(const char *, const char *, uint16_t) {}

bool zolt_RestartDeviceLoginTask(uint32_t) { return true; }
int _ZOLT_SendDeviceLogin1(const char *, uint16_t, int) { return 0; }
void _ZOLT_GetLocalIPAddr(void) {}

void zolt_LaterPartsInit(int, const char *const[4]) {}
void zolt_LaterPartsStop(void) {}
