#ifndef ZOLT_PENDING_H
#define ZOLT_PENDING_H

// Entry points the lifecycle starts whose features are not built yet. Each
// is a stub in zolt_pending_stubs.cpp; fill it where its feature lands.

#include "pelk_taskmng.h"

// Keep-alive and time-out of every session (period 1000 ms, no lifetime).
int _ZOLT_Task_Session_Alive(PelkTaskEntry *task, uint32_t period, uint16_t flag, void *arg,
                             int expired);
// UDP master query of the older entry (detached auxiliary thread).
void *_ZOLT_thread_Query_Master(void *arg);
// Loads the fixed master addresses into the master table.
void zolt_LoadFixedMasterAddresses(void);
// Refreshes the local addresses and identity words used by hole punching.
void zolt_RefreshLocalNetworkInfo(void);

#endif
