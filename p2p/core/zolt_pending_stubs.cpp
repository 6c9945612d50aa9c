#include "zolt_pending.h"

#include "zolt_state.h"

void *_ZOLT_thread_Query_Master(void *) {
    zolt_ThreadCountAdd(1);
    zolt_ThreadCountAdd(-1);
    return nullptr;
}

void zolt_LoadFixedMasterAddresses(void) {}

void zolt_RefreshLocalNetworkInfo(void) {}

// No session is secure until the keyed exchange is built.
void zolt_SecureEncipherPacket(int, uint8_t *, uint8_t *, int) {}
void zolt_SecureEncipherHeader(int, uint8_t *) {}
void HandleAesProtocol(const ZoltMessage &, int) {}
