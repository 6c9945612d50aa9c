// Handlers of message types whose features are not built yet: the
// capability query. Each drops its message; fill one
// in where its feature lands.

#include "zolt_handlers.h"

void Handle_QueryCapability(const ZoltMessage &) {}
void Handle_QueryCapabilityR(const ZoltMessage &) {}
