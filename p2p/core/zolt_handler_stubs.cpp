// Handlers of message types whose features are not built yet: the
// capability query, reliable packets and the keyed exchange. Each drops its
// message; fill one in where its feature lands.

#include "zolt_handlers.h"

void Handle_QueryCapability(const ZoltMessage &) {}
void Handle_QueryCapabilityR(const ZoltMessage &) {}
int Handle_ReliableAck(uint8_t *, sockaddr_in *, int) { return 0; }
int Handle_ReliableData(uint8_t *, sockaddr_in *, int) { return 0; }

// No session keys exist until the keyed exchange is built.
void zolt_SessionKeyDecipher(uint8_t *, size_t, const sockaddr_in *, int) {}
