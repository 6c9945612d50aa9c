// Handlers of message types whose features are not built yet. Each drops
// its message; fill one in where its feature lands.

#include "zolt_handlers.h"
#include "zolt_recv.h"

void Handle_NoTcpSupport(const ZoltMessage &) {}
void Handle_QueryDevice2R(const ZoltMessage &) {}
void Handle_PrecheckR(const ZoltMessage &) {}
void Handle_MultiLoginR(const ZoltMessage &) {}
void Handle_DeviceNotLogin(const ZoltMessage &) {}
void Handle_Hello1R(const ZoltMessage &) {}
void Handle_Hello1ROther(const ZoltMessage &) {}

void Handle_DeviceLoginR(const ZoltMessage &) {}
void Handle_DeviceLogin1R(const ZoltMessage &) {}
void Handle_LoginFlag(const ZoltMessage &) {}
void Handle_Diagnostic(const ZoltMessage &) {}

void Handle_RelayKnock(const ZoltMessage &) {}
void Handle_RelayRequestR(const ZoltMessage &) {}
void Handle_RelaySessionInfo(const ZoltMessage &) {}

void Handle_PunchTo(const ZoltMessage &) {}
void Handle_Knock(const ZoltMessage &) {}
void Handle_KnockR(const ZoltMessage &) {}
void Handle_KnockRR(const ZoltMessage &) {}

void Handle_QueryCapability(const ZoltMessage &) {}
void Handle_QueryCapabilityR(const ZoltMessage &) {}
int Handle_ReliableAck(uint8_t *, sockaddr_in *, int) { return 0; }
int Handle_ReliableData(uint8_t *, sockaddr_in *, int) { return 0; }

// No session keys exist until the keyed exchange is built.
void zolt_SessionKeyDecipher(uint8_t *, size_t, const sockaddr_in *, int) {}
