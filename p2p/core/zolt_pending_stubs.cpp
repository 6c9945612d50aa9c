#include "zolt_pending.h"

// No session is secure until the keyed exchange is built.
void zolt_SecureEncipherPacket(int, uint8_t *, uint8_t *, int) {}
void zolt_SecureEncipherHeader(int, uint8_t *) {}
void HandleAesProtocol(const ZoltMessage &, int) {}
