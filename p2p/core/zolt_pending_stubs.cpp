#include "zolt_pending.h"

#include "zolt_state.h"

int _ZOLT_Task_Session_Alive(PelkTaskEntry *, uint32_t, uint16_t, void *, int) { return 0; }

void *_ZOLT_thread_Query_Master(void *) {
    zolt_ThreadCountAdd(1);
    zolt_ThreadCountAdd(-1);
    return nullptr;
}

void zolt_LoadFixedMasterAddresses(void) {}

void zolt_RefreshLocalNetworkInfo(void) {}
